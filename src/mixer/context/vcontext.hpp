// The mixer's GL context: the platform GL context in which the mixer's shared
// GL objects live, twelve input channels into which producers hand frames,
// the cache of GL resources (shader programs) that filters share, the four
// default programs and the black frame.
//
// Channels 0 to 10 take frames; channel 11 is the dummy channel, where a
// vinput whose input_index is -1 connects and only ever sees the black frame.
// Each channel has two texture sets and two parameter slots: a frame is
// uploaded into the set that no vinput reads, then the dispatch switches the
// connected vinputs over to it under the channel's lock.
//
// GL work runs in contexts of the context's own: each channel uploads in its
// own GL context, resources are built in the resource context. A context is
// current on one thread at a time, so every entry point that makes one
// current puts back whatever the calling thread had current before.
#pragma once

#include "foundation/c3_obj.hpp"
#include "foundation/c3_obj_list.hpp"
#include "foundation/dispatch.hpp"
#include "foundation/tdu_thread.hpp"
#include "media/mflow/mflow_vcontext.hpp"
#include "mixer/context/vcontext_image.hpp"
#include "mixer/context/vcontext_picture.hpp"
#include "mixer/context/vgl_context.hpp"

#include <cstdint>
#include <vector>

extern const c3_class vcontext_class;

// Buffer types of a raw frame.
inline constexpr int32_t VCONTEXT_BUFFER_RGB = 1;
inline constexpr int32_t VCONTEXT_BUFFER_YUV420P = 4;
inline constexpr int32_t VCONTEXT_BUFFER_YUV422 = 5;

inline constexpr int32_t VCONTEXT_INPUT_COUNT = 12;
inline constexpr int32_t VCONTEXT_DUMMY_INPUT = 11;
// Bytes of one picture buffer of a channel's texture set.
inline constexpr int32_t VCONTEXT_PICTURE_BUFFER_SIZE = 2 * 1024 * 1024;

// A texture set. mode 0: one RGB or RGBA texture; 1: two textures; 2: three
// planes Y, Cb, Cr; 3: one texture of packed YCbCr 4:2:2. flags bit 0: the
// YCbCr samples are video range. rgba_name: a 2D RGBA texture holding the
// same picture converted (0: none), which the texture program samples in
// place of the planes (vcontext_use_tex_program). picture: where the set's
// pixels wait until a draw needs them (null: the textures hold them);
// whoever samples the planes or the RGBA copy directly makes them ready
// first (vcontext_tex_planes_ready, vcontext_tex_rgba_ready).
struct vcontext_tex {
    int32_t mode = 0;
    int32_t flags = 0;
    uint32_t target[3] = {0, 0, 0};
    uint32_t name[3] = {0, 0, 0};
    uint32_t rgba_name = 0;
    vcontext_picture* picture = nullptr;
};

// The picture size of a channel.
struct vcontext_frame_params {
    int32_t height = 0;
    int32_t width = 0;
    float pixel_aspect_ratio = 0.0f;
};

// Column-major matrices.
struct _TDU_GL_M3 {
    float m[9];
};
struct _TDU_GL_M4 {
    float m[16];
};

// A callable pair (the output's lock and unlock, as a vinput carries them).
struct vmixer_runnable {
    void (*fct)(void* ctx) = nullptr;
    void* ctx = nullptr;
};

struct vcontext_shader;
struct pixel_buffer;
struct vres_shader_def;

// What an input channel sees of a source filter registered with it (vsource
// derives from this): the channel points input_tex, input_tex_matrix and
// input_frame_params at its current frame under the output's lock, taken
// through lock_proxy and unlock_proxy, and calls frame_arrived after each
// frame. input_owner, the filter object, is retained while registered.
struct vcontext_input_client {
    vcontext_tex* input_tex = nullptr;
    const _TDU_GL_M3* input_tex_matrix = nullptr;
    vcontext_frame_params* input_frame_params = nullptr;
    // Set by the context when the channel's frame parameters changed.
    bool new_input_frame_params = false;
    vmixer_runnable lock_proxy;
    vmixer_runnable unlock_proxy;
    // Context channel 0 to 10, or -1 (the context's dummy channel).
    int32_t input_index = 0;
    c3_obj* input_owner = nullptr;
    // A frame arrived on the channel (`time` in ms; `changed` when its frame
    // parameters changed); called under the output's lock.
    void (*frame_arrived)(vcontext_input_client* self, int32_t time, bool changed) = nullptr;
};

struct _vcontext_vinput_node {
    vcontext_input_client* vin = nullptr; // its owner retained while connected
    int32_t connected = 0;
    vmixer_runnable lock_proxy;
    vmixer_runnable unlock_proxy;
    _vcontext_vinput_node* next = nullptr;
};

// A platform frame held for a parameter slot while GL may still read it.
struct _vcontext_cm_data {
    c3_obj* frame = nullptr;
    bool in_use = false;
};

// One input channel.
struct _vcontext_provider {
    int32_t index = 0;
    vcontext_frame_info _frame_info;
    vgl_context _gl_context = nullptr;
    uint8_t* _buffers[2] = {nullptr, nullptr};
    // Guards the list and the three dispatch fields below it.
    _vcontext_vinput_node* _vinputs = nullptr;
    tdu_cs* _lock = nullptr;
    _vcontext_vinput_node* _dispatch_next = nullptr;
    vcontext_input_client* _dispatch_current = nullptr;
    vcontext_input_client* _release_after_dispatch = nullptr;
    // All three texture names of each set (names need not be consecutive).
    uint32_t _tex_names[2][3] = {{0, 0, 0}, {0, 0, 0}};
    int32_t _frame_time = 0;
    int32_t _tex_idx_next = 1;
    int32_t _tex_idx = 0;
    vcontext_tex _tex[2];
    int32_t _param_idx_next = 1;
    int32_t _param_idx = 0;
    vcontext_frame_params _params[2];
    _TDU_GL_M3 _tex_matrix[2] = {};
    _vcontext_cm_data _cm_data[2];
    // Each set's RGBA copies of a 4:2:0 picture (`rgba_name` and the one
    // bottom row first, vcontext_picture), and the pixels of a YCbCr picture
    // until a draw needs them (`picture`).
    uint32_t _rgba_names[2][2] = {{0, 0}, {0, 0}};
    vcontext_picture _pictures[2];
};

// The mixer's context; producers below the mixer see it as the plain
// `vcontext` of the frame hand-over, whose slots it fills.
struct vcontext_mixer : vcontext {
    int32_t (*connect)(vcontext* me, vcontext_input_client* v) = nullptr;
    int32_t (*disconnect)(vcontext* me, vcontext_input_client* v) = nullptr;
    vgl_context_factory* gl_context_factory = nullptr;
    vgl_context native_context = nullptr;
    vcontext_shader* tex_shader = nullptr;
    vcontext_shader* color_shader = nullptr;
    vcontext_shader* tex_color_shader = nullptr;
    vcontext_shader* image_shader = nullptr;
    // "fb_copy": paints single RGBA textures for the texture program's users.
    vcontext_shader* copy_shader = nullptr;
    // A sampler object without filtering (vcontext_sample_texels_exactly).
    uint32_t _nearest_sampler = 0;
    bool _realtime = true;
    int32_t _time = 0;
    vcontext_tex _black_frame_tex;
    vcontext_frame_params _black_frame_params;
    uint8_t* _black_frame_buf = nullptr;
    c3_obj* (*_url_hook)(void* ctx, c3_obj* url) = nullptr;
    void* _url_hook_ctx = nullptr;
    _vcontext_provider inputs[VCONTEXT_INPUT_COUNT];
    // Guards _res_lst and every use of _res_gl_context.
    tdu_cs* _res_cs = nullptr;
    c3_ref<c3_obj_list> _res_lst;
    c3_ref<dispatch_queue> _res_queue;
    vgl_context _res_gl_context = nullptr;
    // What the decoded pictures and rendered texts of the cache hold together.
    vcontext_image_budget _image_budget;
    bool _has_ycbcr_422 = false;
    bool _has_rgb_422 = false;
    // The picture memory: 24 buffers of VCONTEXT_PICTURE_BUFFER_SIZE.
    uint8_t* _picture_mem = nullptr;

    vcontext_mixer();
    ~vcontext_mixer() override;
};

// The mixer's own fields of a context made by vcontext_create.
vcontext_mixer* vcontext_mixer_of(vcontext* me);

// ---- lifecycle and channels ----------------------------------------------------
// A new context: GL contexts, channels, black frame, default programs. Needs
// the GL platform; a failure there or of an allocation is fatal.
c3_ref<vcontext> vcontext_create();

// The connect and disconnect slots (0 or -1030): a source filter (a vinput,
// or a generator on the dummy channel) registers on its input_index.
int32_t vcontext_connect(vcontext* me, vcontext_input_client* v);
int32_t vcontext_disconnect(vcontext* me, vcontext_input_client* v);

bool vcontext_input_is_connected(vcontext* me, int32_t index);
void vcontext_get_frame_params(vcontext* me, int32_t index, vcontext_frame_params* out);
// The picture buffer the next upload of channel 0 to 10 writes; NULL (and
// -1030) for any other channel.
uint8_t* vcontext_get_frame_buffer(vcontext* me, int32_t index);
void vcontext_set_time(vcontext* me, int32_t ms);
void vcontext_set_url_hook(vcontext* me, void* ctx, c3_obj* (*hook)(void* ctx, c3_obj* url));

// ---- frames ----------------------------------------------------------------------
// One raw frame for channel 0 to 10 (what the provide_frame slot runs):
// type 1 packed RGB in plane0; type 4 Y, Cb, Cr planes; type 5 packed 4:2:2
// (Cb Y0 Cr Y1) in plane0. NULL info: the channel's previous description.
// Returns 0 or -1030 for a bad channel.
int32_t vcontext_provide_raw_frame(vcontext* me, int32_t channel, const vcontext_frame_info* info,
                                   const uint8_t* plane0, const uint8_t* plane1, const uint8_t* plane2);
// One pixel buffer for channel 0 to 10 with the rotation that makes it
// upright and its display size (pixel aspect ratio applied; not above 0:
// square pixels): '420v' and '420f' go up as two textures (Y, CbCr; video or
// full range), 'y420' as three planes, '2vuy' as a packed 4:2:2 raw frame,
// 'BGRA' as one texture. Rows may be longer than the picture. The pixels are
// copied at the upload, so the buffer is not kept. The frame parameters and
// texture matrix follow from the buffer's size, the display size and the
// rotation; a new parameter slot is written only when they change. Returns
// 0, or -1030 for a bad channel, a missing buffer, a pixel format it cannot
// take or rows that are not whole pixels (the channel is then unchanged).
// The mixer's provide_cm_frame slot runs it with a sample buffer's image and
// presentation size.
int32_t vcontext_provide_cv_frame(vcontext* me, int32_t channel, int32_t rotation, pixel_buffer* frame,
                                  float width, float height);
// Shows the black frame on channel 0 to 10; -1030 for any other channel.
int32_t vcontext_provide_black_frame(vcontext* me, int32_t channel);
int32_t vcontext_clear_input(vcontext* me, int32_t channel);
// The 320 x 180 test picture on channel `index`.
int32_t vcontext_provide_test_frame(vcontext* me, int32_t index);
// Draws the test overlay with the colour program in the current context
// (framebuffer and viewport set by the caller).
void vcontext_draw_test_overlay(vcontext* me, const float* mvp_matrix, float half_width);

// The texture matrix and frame parameters of a raw frame description.
void vcontext_frame_tex_matrix(const vcontext_frame_info* info, _TDU_GL_M3* out);
vcontext_frame_params vcontext_frame_params_of(const vcontext_frame_info* info);

// ---- textures (in the current context) -------------------------------------------
void vcontext_init_texture(vcontext* me, vcontext_tex* tex, int32_t mode);
void vcontext_set_texture_params(vcontext* me, vcontext_tex* tex, int32_t min_filter, int32_t mag_filter,
                                 int32_t wrap_s, int32_t wrap_t);
// mode 0 or 3: RGB bytes; mode 2: `data` is three plane pointers, chroma
// planes (width + 1) / 2 x (height + 1) / 2.
void vcontext_write_texture(vcontext* me, vcontext_tex* tex, int32_t width, int32_t height, const void* data);
void vcontext_delete_texture(vcontext* me, vcontext_tex* tex);
bool vcontext_validate_program(uint32_t program);

// ---- GL checks and matrices -------------------------------------------------------
// Reads glGetError; an error logs "OpenGL error in FILE (LINE): NAME". True
// when there was one.
bool vcontext_gl_check(const char* file, int line);
// Logs an incomplete framebuffer.
void vcontext_fb_check(const char* file, int line);
#define VCONTEXT_GL_CHECK() vcontext_gl_check(__FILE__, __LINE__)
#define VCONTEXT_FB_CHECK() vcontext_fb_check(__FILE__, __LINE__)
// In every column of the 4 x 4 column-major m: row 4 += -1/d * row 3, then
// row 3 *= s.
void vcontext_perspective(float* m, float d, float s);

// ---- shader programs ----------------------------------------------------------------
// The cached program of `def`, built on first use in the resource context.
vcontext_shader* vcontext_load_shader(vcontext* me, vres_shader_def* def);

// Makes current the program that paints `tex` for the texture program's
// users and binds the picture: "fb_copy" on the single RGBA texture of a
// mode 0 set or of a set's RGBA copy (one sample a pixel, no conversion),
// else "tex" with the planes (vcontext_shader_bind_tex). Both take
// u_mvp_matrix and u_tex_matrix at the same slots, which the caller sets.
vcontext_shader* vcontext_use_tex_program(vcontext* me, const vcontext_tex* tex);

// In the current context, before a draw samples them: the set's planes are
// in their textures; its RGBA copy holds the picture over texels [x0, x1) x
// [y0, y1) (the texture's rows as the picture's; an empty rectangle only
// gives the copy its storage). Nothing to do for a set without a waiting
// picture. Unit bindings and unpack state are left as they were.
void vcontext_tex_planes_ready(const vcontext_tex* tex);
void vcontext_tex_rgba_ready(const vcontext_tex* tex, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
// The same texels of a waiting picture in a second RGBA copy that holds its
// rows bottom first (picture row r in texture row height - 1 - r), for a
// copy onto a framebuffer in one piece; 0 for a set without one.
uint32_t vcontext_tex_rgba_bottom_up_ready(const vcontext_tex* tex, int32_t x0, int32_t y0, int32_t x1,
                                           int32_t y1);
// A waiting picture's texels converted straight into an RGBA8 texture
// (vcontext_picture_convert_into); false for a set without one.
bool vcontext_tex_convert_into(const vcontext_tex* tex, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                               uint32_t dst, int32_t level, int32_t dst_x, int32_t dst_y, bool bottom_up);

// Whether a draw puts every texel of a texture tex_w x tex_h on exactly one
// pixel of a viewport vp_w x vp_h, texel centres on pixel centres: the
// texture neither scaled nor turned, moved only by whole texels, the
// flips allowed. The draw's vertices carry one attribute pair `a` that is
// both the position, through the column-major 2 x 3 `attr_to_pos`, in the
// space of the column-major 4 x 4 `mvp`, and the texture coordinate,
// through the 3 x 3 `tex_matrix` (as the texture program takes them).
// There linear filtering gives each texel as it is, and nearest sampling
// gives the same picture at half the cost on a software GL.
bool vcontext_maps_texels_to_pixels(const float* mvp, const float (&attr_to_pos)[6], const float* tex_matrix,
                                    int32_t vp_w, int32_t vp_h, int32_t tex_w, int32_t tex_h);
// Where such a draw covers the attribute box `box` (x0, y0, x1, y1: an
// axis-aligned rectangle of attribute pairs, drawn as two triangles), the
// pixels it sets and the texels they get, for a copy in place of the draw:
// the pixels [x0, x1) x [y0, y1) of the viewport (relative to its origin,
// clipped to it), pixel (x0, y0) getting texel (src_x, src_y) and the
// texel rows running the other way than the pixel rows when `flip_y`.
// False where the draw does not put texels one to one (as
// vcontext_maps_texels_to_pixels says), where it would sample outside the
// texture (the edge texels stretched), turns it left to right, or where a
// box edge lies so near a pixel centre that whether the draw sets that
// pixel rests on rounding.
struct vcontext_copy_plan {
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    int32_t src_x = 0, src_y = 0;
    bool flip_y = false;
};
bool vcontext_plan_texel_copy(const float* mvp, const float (&attr_to_pos)[6], const float* tex_matrix,
                              const float (&box)[4], int32_t vp_w, int32_t vp_h, int32_t tex_w, int32_t tex_h,
                              vcontext_copy_plan* plan);
// Texture unit 0 samples its texels without filtering (nearest) when
// `exact`, else as its texture says (linear for every texture of the mixer).
// Whoever sets `exact` clears it after the draw.
void vcontext_sample_texels_exactly(vcontext* me, bool exact);
