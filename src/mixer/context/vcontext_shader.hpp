// Shader programs: definitions (a name and a static table of attribute
// locations and uniform slots), the five built-in ones, the cached program
// of a context, and binding a frame's textures and colour conversion.
//
// The GLSL sources are built into the program ("NAME.vsh", "NAME.fsh") and
// compiled behind the header "#version 150 core\n#define TDU_OSX\n".
#pragma once

#include "foundation/c3_obj.hpp"
#include "mixer/context/vcontext.hpp"

#include <cstdint>
#include <vector>

extern const c3_class vres_shader_def_class;
extern const c3_class vcontext_shader_class;

// Uniform slots shared by all programs.
inline constexpr int32_t VRES_SHADER_U_TEX_SAMPLER = 0;
inline constexpr int32_t VRES_SHADER_U_TEX_SAMPLER_AUX1 = 1;
inline constexpr int32_t VRES_SHADER_U_TEX_SAMPLER_AUX2 = 2;
inline constexpr int32_t VRES_SHADER_U_TEX_MODE = 3;
inline constexpr int32_t VRES_SHADER_U_TEX_MATRIX = 4;
inline constexpr int32_t VRES_SHADER_U_YUV2RGB_MATRIX = 5;
inline constexpr int32_t VRES_SHADER_U_TEX_MODULATION = 6; // "u_tex_alpha" in "image"
inline constexpr int32_t VRES_SHADER_U_MVP_MATRIX = 7;
inline constexpr int32_t VRES_SHADER_U_COLOR = 8;
inline constexpr int32_t VRES_SHADER_U_MODE = 9;
inline constexpr int32_t VRES_SHADER_U_ALPHA_MODE = 10;
// Attribute locations.
inline constexpr int32_t VRES_SHADER_A_VERTEX = 0;
inline constexpr int32_t VRES_SHADER_A_COLOR = 1;
inline constexpr int32_t VRES_SHADER_A_TEX_COORD = 2;
inline constexpr int32_t VRES_SHADER_A_TEX_MODULATION = 4;

struct vres_shader_input {
    int32_t index;
    const char* name;
};

struct vres_shader_inputs {
    const vres_shader_input* attrbute_lst;
    int32_t attrbute_cnt;
    const vres_shader_input* uniform_lst;
    int32_t uniform_cnt;
};

struct vres_shader_def : c3_obj {
    char* name = nullptr; // private copy, or NULL
    const vres_shader_inputs* inputs = nullptr;

    vres_shader_def() { clazz = &vres_shader_def_class; }
    ~vres_shader_def() override;
};

c3_ref<vres_shader_def> vres_shader_def_create(const char* name, const vres_shader_inputs* table);
// Same table, and equal names (two absent names are equal).
bool vres_shader_def_equals(const vres_shader_def* a, const vres_shader_def* b);

// The process-wide built-in definitions.
vres_shader_def* vres_shader_def_tex();
vres_shader_def* vres_shader_def_color();
vres_shader_def* vres_shader_def_tex_color();
vres_shader_def* vres_shader_def_fb_copy();
vres_shader_def* vres_shader_def_image();

// A built program of a context.
struct vcontext_shader : c3_obj {
    c3_ref<vres_shader_def> def;
    uint32_t program = 0; // 0 when the build failed
    // Uniform locations by slot; -1 for a slot the table does not name.
    std::vector<int32_t> uniforms;

    vcontext_shader() { clazz = &vcontext_shader_class; }
};

c3_ref<vcontext_shader> vcontext_shader_create();
// The location of a uniform slot, -1 when the program has none there.
int32_t vcontext_shader_uniform(const vcontext_shader* shader, int32_t slot);
// Sets u_tex_mode, the colour matrix (YCbCr modes) and the samplers, and
// binds the set's textures to units 0 to 2 (unit 0 active afterwards). The
// program must be in use. NULL: nothing.
void vcontext_shader_bind_tex(vcontext_shader* shader, const vcontext_tex* tex);
// The BT.709 matrices applied to (Y, Cb, Cr, 1), 4 x 4 column-major.
const float* vcontext_yuv2rgb_matrix(bool video_range);

// The built-in source text of NAME.EXT ("vsh" or "fsh"), or NULL.
const char* vcontext_shader_source(const char* name, const char* ext);
// The header every source is compiled behind.
extern const char* const VCONTEXT_SHADER_HEADER;

// Builds the program of `def` in the current context (0 on failure, with
// the compile or link log). A definition whose sources are not built in is
// fatal.
uint32_t vcontext_shader_build(const vres_shader_def* def);
