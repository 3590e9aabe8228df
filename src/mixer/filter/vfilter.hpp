// The base of every node of the mixer's filter graph. A filter holds other
// filters in numbered input channels, knows the filters that hold it (up to
// 16 outputs), carries typed property objects, runs the level machine that
// drives transitions, owns a small helper geometry (a frame quad and a
// border ring) and can render itself into a texture buffer that another
// filter samples.
//
// A filter paints its frame as the rectangle x in [-A, A], y in [-1, 1],
// where A is the output's frame_aspect_ratio; the matrix given to paint maps
// that rectangle to the destination.
//
// Not synchronised by itself: graph changes, property changes and painting
// run under the output's lock; GL work runs with the output's painting
// context current (deactivate makes it current itself: the vertex arrays and
// framebuffers painting made exist only in that context).
#pragma once

#include "foundation/c3_obj.hpp"
#include "mixer/context/vcontext.hpp"
#include "mixer/maker/vprop.hpp"

#include <cstdint>

extern const c3_class vfilter_class;

struct voutput;
struct vfilter;

inline constexpr int32_t VFILTER_INTERFACE_VERSION = 0x10001;
inline constexpr int32_t VFILTER_MAX_OUTPUTS = 16;

// One property object: its definition, whether vfilter_set_prop changed it
// since the subclass last consumed it, and its value cell.
struct vfilter_prop {
    const vprop_def* def = nullptr;
    bool modified = false;
    bool reserved1 = false;
    bool reserved2 = false;
    vprop_value value = {.i64 = 0};
};

struct vfilter_output {
    vfilter* output = nullptr; // retained
    int32_t channel = 0;       // the channel of `output` that holds this filter
};

struct vfilter : c3_obj {
    int32_t interface_version = VFILTER_INTERFACE_VERSION;
    void (*lock)(vfilter* self) = nullptr;
    void (*unlock)(vfilter* self) = nullptr;
    void (*put_input)(vfilter* self, int32_t channel, vfilter* filter) = nullptr;
    void (*remove_input)(vfilter* self, int32_t channel) = nullptr;
    void (*add_output)(vfilter* self, vfilter* output, int32_t channel) = nullptr;
    void (*remove_output)(vfilter* self, vfilter* output, int32_t channel) = nullptr;
    void (*handle_frame)(vfilter* self, int32_t a, int32_t frame_time, bool changed) = nullptr;
    bool (*prepare_frame)(vfilter* self) = nullptr;
    void (*activate)(vfilter* self) = nullptr;
    void (*deactivate)(vfilter* self) = nullptr;
    void (*detach)(vfilter* self, int32_t channel) = nullptr;
    void (*set_highlighted_channel)(vfilter* self, int32_t channel) = nullptr;
    void (*free_gl_rscs)(vfilter* self) = nullptr;

    // ---- level machine
    vfilter_prop _duration; // seconds
    float _level = 0.0f;
    int32_t _start_timestamp = 0;
    bool _start_flag = false;
    bool _is_running = false;
    bool _direction = true;
    bool _start_direction = false;
    void (*_update_level)(vfilter* self, int32_t timestamp) = nullptr;
    void (*start)(vfilter* self) = nullptr;
    void (*stop)(vfilter* self) = nullptr;
    void (*set_level)(vfilter* self, float level) = nullptr;
    void (*set_duration)(vfilter* self, float seconds) = nullptr;
    void (*set_direction)(vfilter* self, bool forward) = nullptr;
    void (*set_autodetach)(vfilter* self, bool on) = nullptr;
    bool _auto_detach = false;
    bool _is_detached = false;
    void (*move_in)(vfilter* self) = nullptr;
    void (*move_out)(vfilter* self) = nullptr;
    void (*set_inside_channel)(vfilter* self, int32_t channel) = nullptr;
    void (*set_outside_channel)(vfilter* self, int32_t channel) = nullptr;
    void (*set_inside_channels)(vfilter* self, const int32_t* list, int32_t count) = nullptr;
    void (*set_outside_channels)(vfilter* self, const int32_t* list, int32_t count) = nullptr;
    int32_t _outside_channel = 0;
    int32_t _inside_channel = 0;

    // ---- properties (in ascending prop_id order)
    int32_t _prop_cnt = 0;
    vfilter_prop** _prop_lst = nullptr;
    const vprop_def* const* _prop_def_lst = nullptr;

    // ---- painting
    bool (*update_frame)(vfilter* self, bool first) = nullptr;
    void (*paint)(vfilter* self, const _TDU_GL_M4* matrix) = nullptr;
    void (*get_texture)(vfilter* self, vcontext_tex** tex, const _TDU_GL_M3** tex_matrix) = nullptr;
    // Optional, asked by the output after prepare_frame: true when this
    // frame's paint (with the output's full-frame matrix) begins by setting
    // every pixel of the frame without blending, so that the output's clear
    // would not show. A filter that says so and then cannot draw that layer
    // clears the frame itself before anything else (voutput_clear_owed).
    bool (*covers_frame)(vfilter* self) = nullptr;
    vcontext_frame_params* frame_params = nullptr;
    vcontext_frame_params* natural_frame_params = nullptr;
    int32_t new_input_mask = 0;
    int32_t new_input_frame_params_mask = 0;
    bool _first_update_after_activation = false;
    float zoom = 1.0f;
    void (*gui_to_model_2d)(vfilter* self, int32_t x, int32_t y, float* out_x, float* out_y) = nullptr;
    void (*model_to_gui_2d)(vfilter* self, float x, float y, int32_t* out_x, int32_t* out_y) = nullptr;
    int32_t* reframing_mode = nullptr;
    int32_t* outer_fill_mode = nullptr;
    int32_t* outer_fill_color = nullptr;

    // ---- graph
    voutput* vout = nullptr; // retained unless it is this filter
    vfilter** inputs = nullptr;
    int32_t input_count_max = 0;
    vfilter_output outputs[VFILTER_MAX_OUTPUTS];
    int32_t input_count = 0;
    int32_t output_count = 0;
    int32_t highlighted_channel = -1;
    int32_t input_mask = 0;
    int32_t _replacement_channel = -1;

    // ---- helper geometry
    uint32_t _helper_vbo = 0;
    uint32_t _helper_vao_frame = 0;
    uint32_t _helper_vao_border = 0;
    float _helper_w = 0.0f;
    float _helper_h = 1.0f;
    float _helper_bw = 0.0f;
    float _helper_bh = 0.0f;
    bool _helper_ok = false;

    // ---- texture buffer
    uint32_t _texbuf_fb = 0;
    uint32_t _texbuf_fb_res = 0;
    uint32_t _texbuf_color_res = 0;
    uint32_t _texbuf_depth = 0;
    bool _texbuf_static = false;
    bool _texbuf_force_repaint = false;
    bool _texbuf_invalidated = false;
    _TDU_GL_M3 _texbuf_matrix = {};
    vcontext_tex _texbuf_tex;

    vfilter() { clazz = &vfilter_class; }
    ~vfilter() override;
    // Frees the property values through their definitions, then the object.
    void dealloc() override;
};

// Initialises the base in place; a subclass calls it first, then sets its
// inputs, frame parameters, properties and operations. `vout` is retained
// unless it is `self` (the output itself).
void vfilter_init(vfilter* self, voutput* vout);

// Copies `value` into property `index` and marks it modified. An index
// outside [0, _prop_cnt) is a programming error.
void vfilter_set_prop(vfilter* self, int32_t index, const vprop_value* value);
int32_t vfilter_get_prop_count(vfilter* self);
// NULL outside [0, _prop_cnt).
const vprop_def* vfilter_get_prop_def(vfilter* self, int32_t index);
float vfilter_get_duration(vfilter* self);

// Paints input `channel`, then, for a finished transition with auto-detach,
// arranges that after the frame the input takes this filter's place in the
// graph.
void vfilter_paint_input(vfilter* self, int32_t channel, const _TDU_GL_M4* matrix);
// Draw the helper geometry with the bound program (a_vertex at attribute 0,
// a_tex_coord at attribute 2).
void vfilter_draw_frame(vfilter* self, bool with_tex_coords);
void vfilter_draw_border(vfilter* self, bool with_tex_coords);
// The level of element `index` of `count` that start one after another, each
// overlapping the previous one by `overlap` (0: all at once, 1: in turn).
float vfilter_get_stagger_level(vfilter* self, int32_t index, int32_t count, float overlap);

// Column-major products a x b, and m followed by a translation.
_TDU_GL_M4 vfilter_m4_mul(const _TDU_GL_M4& a, const _TDU_GL_M4& b);
_TDU_GL_M3 vfilter_m3_mul(const _TDU_GL_M3& a, const _TDU_GL_M3& b);
_TDU_GL_M4 vfilter_m4_translated(const _TDU_GL_M4& m, float x, float y, float z);
// Puts the context's texture program in use with these matrices and binds
// the texture set.
void vfilter_use_tex_program(vfilter* self, const _TDU_GL_M4* mvp, const _TDU_GL_M3* tex_matrix,
                             const vcontext_tex* tex);
// The map from vfilter_draw_frame's attribute pairs (0 to 1 on both axes)
// to the frame quad's positions, column-major 2 x 3.
void vfilter_frame_quad_map(const vfilter* self, float (&attr_to_pos)[6]);
// Before drawing `tex` with the program that vfilter_use_tex_program (or
// vcontext_use_tex_program) put in use: where that program samples one
// texture and the draw puts its texels one to one on the pixels of the
// output's current framebuffer binding (vcontext_maps_texels_to_pixels),
// unit 0 samples without filtering, the same picture for less work.
// Returns true then; the caller draws and calls
// vcontext_sample_texels_exactly(context, false).
bool vfilter_sample_texels(vfilter* self, const _TDU_GL_M4* mvp, const _TDU_GL_M3* tex_matrix,
                           const vcontext_tex* tex, const float (&attr_to_pos)[6]);
// In place of drawing `tex` opaquely (no blending) over the attribute box
// `box` (x0, y0, x1, y1, an axis-aligned rectangle drawn as two
// triangles; attribute pairs to positions by `attr_to_pos`, to texture
// coordinates by `tex_matrix`): where the texture is a picture's RGBA copy
// and the draw would put its texels one to one on the pixels of the
// output's current framebuffer binding, a single-sampled RGBA8 buffer,
// copies those texels there (scissor box and viewport as the draw has
// them), which a software GL does without shading a pixel. Returns true
// then, and the caller skips the draw; false changes nothing but the
// texture bound on unit 0.
bool vfilter_copy_texels(vfilter* self, const _TDU_GL_M4* mvp, const _TDU_GL_M3* tex_matrix,
                         const vcontext_tex* tex, const float (&attr_to_pos)[6], const float (&box)[4]);
// The base get_texture: paints the filter into its texture buffer (again
// unless the buffer is static and was painted) and hands that out.
void vfilter_texbuf_get_texture(vfilter* self, vcontext_tex** tex, const _TDU_GL_M3** tex_matrix);

void _texbuf_release(vfilter* self);
void _post_painting_detach(void* self);
