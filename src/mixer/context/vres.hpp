// Resources of the mixer: definitions (what to load: an image source, a text
// with its style), resources (what a filter or shape holds) and the cache
// entries that own the GL objects and are shared by every resource whose
// definition is equal.
//
// Definitions compare by content; a definition is not changed once a
// resource has been made from it.
#pragma once

#include "foundation/c3_obj.hpp"
#include "mixer/context/vcontext.hpp"

#include <atomic>
#include <cstdint>

extern const c3_class vres_def_class;
extern const c3_class vres_image_def_class;
extern const c3_class vres_text_def_class;
extern const c3_class vres_class;
extern const c3_class vres_image_class;
extern const c3_class vcontext_res_class;
extern const c3_class vcontext_image_class;

// A picture the host hands in directly: RGBA bytes, top row first, rows of
// `stride` bytes; alpha_flags as for an image entry. Not owned.
struct vres_native_image {
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;
    int32_t alpha_flags = 0;
    const uint8_t* rgba = nullptr;
};

struct vres_def : c3_obj {
    bool (*equals)(const vres_def* a, const vres_def* b) = nullptr;
    c3_ref<c3_string> _style;

    vres_def();
};

struct vres_image_def : vres_def {
    c3_ref<c3_string> src;
    const vres_native_image* native_image = nullptr; // set and cleared by the host

    vres_image_def();
    ~vres_image_def() override;
};

struct vres_text_def : vres_def {
    c3_ref<c3_string> content;

    vres_text_def();
};

c3_ref<vres_image_def> vres_image_def_create();
c3_ref<vres_text_def> vres_text_def_create();
bool vres_def_equals(const vres_def* a, const vres_def* b);
void vres_def_set_style(vres_def* def, const char* text);
void vres_def_set_style_obj(vres_def* def, c3_string* style);
void vres_def_copy_style(vres_def* def, const vres_def* other);
const char* vres_def_style(const vres_def* def); // NULL when absent

void vres_image_def_set_src(vres_image_def* def, const char* text);
void vres_image_def_set_src_obj(vres_image_def* def, c3_string* src);
// Copies style and src; other must not carry a native image.
void vres_image_def_set(vres_image_def* def, const vres_image_def* other);
c3_ref<vres_image_def> vres_image_def_clone(const vres_image_def* other);

void vres_text_def_set_content(vres_text_def* def, const char* text);
void vres_text_def_set_content_obj(vres_text_def* def, c3_string* content);
void vres_text_def_set(vres_text_def* def, const vres_text_def* other);
c3_ref<vres_text_def> vres_text_def_clone(const vres_text_def* other);

struct vcontext_res;

// A resource: bound once to a cache entry of its context.
struct vres : c3_obj {
    c3_ref<vres_def> def;
    std::atomic<int32_t> _res_idx{-1};
    c3_ref<vcontext> _vcontext;
    std::atomic<vcontext_res*> _res_obj{nullptr};

    vres();
    ~vres() override;
};

struct vres_image : vres {
    float _target_size[2] = {0.0f, 0.0f};

    vres_image();
};

c3_ref<vres_image> vres_image_create(vres_def* def);

// A cache entry.
struct vcontext_res : c3_obj {
    c3_ref<vres_def> def;
    int32_t _ref_count = 0;
    int32_t _age = 0;
    void (*_free_gl_resources)(vcontext_res* entry) = nullptr;

    vcontext_res();
};

struct vcontext_image : vcontext_res {
    vcontext_tex tex;
    _TDU_GL_M3 tex_matrix = {};
    float width = 0.0f, height = 0.0f, pixel_aspect_ratio = 0.0f;
    int32_t alpha_flags = 0; // bit 0 has alpha, bit 1 premultiplied
    float target_size[2] = {0.0f, 0.0f};
    float li_width = 0.0f, li_height = 0.0f, li_ascender = 0.0f;
    // The part of its context's image budget that the texture holds (given
    // back when the texture is freed); NULL for a picture outside the budget.
    vcontext_image_budget* _budget = nullptr;
    int64_t _budget_bytes = 0;

    vcontext_image();
};

c3_ref<vcontext_image> vcontext_image_create();

// The display size of an image entry for the style width w and height h
// (NaN when absent): aspect a = width * pixel_aspect_ratio / height.
void vres_compute_image_result(const vcontext_image* e, float w, float h, float out[2]);
