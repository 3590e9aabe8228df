// The context's resource cache: binds resources to shared entries (images
// and rendered texts), loads on the calling thread or on the context's
// "gl-res-load" queue, and frees unreferenced images lazily.
//
// An entry is filled before it is put in the cache, so that painters and
// other resources never see it half written. Releases always run on
// "gl-res-load"; an image entry that no resource holds is freed on the fifth
// release sweep that finds it unreferenced.
#pragma once

#include "mixer/context/vcontext.hpp"
#include "mixer/context/vres.hpp"

// Default target size of a resource created without one.
inline constexpr float VCONTEXT_RES_DEFAULT_TARGET_W = 1920.0f;
inline constexpr float VCONTEXT_RES_DEFAULT_TARGET_H = 1080.0f;

typedef void (*vcontext_res_completion)(void* ctx, vres* res, const float size[2]);

// A resource for an image or text definition (anything else is a contract
// violation); target NULL means 1920 x 1080.
c3_ref<vres> _vcontext_create_res(vcontext* me, vres_def* def, const float target_size[2]);
// Binds the resource to a shared or new entry; out: the display size of an
// image, the laid-out size of a text.
void _vcontext_load_res(vcontext* me, vres* res, float out[2]);
// Create and load on the calling thread; out_size may be NULL.
c3_ref<vres> vcontext_acquire_res(vcontext* me, vres_def* def, const float target_size[2], float out_size[2]);
// Create now, load on "gl-res-load", then (with a completion) call it on the
// main queue. The queued work keeps the resource alive until then.
c3_ref<vres> vcontext_acquire_res_async(vcontext* me, vres_def* def, const float target_size[2], void* ctx,
                                        vcontext_res_completion completion);
// The last release of a bound resource: the count drops on "gl-res-load".
void _vcontext_release_res(vcontext* me, vres* res);

// Fills an entry from its definition (the cache's load runs it).
void _vcontext_private_load_image(vcontext* me, vcontext_image* e, const float target[2]);
// Fills the entry with the red placeholder text on black (455 x 256).
void _vcontext_load_placeholder(vcontext* me, vcontext_image* e, const char* text);
// Uploads RGBA (bytes_per_pixel 4) or RGB (3) rows, top row first, as the
// entry's texture with the clockwise rotation that makes it upright.
bool _vcontext_image_from_pixels(vcontext* me, vcontext_image* e, int32_t width, int32_t height,
                                 int32_t row_pixels, int32_t bytes_per_pixel, const uint8_t* pixels,
                                 int32_t alpha_flags, int32_t rotation);
// The texture matrix of a picture of an entry by rotation.
void vcontext_image_tex_matrix(int32_t rotation, _TDU_GL_M3* out);
// Frees the GL objects of every image entry (the context's dealloc).
void _vcontext_free_res_entries(vcontext_mixer* me);
// Frees the image entries that no resource holds and that hold part of the
// image budget, ahead of their sweeps: a picture in use goes before pictures
// kept in case they are asked for again. True when it freed any.
bool _vcontext_reclaim_images(vcontext_mixer* me);

// ---- for tests ---------------------------------------------------------------
// Sets the limit of the context's image budget (VCONTEXT_IMAGE_BUDGET at
// creation); pictures already loaded keep their part.
void vcontext_set_image_budget(vcontext* me, int64_t bytes);
// The bytes that the context's decoded pictures hold.
int64_t vcontext_image_budget_used(vcontext* me);
