/*
 * Loads images and texts into GL textures and shares them among resources through `_res_lst`.
 * `bind` looks for an equal entry, else fills a new one outside the lock and looks again before
 * inserting it; the resource keeps the entry's index and one count on it. A release queues
 * `release_step2`, which drops that count and sweeps unreferenced images. `_res_cs` guards the
 * list, counts and ages, and is held wherever `_res_gl_context` is made current here. Budget bytes
 * belong to an entry once its texture is uploaded and go back when the texture is freed.
 */
#include "mixer/context/vcontext_res.hpp"

#include "foundation/tdu_css.hpp"
#include "foundation/tdu_log.hpp"
#include "foundation/tdu_sr.hpp"
#include "mixer/context/vcontext_image.hpp"
#include "mixer/context/vmixer_text.hpp"

// Must come before the include: the header declares the GL functions themselves, not just their
// pointer types, only when this is set.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr const char* k_mod = "vcontext";
constexpr const char* k_placeholder_style = "font-size: .25vh; color:#ff0000; background-color:#000000;"
                                            "padding-left:.25vh; padding-right:.25vh";

// The caller makes a context current in which the texture's name is valid. The name and the budget
// are cleared once given up, so a second call deletes nothing and gives no bytes back twice.
void free_image_texture(vcontext_res* entry) {
    auto* e = static_cast<vcontext_image*>(entry);
    if (e->tex.name[0] != 0) glDeleteTextures(1, &e->tex.name[0]);
    e->tex.name[0] = 0;
    if (e->_budget != nullptr) vcontext_image_budget_give(e->_budget, e->_budget_bytes);
    e->_budget = nullptr;
    e->_budget_bytes = 0;
}

// A "width" or "height" of an image style resolved against the target; NaN
// when absent or unparsable, 0 for a value text too long to read.
float style_dim(const char* style, const char* prop, const float target[2]) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    if (style == nullptr) return nan;
    float out = nan;
    tdu_sr sr, name, value;
    tdu_sr_init(&sr, style);
    while (tdu_css_next_decl(&sr, &name, &value)) {
        // The scan goes on after a match, so the last declaration wins: in `width: 10px; width:
        // 20px` the second counts. A last value that does not parse gives NaN even after a good
        // one.
        if (tdu_sr_cmp(&name, prop) != 0) continue;
        char buf[1024];
        const size_t n = static_cast<size_t>(value.end - value.begin);
        // The longest value that fits has 1023 bytes, as the terminator takes one.
        if (n >= sizeof buf) {
            out = 0.0f;
            continue;
        }
        memcpy(buf, value.begin, n);
        buf[n] = '\0';
        tdu_css_dim dim{};
        out = tdu_css_parse_dim(buf, TDU_CSS_CONTEXT_LENGTH_PCT, &dim)
                  ? tdu_css_resolve_dim(dim, target[0], target[1])
                  : nan;
    }
    return out;
}

// A text is laid out and drawn for its target, so the target size is part of the match: the same
// definition at 1920x1080 and at 1280x720 makes two entries. The sizes are compared exactly.
bool is_text_entry_for(const c3_obj* o, const vres_image* r) {
    if (!c3_is_class(o, &vcontext_image_class)) return false;
    auto* e = static_cast<const vcontext_image*>(o);
    return c3_is_class(e->def.get(), &vres_text_def_class) && e->def->equals(e->def.get(), r->def.get()) &&
           e->target_size[0] == r->_target_size[0] && e->target_size[1] == r->_target_size[1];
}

// The target size is left out on purpose of sharing: the texture holds the picture at its own
// size, and `_vcontext_load_res` works out the display size for each resource.
bool is_image_entry_for(const c3_obj* o, const vres_image* r) {
    if (!c3_is_kind_of(o, &vcontext_res_class)) return false;
    auto* e = static_cast<const vcontext_res*>(o);
    return e->def->equals(e->def.get(), r->def.get());
}

// Under _res_cs: the entry that `match` accepts (shared: count up, age 0),
// else NULL with *hole the index a new entry takes.
vcontext_res* find_shared(vcontext_mixer* me, const vres_image* r,
                          bool (*match)(const c3_obj*, const vres_image*), int32_t* index, int32_t* hole) {
    *hole = -1;
    for (int32_t i = 0; i < me->_res_lst->count; ++i) {
        c3_obj* o = c3_obj_list_get(me->_res_lst.get(), i);
        if (o == nullptr) {
            // The lowest empty slot is reused, and entries do not move, because resources hold
            // indexes into the list. With slots A, empty, B, empty the new entry takes index 1;
            // with no empty slot the hole equals the count, which `bind` reads as "append".
            if (*hole < 0) *hole = i;
            continue;
        }
        if (match(o, r)) {
            auto* e = static_cast<vcontext_res*>(o);
            // Counted under the same lock as the match, so no sweep can free the entry between the
            // two. An entry at 0 that still waits for its sweeps is taken back into use here, with
            // its texture.
            e->_ref_count++;
            e->_age = 0;
            *index = i;
            return e;
        }
    }
    if (*hole < 0) *hole = me->_res_lst->count;
    return nullptr;
}

// Binds r to a shared entry or to `fresh` (already filled). publish: whether
// the resource takes the entry object (the index is always stored).
vcontext_image* bind(vcontext_mixer* me, vres_image* r, bool (*match)(const c3_obj*, const vres_image*),
                     c3_ref<vcontext_image> (*fill)(vcontext_mixer*, vres_image*)) {
    int32_t index = -1, hole = -1;
    vcontext_res* found = nullptr;
    {
        tdu_cs_lock lock(me->_res_cs);
        found = find_shared(me, r, match, &index, &hole);
    }
    if (found == nullptr) {
        // Runs without `_res_cs`, so other threads can use the cache while this one decodes or
        // lays out text; the upload inside takes the lock for itself. The hole found above may be
        // gone by the time this returns, hence the second search.
        c3_ref<vcontext_image> fresh = fill(me, r);
        tdu_cs_lock lock(me->_res_cs);
        // Another loader may have put an equal entry in meanwhile.
        found = find_shared(me, r, match, &index, &hole);
        if (found == nullptr) {
            // This one is for the resource being bound. The list holds its own reference, which
            // keeps the object alive when `fresh` goes out of scope.
            fresh->_ref_count = 1;
            if (hole < me->_res_lst->count) {
                c3_obj_list_put(me->_res_lst.get(), hole, fresh.get());
            } else {
                c3_obj_list_add(me->_res_lst.get(), fresh.get());
            }
            index = hole;
            found = fresh.get();
        } else if (fresh->_free_gl_resources != nullptr) {
            // The other loader's entry is used, and this duplicate gives up its texture and its
            // part of the budget. Dropping the object alone would not do that explicitly, and the
            // deletion needs the context current.
            vgl_scope scope(me->_res_gl_context);
            fresh->_free_gl_resources(fresh.get());
        }
    }
    // The index is what the release later finds the entry by. The pointer stays good after the
    // lock is gone because the count taken above keeps both the sweep and
    // `_vcontext_reclaim_images` off the entry.
    r->_res_idx.exchange(index);
    return static_cast<vcontext_image*>(found);
}

c3_ref<vcontext_image> fill_entry(vcontext_mixer* me, vres_image* r) {
    c3_ref<vcontext_image> e = vcontext_image_create();
    e->def = r->def;
    _vcontext_private_load_image(me, e.get(), r->_target_size);
    return e;
}

// Drops one count and, when that was an image entry's last, makes one sweep over the whole list. A
// release that leaves other holders does not age anything, so age counts sweeps, not time.
void release_step2(vcontext_mixer* me, int32_t index) {
    tdu_cs_lock lock(me->_res_cs);
    c3_obj* o = c3_obj_list_get(me->_res_lst.get(), index);
    TDU_ASSERT(o != nullptr && c3_is_kind_of(o, &vcontext_res_class));
    auto* entry = static_cast<vcontext_res*>(o);
    TDU_ASSERT(entry->_ref_count >= 1);
    // The count drops first in either case; the class is looked at only when it reached 0.
    if (--entry->_ref_count != 0 || !c3_is_class(entry, &vcontext_image_class)) return;
    bool current = false;
    vgl_context prev = vgl_context_get_current();
    for (int32_t i = 0; i < me->_res_lst->count; ++i) {
        c3_obj* x = c3_obj_list_get(me->_res_lst.get(), i);
        if (!c3_is_class(x, &vcontext_image_class)) continue;
        auto* e = static_cast<vcontext_image*>(x);
        if (e->_ref_count != 0) continue;
        // The age is compared before it is raised: sweeps that find it at 0, 1, 2 and 3 leave the
        // entry, and the fifth finds 4 and frees it. The sweep started by the entry's own last
        // release is the first of them.
        if (e->_age++ < 4) continue;
        if (e->_free_gl_resources != nullptr) {
            // Switched at most once per sweep, and not at all when nothing is freed; the thread's
            // earlier context is put back after the loop.
            if (!current) vgl_context_make_current(me->_res_gl_context);
            current = true;
            e->_free_gl_resources(e);
        }
        c3_obj_list_release_at(me->_res_lst.get(), i);
    }
    if (current) {
        if (prev != nullptr) {
            vgl_context_make_current(prev);
        } else {
            vgl_context_clear_current();
        }
    }
}

} // namespace

c3_ref<vres> _vcontext_create_res(vcontext* ctx, vres_def* def, const float target_size[2]) {
    vcontext_mixer_of(ctx);
    TDU_ASSERT(c3_is_class(def, &vres_image_def_class) || c3_is_class(def, &vres_text_def_class));
    c3_ref<vres_image> r = vres_image_create(def);
    r->_target_size[0] = target_size != nullptr ? target_size[0] : VCONTEXT_RES_DEFAULT_TARGET_W;
    r->_target_size[1] = target_size != nullptr ? target_size[1] : VCONTEXT_RES_DEFAULT_TARGET_H;
    // Keeps the context, and with it the list and the queue that a release needs, alive as long as
    // the resource.
    r->_vcontext = c3_ref<vcontext>::retain(ctx);
    return r;
}

void _vcontext_load_res(vcontext* ctx, vres* res, float out[2]) {
    vcontext_mixer* me = vcontext_mixer_of(ctx);
    out[0] = out[1] = 0.0f;
    if (!c3_is_class(res, &vres_image_class)) TDU_FATAL(-1039, "vcontext: unexpected resource type");
    auto* r = static_cast<vres_image*>(res);
    if (c3_is_class(r->def.get(), &vres_text_def_class)) {
        vcontext_image* e = bind(me, r, is_text_entry_for, fill_entry);
        // A text that draws nothing has no picture to publish, but the resource is bound all the
        // same: its index is set, its count is held and the laid-out size is still given.
        if (e->width > 0.0f && e->height > 0.0f) r->_res_obj.exchange(e);
        out[0] = e->li_width;
        out[1] = e->li_height;
    } else if (c3_is_class(r->def.get(), &vres_image_def_class)) {
        // Resolved for each resource and not stored in the entry, so two resources can show one
        // texture at different sizes. NaN stands for a side that the style does not give.
        const char* style = vres_def_style(r->def.get());
        const float w = style_dim(style, "width", r->_target_size);
        const float h = style_dim(style, "height", r->_target_size);
        vcontext_image* e = bind(me, r, is_image_entry_for, fill_entry);
        r->_res_obj.exchange(e);
        vres_compute_image_result(e, w, h, out);
    } else {
        TDU_FATAL(-1039, "vcontext: unexpected resource type");
    }
}

c3_ref<vres> vcontext_acquire_res(vcontext* me, vres_def* def, const float target_size[2],
                                  float out_size[2]) {
    c3_ref<vres> r = _vcontext_create_res(me, def, target_size);
    float size[2];
    _vcontext_load_res(me, r.get(), size);
    if (out_size != nullptr) {
        out_size[0] = size[0];
        out_size[1] = size[1];
    }
    return r;
}

c3_ref<vres> vcontext_acquire_res_async(vcontext* ctx, vres_def* def, const float target_size[2],
                                        void* cb_ctx, vcontext_res_completion completion) {
    vcontext_mixer* me = vcontext_mixer_of(ctx);
    c3_ref<vres> r = _vcontext_create_res(ctx, def, target_size);
    // The block's reference also keeps the last release from coming before the load, so
    // `_vcontext_release_res` finds an index that is already set.
    dispatch_async(me->_res_queue.get(),
                   [ctx = c3_ref<vcontext>::retain(ctx), r, cb_ctx, completion]() mutable {
                       float size[2];
                       _vcontext_load_res(ctx.get(), r.get(), size);
                       if (completion == nullptr) return;
                       // The size is captured as two values because the array dies with the outer
                       // block. The reference moves along, so the resource lives until the
                       // completion has returned.
                       dispatch_async(dispatch_get_main_queue(),
                                      [r = std::move(r), cb_ctx, completion, w = size[0], h = size[1]] {
                                          const float s[2] = {w, h};
                                          completion(cb_ctx, r.get(), s);
                                      });
                   });
    return r;
}

void _vcontext_release_res(vcontext* ctx, vres* res) {
    vcontext_mixer* me = vcontext_mixer_of(ctx);
    // Read now and passed by value, since the block keeps the context but not the resource. A
    // resource that was never loaded has no entry to release and fails the assertion.
    const int32_t index = res->_res_idx.load();
    TDU_ASSERT(index >= 0);
    dispatch_async(me->_res_queue.get(), [keep = c3_ref<vcontext>::retain(ctx), index] {
        release_step2(vcontext_mixer_of(keep.get()), index);
    });
}

// ---- filling entries ----------------------------------------------------------------

void vcontext_image_tex_matrix(int32_t rotation, _TDU_GL_M3* out) {
    // Each matrix is written column by column and maps a position with its origin at the bottom
    // left to the stored rows, which start at the top. Without rotation (u, v) becomes (u, 1 - v),
    // so (0, 0) reads the last row. For 90 it becomes (1 - v, 1 - u): the upright picture's bottom
    // left is the stored bottom right.
    static const _TDU_GL_M3 k[4] = {
        {{1, 0, 0, 0, -1, 0, 0, 1, 1}},
        {{0, -1, 0, -1, 0, 0, 1, 1, 1}},
        {{-1, 0, 0, 0, 1, 0, 1, 0, 1}},
        {{0, 1, 0, 1, 0, 0, 0, 0, 1}},
    };
    // Any other value, 360 and -90 included, counts as no rotation.
    const int32_t i = rotation == 90 ? 1 : rotation == 180 ? 2 : rotation == 270 ? 3 : 0;
    *out = k[i];
}

// Writes to the entry only after the upload succeeded; on false it is as it was, so the caller can
// still fill it with a placeholder. Budget bytes are left to the caller, which must hand them to
// the entry or give them back.
bool _vcontext_image_from_pixels(vcontext* ctx, vcontext_image* e, int32_t width, int32_t height,
                                 int32_t row_pixels, int32_t bytes_per_pixel, const uint8_t* pixels,
                                 int32_t alpha_flags, int32_t rotation) {
    vcontext_mixer* me = vcontext_mixer_of(ctx);
    if (width <= 0 || height <= 0 || pixels == nullptr) return false;
    GLuint name = 0;
    {
        tdu_cs_lock lock(me->_res_cs);
        vgl_scope scope(me->_res_gl_context);
        GLint max_size = 0;
        glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
        if (width > max_size || height > max_size) {
            tdu_log(k_mod, TDU_LOG_WARNING, "vcontext: image of %dx%d larger than the GL allows (%d)", width,
                    height, max_size);
            return false;
        }
        glGenTextures(1, &name);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, name);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        // RGB rows need not end on a multiple of 4: 5 pixels take 15 bytes, and GL's default
        // alignment would step 16. The row length counts pixels, not bytes, and lets a row be
        // longer than the part that is uploaded.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, row_pixels);
        const bool rgba = bytes_per_pixel == 4;
        glTexImage2D(GL_TEXTURE_2D, 0, rgba ? GL_RGBA8 : GL_RGB8, width, height, 0, rgba ? GL_RGBA : GL_RGB,
                     GL_UNSIGNED_BYTE, pixels);
        // This state stays with the context, and a later upload with another row length would read
        // its rows skewed.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glBindTexture(GL_TEXTURE_2D, 0);
        const bool failed = VCONTEXT_GL_CHECK();
        if (failed) {
            glDeleteTextures(1, &name);
            return false;
        }
        // Other contexts sample it.
        glFinish();
    }
    e->alpha_flags = alpha_flags;
    e->_free_gl_resources = free_image_texture;
    // The size is that of the upright picture, while the texture keeps the stored one: 1280x720
    // with rotation 90 gives 720x1280.
    const bool turned = rotation == 90 || rotation == 270;
    e->width = static_cast<float>(turned ? height : width);
    e->height = static_cast<float>(turned ? width : height);
    e->pixel_aspect_ratio = 1.0f;
    e->tex = vcontext_tex{};
    e->tex.target[0] = GL_TEXTURE_2D;
    e->tex.name[0] = name;
    vcontext_image_tex_matrix(rotation, &e->tex_matrix);
    return true;
}

namespace {

// Renders a text definition into e and uploads its picture, whose bytes
// are taken from budget (when given) until the texture is freed. NULL when
// the text is drawn or draws nothing; else the placeholder that stands in
// for it: "Missing" for a picture past the budget, "Error" for one that did
// not upload.
const char* render_text(vcontext* me, vcontext_image* e, vres_text_def* def, const float target[2],
                        vcontext_image_budget* budget) {
    vmixer_text_renderer renderer(def, target[0], target[1], budget);
    const vmixer_text_image* img = renderer.render();
    // Set before any of the returns, since a refused or failed text still has the layout that
    // `_vcontext_private_load_image` keeps for its placeholder.
    e->li_width = renderer.li_width();
    e->li_height = renderer.li_height();
    e->li_ascender = renderer.li_ascender();
    e->target_size[0] = target[0];
    e->target_size[1] = target[1];
    if (renderer.refused()) return "Missing";
    if (img == nullptr) return nullptr;
    if (!_vcontext_image_from_pixels(me, e, img->width, img->height, img->width,
                                     img->alpha_flags != 0 ? 4 : 3, img->pixels.data(), img->alpha_flags,
                                     0)) {
        // Without a texture nothing would give these bytes back later. After a successful upload
        // the entry takes them over, and `free_image_texture` returns them.
        if (img->budget_bytes > 0) vcontext_image_budget_give(budget, img->budget_bytes);
        return "Error";
    }
    if (img->budget_bytes > 0) {
        e->_budget = budget;
        e->_budget_bytes = img->budget_bytes;
    }
    return nullptr;
}

} // namespace

void _vcontext_load_placeholder(vcontext* me, vcontext_image* e, const char* text) {
    c3_ref<vres_text_def> def = vres_text_def_create();
    vres_text_def_set_content(def.get(), text);
    vres_def_set_style(def.get(), k_placeholder_style);
    const float target[2] = {455.0f, 256.0f};
    // No budget is passed, so a placeholder can be drawn when the budget is used up. The result is
    // ignored: a placeholder that fails is not replaced by another. The entry's own definition
    // stays, so equal requests share the placeholder while the entry is cached.
    render_text(me, e, def.get(), target, nullptr);
}

void _vcontext_private_load_image(vcontext* ctx, vcontext_image* e, const float target[2]) {
    vcontext_mixer* me = vcontext_mixer_of(ctx);
    vres_def* d = e->def.get();
    if (c3_is_class(d, &vres_image_def_class)) {
        auto* def = static_cast<vres_image_def*>(d);
        if (def->native_image != nullptr) {
            const vres_native_image* n = def->native_image;
            // The stride is in bytes and the upload wants pixels: 448 bytes are rows of 112, of
            // which a width of 100 uses the first 100.
            _vcontext_image_from_pixels(ctx, e, n->width, n->height, n->stride / 4, 4, n->rgba,
                                        n->alpha_flags, 0);
            return;
        }
        if (!def->src) {
            _vcontext_load_placeholder(ctx, e, "Missing");
            return;
        }
        c3_ref<c3_obj> u;
        if (me->_url_hook != nullptr) {
            // The hook's result is adopted, so it must come with a reference for this code to
            // drop. NULL or an object that is not a string ends in the placeholder.
            u = c3_ref<c3_obj>::adopt(me->_url_hook(me->_url_hook_ctx, def->src.get()));
        } else {
            u = def->src;
        }
        bool ok = false;
        if (u && c3_is_class(u.get(), &c3_string_class)) {
            vcontext_decoded_image img;
            int32_t rotation = 0;
            if (vcontext_load_image_source(static_cast<c3_string*>(u.get())->buf, &img, &rotation,
                                           &me->_image_budget)) {
                ok = _vcontext_image_from_pixels(ctx, e, img.width, img.height, img.width, 4, img.rgba.data(),
                                                 img.alpha_flags, rotation);
                if (ok) {
                    // The decoded picture's bytes stay taken for as long as the texture lives,
                    // though the pixels in memory go at the end of this block.
                    e->_budget = &me->_image_budget;
                    e->_budget_bytes = img.budget_bytes;
                } else {
                    vcontext_image_budget_give(&me->_image_budget, img.budget_bytes);
                }
            }
        }
        if (!ok) _vcontext_load_placeholder(ctx, e, "Missing");
    } else if (c3_is_class(d, &vres_text_def_class)) {
        // The placeholder shows in the box that the text would fill.
        const char* stand_in =
            render_text(ctx, e, static_cast<vres_text_def*>(d), target, &me->_image_budget);
        if (stand_in != nullptr) {
            // The placeholder is laid out for 455x256 and overwrites these fields. With that
            // target left in place, a text asked for at 1920x1080 would not match its own entry in
            // `is_text_entry_for`, and the caller would get the placeholder's size instead of the
            // text's.
            const float li[3] = {e->li_width, e->li_height, e->li_ascender};
            const float t[2] = {e->target_size[0], e->target_size[1]};
            _vcontext_load_placeholder(ctx, e, stand_in);
            e->li_width = li[0];
            e->li_height = li[1];
            e->li_ascender = li[2];
            e->target_size[0] = t[0];
            e->target_size[1] = t[1];
        }
    } else {
        TDU_ASSERT(!"unexpected definition");
    }
}

bool _vcontext_reclaim_images(vcontext_mixer* me) {
    tdu_cs_lock lock(me->_res_cs);
    bool freed = false;
    for (int32_t i = 0; i < me->_res_lst->count; ++i) {
        c3_obj* o = c3_obj_list_get(me->_res_lst.get(), i);
        if (!c3_is_class(o, &vcontext_image_class)) continue;
        auto* e = static_cast<vcontext_image*>(o);
        // Entries without budget bytes are left to the sweeps, as freeing them would make no room.
        // Bytes are recorded only after an upload, which also sets the free function, so the call
        // below needs no NULL check.
        if (e->_ref_count != 0 || e->_budget_bytes == 0) continue;
        {
            vgl_scope scope(me->_res_gl_context);
            e->_free_gl_resources(e);
        }
        c3_obj_list_release_at(me->_res_lst.get(), i);
        freed = true;
    }
    return freed;
}

void vcontext_set_image_budget(vcontext* me, int64_t bytes) {
    // Only the limit changes; setting it below what is in use frees nothing here.
    vcontext_mixer_of(me)->_image_budget.limit.store(bytes);
}

int64_t vcontext_image_budget_used(vcontext* me) {
    return vcontext_mixer_of(me)->_image_budget.used.load();
}

// Takes no lock and switches no context: the caller has the right one current and nobody else uses
// the list. The entries stay in the list with their textures gone. A context whose list was never
// made is accepted.
void _vcontext_free_res_entries(vcontext_mixer* me) {
    for (int32_t i = 0; me->_res_lst && i < me->_res_lst->count; ++i) {
        c3_obj* o = c3_obj_list_get(me->_res_lst.get(), i);
        if (!c3_is_kind_of(o, &vcontext_res_class)) continue;
        auto* e = static_cast<vcontext_res*>(o);
        if (e->_free_gl_resources != nullptr) e->_free_gl_resources(e);
    }
}
