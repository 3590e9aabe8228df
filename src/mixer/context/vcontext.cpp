/*
 * Keeps numbered input channels whose newest picture goes to the vinputs connected to them, and
 * owns the textures, shader programs and GL contexts. A provide function writes the slots named by
 * a channel's _next indices, flips the index of what it wrote, and lets _dispatch_frame publish
 * the result and walk the vinputs. YCbCr pictures wait in memory until a draw asks for them; RGB
 * and BGRA ones are uploaded at once. A channel's _lock guards its vinput list and current
 * indices, _res_cs the resource list. The last functions test whether a draw maps texels one to
 * one onto pixels.
 */
#include "mixer/context/vcontext.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"
#include "mixer/context/vcontext_res.hpp"
#include "mixer/context/vcontext_shader.hpp"
#include "platform/pixel_buffer.hpp"
#include "platform/sample_buffer.hpp"

// Has to stand before the include: glcorearb.h declares the functions themselves only when this is
// set, and otherwise just their pointer types.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

const c3_class vcontext_class{"vcontext", &c3_obj_class};

namespace {

constexpr const char* k_mod = "vcontext";

using gl_scope = vgl_scope;

// A channel number refused at an entry point: the error ring gets the code,
// the log one line.
int32_t _bad_channel(const char* fn, int32_t index, const char* text) {
    tdu_log(k_mod, TDU_LOG_WARNING, "%s: %s (%d)", fn, text, index);
    return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", text);
}

// The channel of a frame hand-over: 0 to 10; 0 or the error.
int32_t _check_frame_channel(const char* fn, int32_t channel) {
    // The provide functions index inputs[] right after this test, so a channel number has to pass
    // here first.
    if (channel < 0 || channel >= VCONTEXT_INPUT_COUNT) {
        return _bad_channel(fn, channel, "input index out of range");
    }
    // The dummy channel has an entry in inputs[], where vinputs with input_index -1 are listed,
    // but it takes no pictures from a caller.
    if (channel == VCONTEXT_DUMMY_INPUT) return _bad_channel(fn, channel, "bad input index");
    return 0;
}

// The channel index of a vinput: -1 means the dummy channel.
int32_t _vinput_channel(const vcontext_input_client* v) {
    // Connect and disconnect both map the number here, so input_index must not change while the
    // vinput is connected: disconnect would search another channel's list.
    return v->input_index == -1 ? VCONTEXT_DUMMY_INPUT : v->input_index;
}

// Stores the values in the order given, three to a column, so that u = m[0] a + m[3] b + m[6] and
// v = m[1] a + m[4] b + m[7]. The length is not tested: a list has to hold exactly nine values.
void _set_m3(_TDU_GL_M3* out, std::initializer_list<float> cols) {
    size_t i = 0;
    for (float f : cols)
        out->m[i++] = f;
}

// Milliseconds for a frame's time stamp: the running clock, or, once vcontext_set_time has been
// called, the last value given there.
int32_t _now_ms(const vcontext_mixer* me) {
    return me->_realtime ? static_cast<int32_t>(tdu_mtime_ms()) : me->_time;
}

// A runnable without a function does nothing, so vinputs that set no lock proxies need no special
// case in _dispatch_frame.
void _run(const vmixer_runnable& r) {
    if (r.fct != nullptr) r.fct(r.ctx);
}

// Publishes texture set t and parameter slot p of channel c, then calls its vinputs one after the
// other. The caller has finished writing both slots before this. The channel's lock is held for
// the list and the indices but left around the callbacks, so the list may change in the middle of
// the walk; _dispatch_next, _dispatch_current and _release_after_dispatch exist to let
// vcontext_disconnect cope with that.
int32_t _dispatch_frame(vcontext_mixer* me, int32_t c, int32_t t, int32_t p) {
    _vcontext_provider* pr = &me->inputs[c];
    tdu_cs_enter(pr->_lock);
    bool changed = false;
    if (c != VCONTEXT_DUMMY_INPUT) {
        // A slot other than the current one means new geometry. Frames that reuse the slot leave
        // changed false, and the vinputs keep their matrix and parameter pointers.
        changed = p != pr->_param_idx;
        if (changed) pr->_param_idx = p;
        pr->_tex_idx = t;
    }
    _vcontext_vinput_node* node = pr->_vinputs;
    while (node != nullptr) {
        // Kept in the provider and not in a local variable, so that vcontext_disconnect can move
        // it on when it removes just that node while the lock is open.
        pr->_dispatch_next = node->next;
        vcontext_input_client* v = node->vin;
        pr->_dispatch_current = v;
        // The node may go while the lock is released: keep its callables.
        const vmixer_runnable lock = node->lock_proxy;
        const vmixer_runnable unlock = node->unlock_proxy;
        // From here to the next enter the node may be deleted; v itself stays, because a
        // disconnect now leaves the release of its owner to this loop.
        tdu_cs_leave(pr->_lock);
        _run(lock);
        if (changed) {
            // The vinput gets pointers into the slot, not copies. They stay good while the next
            // frame is prepared, since that is written to the other slot.
            v->input_tex_matrix = &pr->_tex_matrix[p];
            v->input_frame_params = &pr->_params[p];
            v->new_input_frame_params = true;
        }
        v->input_tex = &pr->_tex[t];
        if (v->frame_arrived != nullptr) v->frame_arrived(v, pr->_frame_time, changed);
        _run(unlock);
        tdu_cs_enter(pr->_lock);
        // Set by vcontext_disconnect when it was called for the vinput served just now. Its
        // callbacks are over, so the owner's reference can go.
        if (pr->_release_after_dispatch != nullptr) {
            c3_release(pr->_release_after_dispatch->input_owner);
            pr->_release_after_dispatch = nullptr;
        }
        node = pr->_dispatch_next;
    }
    pr->_dispatch_next = nullptr;
    pr->_dispatch_current = nullptr;
    tdu_cs_leave(pr->_lock);
    return 0;
}

// Uploads Y, Cb, Cr planes of 4:2:0 into the three names; chroma planes are
// (n + 1) / 2 wide and high, so odd sizes keep every row aligned.
void _upload_420(const uint32_t* names, int32_t bw, int32_t h, const uint8_t* y, const uint8_t* cb,
                 const uint8_t* cr) {
    // Rounding up gives a 5 x 3 picture chroma planes of 3 x 2; rounding down would lose the last
    // column and row.
    const int32_t cw = (bw + 1) / 2;
    const int32_t ch = (h + 1) / 2;
    vcontext_upload_plane(names[0], GL_R8, GL_RED, bw, h, y);
    VCONTEXT_GL_CHECK();
    vcontext_upload_plane(names[1], GL_R8, GL_RED, cw, ch, cb);
    vcontext_upload_plane(names[2], GL_R8, GL_RED, cw, ch, cr);
}

// Packed 4:2:2 rows (Cb Y0 Cr Y1, `stride` bytes apart) as the 4:2:0
// picture of set t: there is no packed 4:2:2 texture format here.
void _keep_uyvy(_vcontext_provider* pr, int32_t t, const uint8_t* src, int32_t stride, int32_t w, int32_t h) {
    // The picture's memory holds Y, then Cb, then Cr without gaps. For 5 x 3 that is 15 bytes of Y
    // and 3 * 2 = 6 bytes for each chroma plane, so Cr starts 6 bytes behind Cb.
    vcontext_picture* p = &pr->_pictures[t];
    uint8_t* y = vcontext_picture_reset(p, 2, w, h, true, pr->_tex_names[t], pr->_rgba_names[t]);
    const int32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    uint8_t* cb = vcontext_picture_chroma(p);
    libyuv::UYVYToI420(src, stride, y, w, cb, cw, cb + static_cast<size_t>(cw) * ch, cw, w, h);
}

// The texture set of a picture that waits in set t's memory (mode 2: Y, Cb,
// Cr; mode 1: Y and Cb Cr pairs).
vcontext_tex _waiting_set(_vcontext_provider* pr, int32_t t, int32_t mode, bool video_range) {
    // Builds only the description that vinputs draw from; no pixel is uploaded. The picture
    // pointer in it is what makes the vcontext_tex_..._ready functions do work for this set.
    const uint32_t* g = pr->_tex_names[t];
    vcontext_tex set{mode,
                     video_range ? 1 : 0,
                     {GL_TEXTURE_2D, GL_TEXTURE_2D, mode == 2 ? GL_TEXTURE_2D : 0u},
                     {g[0], g[1], mode == 2 ? g[2] : 0u}};
    // Callers run vcontext_picture_reset on set t first, as that is handed the RGBA names read
    // back here.
    set.rgba_name = pr->_pictures[t].rgba[0].name;
    set.picture = &pr->_pictures[t];
    return set;
}

// Leaves the texture bound. The filters matter for more than looks: the default minifying filter
// wants mipmaps, and a texture without them counts as incomplete and samples as black.
void _set_tex_params(GLuint name) {
    glBindTexture(GL_TEXTURE_2D, name);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

// The five members are borrowed pointers; the resource list holds the programs. Needs
// _res_gl_context, _res_cs and _res_lst in place, because vcontext_load_shader uses all three.
void _load_default_shaders(vcontext_mixer* me) {
    me->tex_shader = vcontext_load_shader(me, vres_shader_def_tex());
    me->color_shader = vcontext_load_shader(me, vres_shader_def_color());
    me->tex_color_shader = vcontext_load_shader(me, vres_shader_def_tex_color());
    me->image_shader = vcontext_load_shader(me, vres_shader_def_image());
    me->copy_shader = vcontext_load_shader(me, vres_shader_def_fb_copy());
    for (vcontext_shader* s :
         {me->tex_shader, me->color_shader, me->tex_color_shader, me->image_shader, me->copy_shader}) {
        // vcontext_load_shader reports a failed build as program 0 and not as null, so both are
        // tested. Later code counts on this: vcontext_use_tex_program uses tex_shader without a
        // test.
        if (s == nullptr || s->program == 0) TDU_FATAL(TDU_ERR_SYSTEM, "cannot load default shaders");
    }
}

void _provide_frame_slot(vcontext* me, int32_t channel, const vcontext_frame_info* info, const uint8_t* p0,
                         const uint8_t* p1, const uint8_t* p2) {
    vcontext_provide_raw_frame(me, channel, info, p0, p1, p2);
}

// A decoded picture: its image with the presentation size of its format
// (pixel aspect ratio applied, no clean aperture).
void _provide_cm_frame_slot(vcontext* me, int32_t channel, int32_t rotation, sample_buffer* sbuf) {
    pixel_buffer* image = sbuf != nullptr ? sample_buffer_get_image_buffer(sbuf) : nullptr;
    if (image == nullptr) {
        TDU_LOG_LIMITED(k_mod, TDU_LOG_WARNING, "vcontext: WARNING: sample buffer without a picture dropped");
        return;
    }
    // Stays 0 x 0 without a format description; vcontext_provide_cv_frame then takes the pixels as
    // square.
    presentation_size size{0.0, 0.0};
    if (const format_description* fd = sample_buffer_get_format_description(sbuf); fd != nullptr) {
        size = format_description_get_presentation_dimensions(fd, true);
    }
    vcontext_provide_cv_frame(me, channel, rotation, image, static_cast<float>(size.width),
                              static_cast<float>(size.height));
}

// A pixel buffer's planes as the upload reads them.
struct cv_planes {
    int32_t count = 0;
    const uint8_t* base[3] = {};
    int32_t width[3] = {}; // in texels of the plane's texture
    int32_t height[3] = {};
    // For a converted plane, one with texel size 0 in _cv_planes_of, this holds the row length in
    // bytes instead.
    int32_t row[3] = {}; // row length in texels
};

// The planes of a format the upload takes: the number of bytes of one texel
// of each plane (0: the plane is converted, any row length will do).
bool _cv_planes_of(const pixel_buffer* pb, cv_planes* out, const char** why) {
    // Fills out from a buffer whose base address the caller has locked, and tests it against what
    // the copies and uploads will read. On false, why points to a constant text and out may be
    // partly filled.
    int32_t texel[3] = {};
    switch (pixel_buffer_get_pixel_format_type(pb)) {
    case PIXEL_FORMAT_420V:
    case PIXEL_FORMAT_420F:
        out->count = 2;
        texel[0] = 1;
        texel[1] = 2;
        break;
    case PIXEL_FORMAT_Y420:
        out->count = 3;
        texel[0] = texel[1] = texel[2] = 1;
        break;
    case PIXEL_FORMAT_2VUY:
        // The texel size stays 0: libyuv converts this plane and takes its stride in bytes.
        out->count = 1;
        break;
    case PIXEL_FORMAT_BGRA:
        out->count = 1;
        texel[0] = 4;
        break;
    default:
        *why = "unsupported pixel format";
        return false;
    }
    // Sizes and row lengths come from the buffer itself, so they are tested before anything is
    // read through base.
    for (int32_t i = 0; i < out->count; ++i) {
        const bool planar = pixel_buffer_is_planar(pb);
        out->base[i] =
            planar ? pixel_buffer_get_base_address_of_plane(pb, i) : pixel_buffer_get_base_address(pb);
        const size_t bpr =
            planar ? pixel_buffer_get_bytes_per_row_of_plane(pb, i) : pixel_buffer_get_bytes_per_row(pb);
        out->width[i] = planar ? pixel_buffer_get_width_of_plane(pb, i) : pixel_buffer_get_width(pb);
        out->height[i] = planar ? pixel_buffer_get_height_of_plane(pb, i) : pixel_buffer_get_height(pb);
        if (out->base[i] == nullptr || out->width[i] < 1 || out->height[i] < 1) {
            *why = "pixel buffer without pixels";
            return false;
        }
        // Converted 4:2:2 rows hold whole Cb Y Cr Y groups.
        const size_t min_row = texel[i] == 0
                                   ? 4 * ((static_cast<size_t>(out->width[i]) + 1) / 2)
                                   : static_cast<size_t>(out->width[i]) * static_cast<size_t>(texel[i]);
        // A shorter row would make the copy read past it. A 4:2:2 picture 5 wide needs 4 * 3 = 12
        // bytes a row, a BGRA one 5 * 4 = 20.
        if (bpr < min_row) {
            *why = "pixel buffer rows shorter than the picture";
            return false;
        }
        // GL_UNPACK_ROW_LENGTH counts texels, so the row must divide evenly: 1280 BGRA bytes are
        // 320 texels, while 1282 bytes leave a rest of 2 and are refused.
        if (texel[i] == 0) {
            out->row[i] = static_cast<int32_t>(bpr);
        } else if (bpr % static_cast<size_t>(texel[i]) != 0) {
            *why = "pixel buffer rows are not whole pixels";
            return false;
        } else {
            out->row[i] = static_cast<int32_t>(bpr / static_cast<size_t>(texel[i]));
        }
    }
    // 4:2:0 chroma: half the picture each way, rounded up.
    for (int32_t i = 1; i < out->count; ++i) {
        // The copy into the picture's memory uses the chroma plane's own size, while the memory is
        // laid out from the luma size, so the two have to agree. A 1919 x 1079 picture needs
        // chroma of 960 x 540.
        if (out->width[i] != (out->width[0] + 1) / 2 || out->height[i] != (out->height[0] + 1) / 2) {
            *why = "pixel buffer chroma planes not of half the picture's size";
            return false;
        }
    }
    return true;
}

} // namespace

vcontext_mixer::vcontext_mixer() {
    clazz = &vcontext_class;
}

// Entry points go through here before they touch mixer members: the assertion stops a null pointer
// or an object of another class before the downcast.
vcontext_mixer* vcontext_mixer_of(vcontext* me) {
    TDU_ASSERT(me != nullptr && c3_is_class(me, &vcontext_class));
    return static_cast<vcontext_mixer*>(me);
}

// ---- lifecycle -------------------------------------------------------------------

c3_ref<vcontext> vcontext_create() {
    // Builds the whole object or ends in TDU_FATAL, so callers get no half-made context. The order
    // counts: the main GL context comes first, the channels' contexts and the resource context
    // share objects with it, and the default shaders are loaded last because they need the
    // resource context.
    auto* me = new (std::nothrow) vcontext_mixer();
    if (me == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "cannot alloc vcontext object");
    tdu_log(k_mod, TDU_LOG_INFO, "vcontext: init start");
    me->provide_frame_slot = _provide_frame_slot;
    me->provide_cm_frame_slot = _provide_cm_frame_slot;
    me->connect = vcontext_connect;
    me->disconnect = vcontext_disconnect;
    me->_realtime = true;
    me->_res_cs = tdu_cs_create();
    me->_res_lst = c3_obj_list_create();
    // The callback holds a plain pointer to the mixer, so it must not be run once the mixer is
    // gone.
    me->_image_budget.reclaim = [me] { return _vcontext_reclaim_images(me); };

    me->gl_context_factory = vgl_shared_pixel_format();
    me->native_context = vgl_context_create(me->gl_context_factory, nullptr);
    {
        gl_scope scope(me->native_context);
        tdu_log(k_mod, TDU_LOG_INFO, "GL_VERSION: %s",
                reinterpret_cast<const char*>(glGetString(GL_VERSION)));
        GLint n = 0;
        glGetIntegerv(GL_NUM_EXTENSIONS, &n);
        // The core profile lists extensions one by one through glGetStringi; the single extension
        // string of older GL is not available there.
        for (GLint i = 0; i < n; ++i) {
            const char* ext =
                reinterpret_cast<const char*>(glGetStringi(GL_EXTENSIONS, static_cast<GLuint>(i)));
            if (ext == nullptr) break;
            if (strcmp(ext, "GL_APPLE_ycbcr_422") == 0) me->_has_ycbcr_422 = true;
            if (strcmp(ext, "GL_APPLE_rgb_422") == 0) me->_has_rgb_422 = true;
        }
        // Takes off an error the queries may have left, so that the first VCONTEXT_GL_CHECK does
        // not blame the texture calls for it.
        glGetError();

        // The black frame: 16 x 9 RGB zeros.
        me->_black_frame_params = {9, 16, 1.0f};
        me->_black_frame_buf = static_cast<uint8_t*>(calloc(16 * 9 * 3, 1));
        if (me->_black_frame_buf == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "cannot allocate black frame buffer");
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        vcontext_init_texture(me, &me->_black_frame_tex, 0);
        vcontext_set_texture_params(me, &me->_black_frame_tex, GL_LINEAR, GL_LINEAR, GL_CLAMP_TO_EDGE,
                                    GL_CLAMP_TO_EDGE);
        vcontext_write_texture(me, &me->_black_frame_tex, 16, 9, me->_black_frame_buf);

        // One zeroed block for the channels, two buffers to a channel, freed in one go by the
        // destructor.
        me->_picture_mem =
            static_cast<uint8_t*>(calloc(2 * VCONTEXT_INPUT_COUNT, VCONTEXT_PICTURE_BUFFER_SIZE));
        if (me->_picture_mem == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "cannot allocate picture buffers");

        for (int32_t c = 0; c < VCONTEXT_INPUT_COUNT; ++c) {
            _vcontext_provider* pr = &me->inputs[c];
            pr->index = c;
            pr->_lock = tdu_cs_create();
            pr->_frame_info = vcontext_frame_info{0, 1.0f, 1, 1, 1, 0};
            for (int s = 0; s < 2; ++s) {
                pr->_params[s] = me->_black_frame_params;
                // Both sets show the shared black texture until a picture arrives, so a vinput
                // connected early has something to draw. The name is a copy: the destructor
                // deletes it once, through _black_frame_tex.
                pr->_tex[s] = me->_black_frame_tex;
                // Channel 3, slot 1 gets buffer 2 * 3 + 1 = 7 of the block.
                pr->_buffers[s] =
                    me->_picture_mem + static_cast<size_t>(2 * c + s) * VCONTEXT_PICTURE_BUFFER_SIZE;
                glGenTextures(3, pr->_tex_names[s]);
                for (GLuint name : pr->_tex_names[s])
                    _set_tex_params(name);
                glGenTextures(2, pr->_rgba_names[s]);
                for (GLuint name : pr->_rgba_names[s])
                    _set_tex_params(name);
                VCONTEXT_GL_CHECK();
            }
            // The _next indices name the slot to be written, the others the slot in use. They
            // start out different, so the first frame does not overwrite what a vinput may be
            // drawing.
            pr->_param_idx_next = 1;
            pr->_param_idx = 0;
            pr->_tex_idx_next = 1;
            pr->_tex_idx = 0;
            // A context can be current on one thread at a time. With one for each channel,
            // channels can be fed from different threads while the textures stay shared with the
            // main context.
            pr->_gl_context = vgl_context_create(me->gl_context_factory, me->native_context);
        }
        glGenSamplers(1, &me->_nearest_sampler);
        glSamplerParameteri(me->_nearest_sampler, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glSamplerParameteri(me->_nearest_sampler, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glSamplerParameteri(me->_nearest_sampler, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glSamplerParameteri(me->_nearest_sampler, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        VCONTEXT_GL_CHECK();
        // The textures made here must be complete before other contexts use them.
        glFinish();
    }
    me->_res_gl_context = vgl_context_create(me->gl_context_factory, me->native_context);
    me->_res_queue = dispatch_queue_create("gl-res-load");
    _load_default_shaders(me);
    return c3_ref<vcontext>::adopt(me);
}

// Deletes the GL objects while the resource context is current, and only then releases contexts,
// locks and memory. Textures, samplers and programs are shared between the contexts, so this one
// can delete what others made.
vcontext_mixer::~vcontext_mixer() {
    {
        tdu_cs_lock lock(_res_cs);
        gl_scope scope(_res_gl_context);
        if (_black_frame_tex.name[0] != 0) glDeleteTextures(1, &_black_frame_tex.name[0]);
        if (_nearest_sampler != 0) glDeleteSamplers(1, &_nearest_sampler);
        for (auto& pr : inputs) {
            for (auto& names : pr._tex_names)
                glDeleteTextures(3, names);
            for (auto& names : pr._rgba_names)
                glDeleteTextures(2, names);
        }
        // Borrowed from _res_lst, so they are cleared and not released.
        tex_shader = color_shader = tex_color_shader = image_shader = copy_shader = nullptr;
        for (int32_t i = 0; _res_lst && i < _res_lst->count; ++i) {
            c3_obj* o = c3_obj_list_get(_res_lst.get(), i);
            // Programs are deleted here, where a context is current; the list lets go of the
            // shader objects below, after the scope has ended.
            if (!c3_is_class(o, &vcontext_shader_class)) continue;
            auto* s = static_cast<vcontext_shader*>(o);
            if (s->program != 0) glDeleteProgram(s->program);
        }
        _vcontext_free_res_entries(this);
        glFinish();
    }
    _res_lst.reset();
    for (auto& pr : inputs) {
        // A node still in the list holds the reference on its owner that vcontext_connect took.
        while (pr._vinputs != nullptr) {
            _vcontext_vinput_node* n = pr._vinputs;
            pr._vinputs = n->next;
            c3_release(n->vin->input_owner);
            delete n;
        }
        vgl_context_release(pr._gl_context);
        if (pr._lock != nullptr) tdu_cs_destroy(pr._lock);
    }
    vgl_context_release(native_context);
    vgl_context_release(_res_gl_context);
    _res_queue.reset();
    if (_res_cs != nullptr) tdu_cs_destroy(_res_cs);
    free(_black_frame_buf);
    free(_picture_mem);
}

// ---- channels ------------------------------------------------------------------------

int32_t vcontext_connect(vcontext* ctx, vcontext_input_client* v) {
    vcontext_mixer* me = vcontext_mixer_of(ctx);
    TDU_ASSERT(v != nullptr);
    const int32_t index = _vinput_channel(v);
    // Numbers outside 0 to 10 are refused, except when input_index is -1: that has been mapped to
    // the dummy channel and passes whatever its number is.
    if (index < 0 || index > 10) {
        if (v->input_index != -1) {
            tdu_log(k_mod, TDU_LOG_WARNING, "input index %d out of range", v->input_index);
            return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "input index %d out of range", v->input_index);
        }
    }
    // Allocated before the lock is taken, so a frame hand-over on this channel does not wait for
    // the allocator.
    auto* node = new (std::nothrow) _vcontext_vinput_node();
    if (node == nullptr) return TDU_ERR(tdu_err_from_sys(ENOMEM), "out of memory");
    // The proxies are copied into the node: changing them in the vinput after connecting has no
    // effect on the dispatch.
    node->lock_proxy = v->lock_proxy;
    node->unlock_proxy = v->unlock_proxy;
    node->connected = 1;
    node->vin = v;
    _vcontext_provider* pr = &me->inputs[index];
    tdu_cs_enter(pr->_lock);
    // Points the vinput at the slots in use, so it can draw the present picture without waiting
    // for the next frame. As it has them now, nothing is marked as new.
    v->input_tex = &pr->_tex[pr->_tex_idx];
    v->input_tex_matrix = &pr->_tex_matrix[pr->_param_idx];
    v->input_frame_params = &pr->_params[pr->_param_idx];
    v->new_input_frame_params = false;
    // Searches this channel's list only. A second node for the same vinput would call it twice for
    // a frame.
    for (_vcontext_vinput_node* n = pr->_vinputs; n != nullptr; n = n->next) {
        if (n->vin == v) {
            tdu_cs_leave(pr->_lock);
            delete node;
            tdu_log(k_mod, TDU_LOG_WARNING, "video input connected twice");
            return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "video input connected twice");
        }
    }
    // Added at the head. A walk in progress is already past it, so a vinput connected from a
    // callback is first called with the next frame; the pointers set above show it the present
    // one.
    node->next = pr->_vinputs;
    pr->_vinputs = node;
    // Keeps the owner alive while the node exists; vcontext_disconnect or the destructor gives the
    // reference back.
    c3_retain(v->input_owner);
    tdu_cs_leave(pr->_lock);
    return 0;
}

// Takes the vinput out of its channel's list and gives back the reference on its owner. It may be
// called from inside a dispatch, even by the vinput being served, as no lock of the channel is
// held during the callbacks. A vinput that is not in the list is an error and changes nothing.
int32_t vcontext_disconnect(vcontext* ctx, vcontext_input_client* v) {
    vcontext_mixer* me = vcontext_mixer_of(ctx);
    TDU_ASSERT(v != nullptr);
    const int32_t index = _vinput_channel(v);
    if (index < 0 || index >= VCONTEXT_INPUT_COUNT) {
        return _bad_channel(__func__, v->input_index, "input index out of range");
    }
    _vcontext_provider* pr = &me->inputs[index];
    tdu_cs_enter(pr->_lock);
    // Walks the links instead of the nodes, so the head and a node further on are taken out by the
    // same assignment.
    _vcontext_vinput_node** link = &pr->_vinputs;
    while (*link != nullptr && (*link)->vin != v)
        link = &(*link)->next;
    _vcontext_vinput_node* node = *link;
    if (node == nullptr) {
        tdu_cs_leave(pr->_lock);
        tdu_log(k_mod, TDU_LOG_WARNING, "disconnecting an unconnected vinput");
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "disconnecting an unconnected vinput");
    }
    // A walk waiting in a callback would go on to this node after it is deleted; move it to the
    // one behind.
    if (pr->_dispatch_next == node) pr->_dispatch_next = node->next;
    *link = node->next;
    c3_obj* release_now = nullptr;
    // This vinput's callbacks may still be running, and dropping its owner could free it under
    // them. _dispatch_frame drops the reference when they return.
    if (pr->_dispatch_current == v) {
        pr->_release_after_dispatch = v;
    } else {
        release_now = v->input_owner;
    }
    tdu_cs_leave(pr->_lock);
    delete node;
    c3_release(release_now);
    return 0;
}

bool vcontext_input_is_connected(vcontext* ctx, int32_t index) {
    vcontext_mixer* me = vcontext_mixer_of(ctx);
    if (index < 0 || index >= VCONTEXT_INPUT_COUNT) {
        _bad_channel(__func__, index, "input index out of range");
        return false;
    }
    if (index == VCONTEXT_DUMMY_INPUT) return false;
    _vcontext_provider* pr = &me->inputs[index];
    tdu_cs_lock lock(pr->_lock);
    return pr->_vinputs != nullptr;
}

// Copies the parameters in use under the channel's lock, so height, width and ratio belong
// together. A bad channel number gives zeros.
void vcontext_get_frame_params(vcontext* ctx, int32_t index, vcontext_frame_params* out) {
    vcontext_mixer* me = vcontext_mixer_of(ctx);
    TDU_ASSERT(out != nullptr);
    if (index < 0 || index >= VCONTEXT_INPUT_COUNT) {
        _bad_channel(__func__, index, "input index out of range");
        *out = vcontext_frame_params{0, 0, 0.0f};
        return;
    }
    _vcontext_provider* pr = &me->inputs[index];
    tdu_cs_lock lock(pr->_lock);
    *out = pr->_params[pr->_param_idx];
}

// The memory that belongs to the texture set the next frame will be written to. Each frame handed
// over flips that index, so ask again for every frame: an older pointer then belongs to the set in
// use. Null for the dummy channel and for numbers out of range.
uint8_t* vcontext_get_frame_buffer(vcontext* ctx, int32_t index) {
    vcontext_mixer* me = vcontext_mixer_of(ctx);
    if (index == VCONTEXT_DUMMY_INPUT) {
        _bad_channel(__func__, index, "dummy provider has no buffer");
        return nullptr;
    }
    if (index < 0 || index >= VCONTEXT_INPUT_COUNT) {
        _bad_channel(__func__, index, "input index out of range");
        return nullptr;
    }
    _vcontext_provider* pr = &me->inputs[index];
    return pr->_buffers[pr->_tex_idx_next];
}

// Switches frame time stamps from the running clock to the given time. Frames already handed over
// keep theirs.
void vcontext_set_time(vcontext* ctx, int32_t ms) {
    vcontext_mixer* me = vcontext_mixer_of(ctx);
    me->_realtime = false;
    me->_time = ms;
}

// Both are stored as plain pointers, so hook_ctx has to live for as long as the hook is set.
void vcontext_set_url_hook(vcontext* ctx, void* hook_ctx, c3_obj* (*hook)(void* ctx, c3_obj* url)) {
    vcontext_mixer* me = vcontext_mixer_of(ctx);
    me->_url_hook_ctx = hook_ctx;
    me->_url_hook = hook;
}

// ---- frames ---------------------------------------------------------------------------

void vcontext_frame_tex_matrix(const vcontext_frame_info* info, _TDU_GL_M3* out) {
    // The part of a buffer row that holds picture: a width of 318 in a buffer of 320 gives
    // 0.99375, so that sampling stops before the padding. Without rotation the matrix is u = s0 a,
    // v = 1 - b, which turns the rows over; the other cases also swap or mirror a and b. In all of
    // them u stays within 0 to s0.
    const float s0 = info->buffer_width > 0 ? static_cast<float>(info->width) / info->buffer_width : 1.0f;
    switch (info->rotation) {
    case 90:
        _set_m3(out, {0, -1, 0, -s0, 0, 0, s0, 1, 1});
        break;
    case 180:
        _set_m3(out, {-s0, 0, 0, 0, 1, 0, s0, 0, 1});
        break;
    case 270:
        _set_m3(out, {0, 1, 0, s0, 0, 0, 0, 0, 1});
        break;
    default:
        _set_m3(out, {s0, 0, 0, 0, -1, 0, 0, 1, 1});
        break;
    }
}

// The frame as shown after rotation, height first. At 90 and 270 degrees the sides change places
// and the pixel aspect ratio is inverted: 640 x 480 with ratio 2 becomes height 640, width 480,
// ratio 0.5.
vcontext_frame_params vcontext_frame_params_of(const vcontext_frame_info* info) {
    if (info->rotation == 90 || info->rotation == 270) {
        return {info->width, info->height, 1.0f / info->pixel_aspect_ratio};
    }
    return {info->height, info->width, info->pixel_aspect_ratio};
}

// Takes a frame from plain memory and hands it to the channel's vinputs. The planes are copied or
// uploaded before the return, so the caller may reuse them afterwards. With info, the geometry
// goes to the other parameter slot and the vinputs are told of a change even if the values are the
// same; null info means the same format as before. Two calls for one channel must not overlap,
// since the _next indices are used without a lock.
int32_t vcontext_provide_raw_frame(vcontext* ctx, int32_t channel, const vcontext_frame_info* info,
                                   const uint8_t* plane0, const uint8_t* plane1, const uint8_t* plane2) {
    vcontext_mixer* me = vcontext_mixer_of(ctx);
    if (int32_t rc = _check_frame_channel(__func__, channel); rc < 0) return rc;
    _vcontext_provider* pr = &me->inputs[channel];
    gl_scope scope(pr->_gl_context);

    int32_t p;
    if (info != nullptr) {
        pr->_frame_info = *info;
        p = pr->_param_idx_next;
        vcontext_frame_tex_matrix(info, &pr->_tex_matrix[p]);
        pr->_params[p] = vcontext_frame_params_of(info);
        pr->_cm_data[p].in_use = false;
        pr->_param_idx_next = 1 - p;
    } else {
        // The slot written last. It is normally also the one in use, so the dispatch reports no
        // change.
        p = 1 - pr->_param_idx_next;
        TDU_ASSERT(!pr->_cm_data[p].in_use);
    }

    const int32_t t = pr->_tex_idx_next;
    const uint32_t(&g)[3] = pr->_tex_names[t];
    const vcontext_frame_info& fi = pr->_frame_info;
    vcontext_tex* set = &pr->_tex[t];
    glActiveTexture(GL_TEXTURE0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    VCONTEXT_GL_CHECK();
    const bool sized = fi.buffer_width > 0 && fi.height > 0;
    switch (fi.buffer_type) {
    case VCONTEXT_BUFFER_RGB:
        // A missing plane or an empty size leaves the set as it was; the slots still flip and the
        // vinputs are still called.
        if (!sized || plane0 == nullptr) break;
        vcontext_upload_plane(g[0], GL_RGB8, GL_RGB, fi.buffer_width, fi.height, plane0);
        *set = vcontext_tex{0, 0, {GL_TEXTURE_2D, 0, 0}, {g[0], 0, 0}};
        break;
    case VCONTEXT_BUFFER_YUV420P:
        if (!sized || plane0 == nullptr || plane1 == nullptr || plane2 == nullptr) break;
        {
            // Both products are formed in size_t, and the copies below rely on planes packed
            // without padding: a 5 x 3 frame is read as 15 bytes of Y and 6 each of Cb and Cr.
            const size_t luma = static_cast<size_t>(fi.buffer_width) * fi.height;
            const size_t chroma = static_cast<size_t>((fi.buffer_width + 1) / 2) * ((fi.height + 1) / 2);
            uint8_t* y = vcontext_picture_reset(&pr->_pictures[t], 2, fi.buffer_width, fi.height, true, g,
                                                pr->_rgba_names[t]);
            memcpy(y, plane0, luma);
            memcpy(y + luma, plane1, chroma);
            memcpy(y + luma + chroma, plane2, chroma);
            *set = _waiting_set(pr, t, 2, true);
            break;
        }
    case VCONTEXT_BUFFER_YUV422:
        if (!sized || plane0 == nullptr) break;
        // Rows hold whole groups of two pixels in four bytes: a buffer width of 5 makes a stride
        // of 12.
        _keep_uyvy(pr, t, plane0, 4 * ((fi.buffer_width + 1) / 2), fi.buffer_width, fi.height);
        *set = _waiting_set(pr, t, 2, true);
        break;
    default:
        tdu_log(k_mod, TDU_LOG_WARNING, "vcontext: WARNING: unsupported buffer type %d", fi.buffer_type);
    }
    VCONTEXT_GL_CHECK();
    // glFlush does not publish an upload to the contexts that share it.
    glFinish();
    // Flipped after the set is complete; t still names it for the dispatch.
    pr->_tex_idx_next = 1 - t;
    pr->_frame_time = _now_ms(me);
    return _dispatch_frame(me, channel, t, p);
}

// Takes a frame from a pixel buffer, with the size it should be shown at. Unlike
// vcontext_provide_raw_frame it compares the geometry with the slot written last and switches
// slots only on a difference. The pixels are copied or uploaded while the buffer is locked, so it
// need not outlive the call.
int32_t vcontext_provide_cv_frame(vcontext* ctx, int32_t channel, int32_t rotation, pixel_buffer* pb,
                                  float width, float height) {
    vcontext_mixer* me = vcontext_mixer_of(ctx);
    if (int32_t rc = _check_frame_channel(__func__, channel); rc < 0) return rc;
    if (pb == nullptr) {
        tdu_log(k_mod, TDU_LOG_WARNING, "%s: no pixel buffer", __func__);
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "no pixel buffer");
    }
    const uint32_t format = pixel_buffer_get_pixel_format_type(pb);
    pixel_buffer_lock_base_address(pb, PIXEL_BUFFER_LOCK_READ_ONLY);
    // Unlocks on every way out, the early returns included. The base addresses in pl are good only
    // until then.
    struct unlock_at_exit {
        pixel_buffer* pb;
        ~unlock_at_exit() { pixel_buffer_unlock_base_address(pb, PIXEL_BUFFER_LOCK_READ_ONLY); }
    } unlock{pb};
    cv_planes pl;
    const char* why = nullptr;
    if (!_cv_planes_of(pb, &pl, &why)) {
        TDU_LOG_LIMITED(k_mod, TDU_LOG_WARNING, "vcontext: WARNING: %s (format %08x), frame dropped", why,
                        static_cast<unsigned>(format));
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", why);
    }

    // The frame as a description: the buffer's pixels, with the pixel aspect
    // ratio that stretches them to the display size.
    const int32_t w = pixel_buffer_get_width(pb), h = pixel_buffer_get_height(pb);
    float par = 1.0f;
    // A buffer of 720 x 576 to be shown at 1024 x 576 gives 1024 * 576 / (576 * 720), about 1.42.
    // Sizes that are zero, negative or not finite leave square pixels.
    if (width > 0.0f && height > 0.0f && std::isfinite(width) && std::isfinite(height)) {
        par = static_cast<float>((static_cast<double>(width) * h) / (static_cast<double>(height) * w));
    }
    // The leading 0 is not a statement about the pixels: this description only feeds the two
    // geometry functions below, and they do not read the buffer type.
    const vcontext_frame_info info{0, par, w, w, h, rotation};
    _TDU_GL_M3 matrix;
    vcontext_frame_tex_matrix(&info, &matrix);
    const vcontext_frame_params params = vcontext_frame_params_of(&info);

    _vcontext_provider* pr = &me->inputs[channel];
    gl_scope scope(pr->_gl_context);
    // Same geometry as the slot written last: keep it, so that the vinputs
    // are not told of a change.
    int32_t p = 1 - pr->_param_idx_next;
    const vcontext_frame_params& cur = pr->_params[p];
    if (cur.width != params.width || cur.height != params.height ||
        cur.pixel_aspect_ratio != params.pixel_aspect_ratio ||
        memcmp(pr->_tex_matrix[p].m, matrix.m, sizeof matrix.m) != 0) {
        // Vinputs hold pointers into the slot in use, so new geometry goes to the other one
        // instead of changing theirs.
        p = pr->_param_idx_next;
        pr->_tex_matrix[p] = matrix;
        pr->_params[p] = params;
        pr->_cm_data[p].in_use = false;
        pr->_param_idx_next = 1 - p;
    }

    const int32_t t = pr->_tex_idx_next;
    const uint32_t(&g)[3] = pr->_tex_names[t];
    vcontext_tex* set = &pr->_tex[t];
    glActiveTexture(GL_TEXTURE0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // YCbCr pictures wait in the set's memory, plane by plane as the
    // textures take them, until a draw needs them.
    auto keep = [&](int32_t mode, bool video_range) {
        vcontext_picture* pic = &pr->_pictures[t];
        // _cv_planes_of has made sure that cw and ch are half of pw and ph rounded up, which is
        // the layout of the picture's memory.
        const int32_t pw = pl.width[0], ph = pl.height[0], cw = pl.width[1], ch = pl.height[1];
        uint8_t* dst = vcontext_picture_reset(pic, mode, pw, ph, video_range, g, pr->_rgba_names[t]);
        // Copied row by row, since the buffer's rows may be longer than the picture while the
        // picture's memory has no padding.
        libyuv::CopyPlane(pl.base[0], pl.row[0], dst, pw, pw, ph);
        uint8_t* chroma = vcontext_picture_chroma(pic);
        if (mode == 1) {
            // Row lengths are in texels, and one texel here is a Cb Cr pair of two bytes;
            // CopyPlane wants bytes.
            libyuv::CopyPlane(pl.base[1], 2 * pl.row[1], chroma, 2 * cw, 2 * cw, ch);
        } else {
            libyuv::CopyPlane(pl.base[1], pl.row[1], chroma, cw, cw, ch);
            libyuv::CopyPlane(pl.base[2], pl.row[2], chroma + static_cast<size_t>(cw) * ch, cw, cw, ch);
        }
        *set = _waiting_set(pr, t, mode, video_range);
    };
    switch (format) {
    case PIXEL_FORMAT_420V:
    case PIXEL_FORMAT_420F:
        // The two formats have the same layout and differ in the range of their values, which is
        // passed on for the conversion to RGB.
        keep(1, format == PIXEL_FORMAT_420V);
        break;
    case PIXEL_FORMAT_Y420:
        keep(2, true);
        break;
    case PIXEL_FORMAT_2VUY:
        _keep_uyvy(pr, t, pl.base[0], pl.row[0], w, h);
        *set = _waiting_set(pr, t, 2, true);
        break;
    default: // BGRA
        // Lets GL step over the padding at the end of a row, so that BGRA pixels go up without a
        // copy.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, pl.row[0]);
        vcontext_upload_plane(g[0], GL_RGBA8, GL_BGRA, pl.width[0], pl.height[0], pl.base[0]);
        *set = vcontext_tex{0, 0, {GL_TEXTURE_2D, 0, 0}, {g[0], 0, 0}};
        break;
    }
    // The setting belongs to the context and would skew the next upload in this channel, for
    // example in vcontext_provide_raw_frame, which does not set it.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    VCONTEXT_GL_CHECK();
    glFinish();
    pr->_tex_idx_next = 1 - t;
    pr->_frame_time = _now_ms(me);
    return _dispatch_frame(me, channel, t, p);
}

// Shows the shared black texture on a channel through the usual hand-over. Nothing is uploaded;
// the set just takes over the black texture's name. A failed dispatch is logged and the call still
// returns 0; only a bad channel number is an error.
int32_t vcontext_provide_black_frame(vcontext* ctx, int32_t channel) {
    vcontext_mixer* me = vcontext_mixer_of(ctx);
    if (channel < 0 || channel > 10) return _bad_channel(__func__, channel, "input index out of range");
    _vcontext_provider* pr = &me->inputs[channel];
    // The channel's own context: the main context may be current elsewhere.
    gl_scope scope(pr->_gl_context);
    const int32_t p = pr->_param_idx_next;
    pr->_params[p] = me->_black_frame_params;
    // The same turning over of rows as for an unrotated frame without padding.
    _set_m3(&pr->_tex_matrix[p], {1, 0, 0, 0, -1, 0, 0, 1, 1});
    pr->_param_idx_next = 1 - p;
    const int32_t t = pr->_tex_idx_next;
    pr->_tex[t] = me->_black_frame_tex;
    pr->_tex_idx_next = 1 - t;
    pr->_frame_time = _now_ms(me);
    int32_t rc = _dispatch_frame(me, channel, t, p);
    if (rc < 0) tdu_log(k_mod, TDU_LOG_WARNING, "vcontext: WARNING: _vcontext_dispatch_frame() error %d", rc);
    return 0;
}

int32_t vcontext_clear_input(vcontext* me, int32_t channel) {
    return vcontext_provide_black_frame(me, channel);
}

// Hands over a 320 x 180 black RGB picture with white marks: crossed 10 x 10 boxes at the top left
// and bottom right corners and an L-shaped line at the bottom left. Rotated, mirrored or cropped
// output shows by where the marks end up.
int32_t vcontext_provide_test_frame(vcontext* me, int32_t index) {
    constexpr int32_t w = 320, h = 180;
    std::string buf(static_cast<size_t>(w * h * 3), '\0');
    // Pixel (5, 175) starts at byte (175 * 320 + 5) * 3 = 168015 of 172800. There is no range
    // test, so the marks have to stay inside the picture.
    auto set = [&](int32_t x, int32_t y) { memset(&buf[static_cast<size_t>((y * w + x) * 3)], 255, 3); };
    for (int32_t ox : {0, 310}) {
        const int32_t oy = ox == 0 ? 0 : 170;
        for (int32_t i = 0; i < 10; ++i) {
            set(ox + i, oy);
            set(ox + i, oy + 9);
            set(ox, oy + i);
            set(ox + 9, oy + i);
            set(ox + i, oy + i);
            set(ox + 9 - i, oy + i);
        }
    }
    for (int32_t y = 166; y <= 175; ++y)
        set(5, y);
    for (int32_t x = 5; x <= 34; ++x)
        set(x, 175);
    const vcontext_frame_info info{VCONTEXT_BUFFER_RGB, 1.0f, w, w, h, 0};
    return vcontext_provide_raw_frame(me, index, &info, reinterpret_cast<const uint8_t*>(buf.data()), nullptr,
                                      nullptr);
}

// Draws a frame, a diamond and a triangle in orange into the framebuffer and context that are
// current; the caller sets both. w is half the width of the drawing, whose height runs from -1 to
// 1. Without a built colour shader nothing is drawn.
void vcontext_draw_test_overlay(vcontext* ctx, const float* mvp_matrix, float w) {
    vcontext_mixer* me = vcontext_mixer_of(ctx);
    vcontext_shader* s = me->color_shader;
    if (s == nullptr || s->program == 0) return;
    // Eleven points of two floats each: 0 to 3 the frame, 4 to 7 the diamond, 8 to 10 the
    // triangle. The three draw calls below use these offsets.
    const float v[] = {-w,       -1,    w,        -1,    w,        1,    -w, 1, // frame
                       0,        -1,    w,        0,     0,        1,    -w, 0, // diamond
                       w - 0.1f, -0.9f, 0.1f - w, -0.9f, 0.1f - w, -0.7f};
    glUseProgram(s->program);
    glUniformMatrix4fv(vcontext_shader_uniform(s, VRES_SHADER_U_MVP_MATRIX), 1, GL_FALSE, mvp_matrix);
    glUniform1i(vcontext_shader_uniform(s, VRES_SHADER_U_MODE), 0);
    glUniform4f(vcontext_shader_uniform(s, VRES_SHADER_U_COLOR), 1.0f, 0.5f, 0.0f, 1.0f);
    // The core profile has no client arrays: a vertex array and a buffer of
    // this context, for this drawing only.
    GLuint vao = 0, vbo = 0;
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof v, v, GL_STREAM_DRAW);
    glEnableVertexAttribArray(VRES_SHADER_A_VERTEX);
    glVertexAttribPointer(VRES_SHADER_A_VERTEX, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    glLineWidth(3.0f);
    glDrawArrays(GL_LINE_LOOP, 0, 4);
    glDrawArrays(GL_LINE_LOOP, 4, 4);
    glDrawArrays(GL_TRIANGLES, 8, 3);
    glLineWidth(1.0f);
    glDisableVertexAttribArray(VRES_SHADER_A_VERTEX);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindVertexArray(0);
    glDeleteBuffers(1, &vbo);
    glDeleteVertexArrays(1, &vao);
    VCONTEXT_GL_CHECK();
}

// ---- textures ----------------------------------------------------------------------------

void vcontext_init_texture(vcontext* /*me*/, vcontext_tex* tex, int32_t mode) {
    tex->mode = mode;
    tex->flags = 0;
    // Mode 1 has two textures, mode 2 three, modes 0 and 3 one. An unknown mode makes none, and
    // the other texture functions then do nothing for it. _tex_count must give the same numbers,
    // or names would be left undeleted.
    const int n = mode == 1 ? 2 : mode == 2 ? 3 : mode == 0 || mode == 3 ? 1 : 0;
    for (int i = 0; i < n; ++i) {
        glGenTextures(1, &tex->name[i]);
        tex->target[i] = GL_TEXTURE_2D;
    }
}

static int _tex_count(int32_t mode) {
    return mode == 1 ? 2 : mode == 2 ? 3 : mode == 0 || mode == 3 ? 1 : 0;
}

void vcontext_set_texture_params(vcontext* /*me*/, vcontext_tex* tex, int32_t min_filter, int32_t mag_filter,
                                 int32_t wrap_s, int32_t wrap_t) {
    for (int i = 0; i < _tex_count(tex->mode); ++i) {
        glBindTexture(tex->target[i], tex->name[i]);
        glTexParameteri(tex->target[i], GL_TEXTURE_MIN_FILTER, min_filter);
        glTexParameteri(tex->target[i], GL_TEXTURE_MAG_FILTER, mag_filter);
        glTexParameteri(tex->target[i], GL_TEXTURE_WRAP_S, wrap_s);
        glTexParameteri(tex->target[i], GL_TEXTURE_WRAP_T, wrap_t);
    }
}

// What data means depends on the mode: packed RGB rows for 0 and 3, an array of three plane
// pointers for 2. Mode 1 is not supported here and asserts.
void vcontext_write_texture(vcontext* /*me*/, vcontext_tex* tex, int32_t width, int32_t height,
                            const void* data) {
    TDU_ASSERT(tex->mode != 1);
    // RGB rows are packed: 5 pixels take 15 bytes, and the default alignment of 4 would make GL
    // read each row from a multiple of 4.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    if (tex->mode == 0 || tex->mode == 3) {
        vcontext_upload_plane(tex->name[0], GL_RGB8, GL_RGB, width, height, data);
    } else if (tex->mode == 2) {
        const uint8_t* const* planes = static_cast<const uint8_t* const*>(data);
        _upload_420(tex->name, width, height, planes[0], planes[1], planes[2]);
    }
}

// The names stay in tex after this, so it must not be drawn from or written to again.
void vcontext_delete_texture(vcontext* /*me*/, vcontext_tex* tex) {
    const int n = _tex_count(tex->mode);
    if (n > 0) glDeleteTextures(n, tex->name);
}

// GL validates a program against the state that is current at the time, so call it with the
// textures and samplers of the draw set up.
bool vcontext_validate_program(uint32_t program) {
    glValidateProgram(program);
    GLint len = 0;
    glGetProgramiv(program, GL_INFO_LOG_LENGTH, &len);
    // The length counts the closing zero, so 1 means an empty log.
    if (len > 1) {
        std::string log(static_cast<size_t>(len), '\0');
        glGetProgramInfoLog(program, len, nullptr, log.data());
        tdu_log(k_mod, TDU_LOG_WARNING, "Program validate log:\n  %s", log.c_str());
    }
    GLint ok = 0;
    glGetProgramiv(program, GL_VALIDATE_STATUS, &ok);
    return ok != 0;
}

// ---- GL checks and matrices ----------------------------------------------------------------

bool vcontext_gl_check(const char* file, int line) {
    // Reading the error also clears it. One call takes one error; others that GL has recorded stay
    // for the next check. True means there was one, and it has been logged.
    GLenum e = glGetError();
    if (e == GL_NO_ERROR) return false;
    const char* name = nullptr;
    switch (e) {
    case GL_INVALID_ENUM:
        name = "GL_INVALID_ENUM";
        break;
    case GL_INVALID_VALUE:
        name = "GL_INVALID_VALUE";
        break;
    case GL_INVALID_OPERATION:
        name = "GL_INVALID_OPERATION";
        break;
    case GL_OUT_OF_MEMORY:
        name = "GL_OUT_OF_MEMORY";
        break;
    default:
        break;
    }
    if (name != nullptr) {
        tdu_log(k_mod, TDU_LOG_ERROR, "OpenGL error in %s (%d): %s", file, line, name);
    } else {
        tdu_log(k_mod, TDU_LOG_ERROR, "OpenGL error in %s (%d): 0x%08x", file, line,
                static_cast<unsigned>(e));
    }
    return true;
}

void vcontext_fb_check(const char* file, int line) {
    GLenum st = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (st == GL_FRAMEBUFFER_COMPLETE) return;
    char other[32];
    // Points at the buffer from the start; the named cases redirect it, and the default case fills
    // the buffer.
    const char* text = other;
    switch (st) {
    case GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT:
        text = "incomplete frame buffer";
        break;
    case GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT:
        text = "missing attachment in frame buffer";
        break;
    case GL_FRAMEBUFFER_UNSUPPORTED:
        text = "unsupported frame buffer";
        break;
    default:
        snprintf(other, sizeof other, "frame buffer status %04x", static_cast<unsigned>(st));
        break;
    }
    tdu_log(k_mod, TDU_LOG_ERROR, "OpenGL error in %s (%d): %s", file, line, text);
}

// Adds a perspective to a column-major 4 x 4 matrix in place: clip w grows by -z / d, then z is
// scaled by s. With the identity and d = 2, a point at z = 1 gets w = 0.5 and appears twice as
// large. d must not be 0.
void vcontext_perspective(float* m, float d, float s) {
    for (int c = 0; c < 4; ++c) {
        // Uses z before the next line scales it; swapped, s would change the strength of the
        // perspective.
        m[4 * c + 3] += -1.0f / d * m[4 * c + 2];
        m[4 * c + 2] *= s;
    }
}

// ---- shader programs ------------------------------------------------------------------------

vcontext_shader* vcontext_load_shader(vcontext* ctx, vres_shader_def* def) {
    vcontext_mixer* me = vcontext_mixer_of(ctx);
    TDU_ASSERT(def != nullptr);
    // Held through the build, so two threads asking for the same definition get one program. The
    // lock comes before the GL scope, in the same order as in the destructor.
    tdu_cs_lock lock(me->_res_cs);
    int32_t hole = -1;
    for (int32_t i = 0; i < me->_res_lst->count; ++i) {
        c3_obj* o = c3_obj_list_get(me->_res_lst.get(), i);
        if (o == nullptr) {
            if (hole < 0) hole = i;
            continue;
        }
        // Equal definitions share one shader, so the pointer returned is borrowed from the list,
        // and callers neither release it nor delete its program.
        if (c3_is_class(o, &vcontext_shader_class) &&
            vres_shader_def_equals(static_cast<vcontext_shader*>(o)->def.get(), def)) {
            return static_cast<vcontext_shader*>(o);
        }
    }
    c3_ref<vcontext_shader> s = vcontext_shader_create();
    s->def = c3_ref<vres_shader_def>::retain(def);
    {
        gl_scope scope(me->_res_gl_context);
        s->program = vcontext_shader_build(def);
        // A failed build is stored as well, with program 0 and no uniforms. Later requests return
        // that entry without another try, so callers have to test program.
        if (s->program != 0) {
            const vres_shader_inputs* in = def->inputs;
            for (int32_t i = 0; i < in->uniform_cnt; ++i) {
                const size_t slot = static_cast<size_t>(in->uniform_lst[i].index);
                // Uniforms are found by their index in the definition, which need not come in
                // order. If index 5 comes first, the table grows to six entries and 0 to 4 hold
                // -1, a location that glUniform calls ignore.
                if (slot >= s->uniforms.size()) s->uniforms.resize(slot + 1, -1);
                s->uniforms[slot] = glGetUniformLocation(s->program, in->uniform_lst[i].name);
                VCONTEXT_GL_CHECK();
            }
        }
        // The program was built in the resource context and must be finished before another
        // context uses it.
        glFinish();
    }
    // Fills the first empty place found on the way, so the list does not grow while it has gaps.
    if (hole >= 0) {
        c3_obj_list_put(me->_res_lst.get(), hole, s.get());
    } else {
        c3_obj_list_add(me->_res_lst.get(), s.get());
    }
    return s.get();
}

// To be called before a draw that samples the planes themselves. Sets without a waiting picture
// need nothing, so callers need not tell them apart.
void vcontext_tex_planes_ready(const vcontext_tex* tex) {
    if (tex != nullptr && tex->picture != nullptr) vcontext_picture_planes_ready(tex->picture);
}

void vcontext_tex_rgba_ready(const vcontext_tex* tex, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    if (tex != nullptr && tex->picture != nullptr)
        vcontext_picture_rgba_ready(tex->picture, 0, x0, y0, x1, y1);
}

// Like vcontext_tex_rgba_ready, but for the version with its rows bottom up, whose texture name it
// returns. 0 means that the set has no waiting picture.
uint32_t vcontext_tex_rgba_bottom_up_ready(const vcontext_tex* tex, int32_t x0, int32_t y0, int32_t x1,
                                           int32_t y1) {
    if (tex == nullptr || tex->picture == nullptr) return 0;
    return vcontext_picture_rgba_ready(tex->picture, 1, x0, y0, x1, y1);
}

// Converts a rectangle straight into the caller's texture dst. False with dst untouched when the
// set has no waiting picture; the caller then has to draw it.
bool vcontext_tex_convert_into(const vcontext_tex* tex, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                               uint32_t dst, int32_t level, int32_t dst_x, int32_t dst_y, bool bottom_up) {
    if (tex == nullptr || tex->picture == nullptr) return false;
    return vcontext_picture_convert_into(tex->picture, x0, y0, x1, y1, dst, level, dst_x, dst_y, bottom_up);
}

// Makes the cheapest fitting program current and binds the set's textures for it. Sets with one
// RGB texture, converted or original, go through the copy shader; the others bind their planes
// through vcontext_shader_bind_tex. The caller sets the matrices on the shader returned.
vcontext_shader* vcontext_use_tex_program(vcontext* ctx, const vcontext_tex* tex) {
    vcontext_mixer* me = vcontext_mixer_of(ctx);
    const bool single = tex != nullptr && (tex->rgba_name != 0 || tex->mode == 0);
    vcontext_shader* s = single && me->copy_shader != nullptr ? me->copy_shader : me->tex_shader;
    glUseProgram(s->program);
    // Past this point tex is not null: the copy shader is chosen only for a set with an RGBA name
    // or of mode 0.
    if (s != me->copy_shader) {
        vcontext_shader_bind_tex(s, tex);
        return s;
    }
    glActiveTexture(GL_TEXTURE0);
    if (tex->rgba_name != 0) {
        // The draw may sample any texel.
        vcontext_tex_rgba_ready(tex, 0, 0, INT32_MAX, INT32_MAX);
        glBindTexture(GL_TEXTURE_2D, tex->rgba_name);
    } else {
        glBindTexture(tex->target[0], tex->name[0]);
    }
    glUniform1i(vcontext_shader_uniform(s, VRES_SHADER_U_TEX_SAMPLER), 0);
    return s;
}

namespace {

// Texel position of a window position (pixels from the viewport's origin)
// under a draw as vcontext_maps_texels_to_pixels takes it: t = L w + c;
// and the window position of an attribute pair: w = W a + wo (W[.][2] = wo).
struct _texel_map {
    double L[2][2], c[2], W[2][3];
};

// Composes attribute to position, the matrix and the viewport into W, inverts it, and puts the
// texture matrix behind it. Positions are taken at z = 0. False for a perspective, an empty
// viewport or texture, or a shape squeezed to a line.
bool _texel_map_of(const float* m, const float (&p)[6], const float* t, int32_t vp_w, int32_t vp_h,
                   int32_t tex_w, int32_t tex_h, _texel_map* out) {
    // No perspective: clip w is the constant m[15].
    if (m[3] != 0.0f || m[7] != 0.0f || m[15] == 0.0f || vp_w <= 0 || vp_h <= 0 || tex_w <= 0 || tex_h <= 0) {
        return false;
    }
    // Clip -1 to 1 covers the viewport. With the identity matrix, positions 2a - 1 and a viewport
    // 100 wide, the scale is 50, so W[0][0] is 100 and the offset -50 + 50 = 0: a from 0 to 1 runs
    // from pixel 0 to 100.
    const double sx = 0.5 * vp_w / m[15], sy = 0.5 * vp_h / m[15];
    const double px[3] = {p[0], p[2], p[4]}, py[3] = {p[1], p[3], p[5]};
    double(&W)[2][3] = out->W;
    for (int j = 0; j < 3; ++j) {
        W[0][j] = sx * (m[0] * px[j] + m[4] * py[j] + (j == 2 ? m[12] : 0.0));
        W[1][j] = sy * (m[1] * px[j] + m[5] * py[j] + (j == 2 ? m[13] : 0.0));
    }
    W[0][2] += 0.5 * vp_w;
    W[1][2] += 0.5 * vp_h;
    // Texel position of the same pair: x = T a + to (texels).
    const double T[2][3] = {{t[0] * static_cast<double>(tex_w), t[3] * static_cast<double>(tex_w),
                             t[6] * static_cast<double>(tex_w)},
                            {t[1] * static_cast<double>(tex_h), t[4] * static_cast<double>(tex_h),
                             t[7] * static_cast<double>(tex_h)}};
    const double det = W[0][0] * W[1][1] - W[0][1] * W[1][0];
    // Without an inverse, a window position does not lead back to one attribute pair. A result
    // that is not finite is refused here as well.
    if (!std::isfinite(det) || std::fabs(det) < 1e-12) return false;
    // L = T W^-1.
    const double inv[2][2] = {{W[1][1] / det, -W[0][1] / det}, {-W[1][0] / det, W[0][0] / det}};
    for (int r = 0; r < 2; ++r) {
        out->L[r][0] = T[r][0] * inv[0][0] + T[r][1] * inv[1][0];
        out->L[r][1] = T[r][0] * inv[0][1] + T[r][1] * inv[1][1];
        // The texel position at window position 0: the texture offset less what L makes of the
        // window offset.
        out->c[r] = T[r][2] - out->L[r][0] * W[0][2] - out->L[r][1] * W[1][2];
    }
    return true;
}

// Texels one to one on pixels, centre on centre: L a signed identity, c
// whole. Off by at most 1/64 texel anywhere in the viewport: far less than
// the 1/256 step that linear filtering weighs in.
bool _one_to_one(const _texel_map& t, int32_t vp_w, int32_t vp_h) {
    // An error in L adds up over the viewport, so it is divided by the longer side: at 1920 pixels
    // each entry may be off by about 0.000008, which makes 1/64 texel at the far edge.
    const double tol = 1.0 / 64.0 / std::max(vp_w, vp_h);
    const double near_c = 1.0 / 64.0;
    auto unit = [&](double v) { return std::fabs(std::fabs(v) - 1.0) < tol; };
    auto zero = [&](double v) { return std::fabs(v) < tol; };
    // Pixel centre k + 1/2 goes to +-(k + 1/2) + c: a texel centre when c is whole.
    auto whole = [&](double v) { return std::isfinite(v) && std::fabs(v - std::round(v)) < near_c; };
    return unit(t.L[0][0]) && zero(t.L[0][1]) && zero(t.L[1][0]) && unit(t.L[1][1]) && whole(t.c[0]) &&
           whole(t.c[1]);
}

// The pixels [*lo, *hi) whose centres lie between window positions a and b
// (in either order), clipped to [0, n); false when an edge lies within
// 1/256 pixel of a pixel centre.
bool _covered(double a, double b, int32_t n, int32_t* lo, int32_t* hi) {
    // Shifted by half a pixel, so that the centre of pixel k lies at k. Edges at 10 and 20 become
    // 9.5 and 19.5, rounded up 10 and 20: pixels 10 to 19 are covered.
    const double e0 = std::min(a, b) - 0.5, e1 = std::max(a, b) - 0.5;
    constexpr double k_near = 1.0 / 256.0;
    // An edge this close to a centre, such as 10.5, leaves it to rounding in the GPU whether the
    // pixel is drawn, so no exact answer is given.
    if (!std::isfinite(e0) || !std::isfinite(e1) || std::fabs(e0 - std::round(e0)) < k_near ||
        std::fabs(e1 - std::round(e1)) < k_near) {
        return false;
    }
    *lo = static_cast<int32_t>(std::clamp(std::ceil(e0), 0.0, static_cast<double>(n)));
    *hi = static_cast<int32_t>(std::clamp(std::ceil(e1), 0.0, static_cast<double>(n)));
    return true;
}

} // namespace

bool vcontext_maps_texels_to_pixels(const float* mvp, const float (&attr_to_pos)[6], const float* tex_matrix,
                                    int32_t vp_w, int32_t vp_h, int32_t tex_w, int32_t tex_h) {
    _texel_map t;
    return _texel_map_of(mvp, attr_to_pos, tex_matrix, vp_w, vp_h, tex_w, tex_h, &t) &&
           _one_to_one(t, vp_w, vp_h);
}

// Works out the copy that gives the same pixels as drawing the box: the target rectangle, the
// first source texel and the direction of the rows. False when the draw is not one to one, an edge
// is in doubt, the picture is mirrored left to right, or texels outside the texture would be
// needed; plan is then left alone.
bool vcontext_plan_texel_copy(const float* mvp, const float (&attr_to_pos)[6], const float* tex_matrix,
                              const float (&box)[4], int32_t vp_w, int32_t vp_h, int32_t tex_w, int32_t tex_h,
                              vcontext_copy_plan* plan) {
    _texel_map t;
    if (!_texel_map_of(mvp, attr_to_pos, tex_matrix, vp_w, vp_h, tex_w, tex_h, &t) ||
        !_one_to_one(t, vp_w, vp_h)) {
        return false;
    }
    // One to one: W is diagonal as well, so the box's corners give its window rectangle.
    const double(&W)[2][3] = t.W;
    vcontext_copy_plan p;
    if (!_covered(W[0][0] * box[0] + W[0][1] * box[1] + W[0][2],
                  W[0][0] * box[2] + W[0][1] * box[3] + W[0][2], vp_w, &p.x0, &p.x1) ||
        !_covered(W[1][0] * box[0] + W[1][1] * box[1] + W[1][2],
                  W[1][0] * box[2] + W[1][1] * box[3] + W[1][2], vp_h, &p.y0, &p.y1)) {
        return false;
    }
    if (t.L[0][0] < 0.0) return false; // turned left to right
    // _one_to_one has found both offsets within 1/64 of a whole number, so rounding only takes off
    // the arithmetic's error.
    const int32_t cx = static_cast<int32_t>(std::lround(t.c[0])),
                  cy = static_cast<int32_t>(std::lround(t.c[1]));
    // Pixel k gets texel k + c, or c - 1 - k where the rows run the other way.
    p.flip_y = t.L[1][1] < 0.0;
    // With flipped rows in a texture 180 high, cy is 180 when the whole height is shown: pixel row
    // 0 takes texel row 179, and row 179 takes row 0.
    p.src_x = p.x0 + cx;
    p.src_y = p.flip_y ? cy - 1 - p.y0 : p.y0 + cy;
    // An empty rectangle needs no texels and passes: the plan is valid and has nothing to copy.
    if (p.x0 < p.x1 && p.y0 < p.y1) {
        const int32_t last_x = p.src_x + (p.x1 - 1 - p.x0);
        const int32_t last_y = p.flip_y ? p.src_y - (p.y1 - 1 - p.y0) : p.src_y + (p.y1 - 1 - p.y0);
        // A draw would repeat the edge texels outside the texture, which a copy cannot do. Flipped
        // rows run downwards, so the smaller and the larger of the two ends are tested.
        if (p.src_x < 0 || last_x >= tex_w || std::min(p.src_y, last_y) < 0 ||
            std::max(p.src_y, last_y) >= tex_h) {
            return false;
        }
    }
    *plan = p;
    return true;
}

// A sampler bound to unit 0 overrides the filter and wrap settings of the texture there. It stays
// bound in the current context for later draws until this is called with false, so calls belong in
// pairs around a draw.
void vcontext_sample_texels_exactly(vcontext* ctx, bool exact) {
    vcontext_mixer* me = vcontext_mixer_of(ctx);
    glBindSampler(0, exact ? me->_nearest_sampler : 0);
}
