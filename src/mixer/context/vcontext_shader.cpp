/*
 * Supplies the built-in shader definitions, builds GL programs from definitions, and loads a
 * frame's textures and colour conversion into a program. A definition pairs a name with a static
 * table: vcontext_shader_build finds both stage sources by the name and fixes attribute locations
 * from the table before it links. It returns only the program, while vcontext_shader_bind_tex
 * reaches uniforms through the slot list of a vcontext_shader, which starts out as -1 throughout.
 * Definitions and matrices are made on first use under a tdu_once, and a runtime service drops the
 * definitions at stop.
 */
#include "mixer/context/vcontext_shader.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"
#include "foundation/tdu_runtime.hpp"
#include "foundation/tdu_thread.hpp"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <cstdlib>
#include <cstring>
#include <string>

const c3_class vres_shader_def_class{"vres_shader_def", &c3_obj_class};
const c3_class vcontext_shader_class{"vcontext_shader", &c3_obj_class};

// GLSL wants #version ahead of all other code, so the sources that follow this header must not
// carry a #version line of their own.
const char* const VCONTEXT_SHADER_HEADER = "#version 150 core\n#define TDU_OSX\n";

namespace {

// In an attribute table the index is a GL attribute location, in a uniform table it is a slot
// shared by all programs. The counts in the vres_shader_inputs below are written by hand and must
// follow any change to the arrays.
const vres_shader_input k_tex_attrs[] = {{0, "a_vertex"}, {2, "a_tex_coord"}};
const vres_shader_input k_tex_unis[] = {
    {7, "u_mvp_matrix"},       {4, "u_tex_matrix"}, {0, "u_tex_sampler"},   {1, "u_tex_sampler_aux1"},
    {2, "u_tex_sampler_aux2"}, {3, "u_tex_mode"},   {5, "u_yuv2rgb_matrix"}};
const vres_shader_inputs k_tex = {k_tex_attrs, 2, k_tex_unis, 7};

const vres_shader_input k_color_attrs[] = {{0, "a_vertex"}, {1, "a_color"}};
const vres_shader_input k_color_unis[] = {{7, "u_mvp_matrix"}, {8, "u_color"}, {9, "u_mode"}};
const vres_shader_inputs k_color = {k_color_attrs, 2, k_color_unis, 3};

const vres_shader_input k_tex_color_attrs[] = {{0, "a_vertex"}, {2, "a_tex_coord"}, {4, "a_tex_modulation"}};
const vres_shader_input k_tex_color_unis[] = {
    {7, "u_mvp_matrix"},       {4, "u_tex_matrix"},       {0, "u_tex_sampler"},
    {1, "u_tex_sampler_aux1"}, {2, "u_tex_sampler_aux2"}, {3, "u_tex_mode"},
    {5, "u_yuv2rgb_matrix"},   {6, "u_tex_modulation"},   {9, "u_mode"}};
const vres_shader_inputs k_tex_color = {k_tex_color_attrs, 3, k_tex_color_unis, 9};

const vres_shader_input k_fb_copy_attrs[] = {{0, "a_vertex"}, {2, "a_tex_coord"}};
const vres_shader_input k_fb_copy_unis[] = {{7, "u_mvp_matrix"}, {4, "u_tex_matrix"}, {0, "u_tex_sampler"}};
const vres_shader_inputs k_fb_copy = {k_fb_copy_attrs, 2, k_fb_copy_unis, 3};

const vres_shader_input k_image_attrs[] = {{0, "a_vertex"}, {2, "a_tex_coord"}};
const vres_shader_input k_image_unis[] = {{7, "u_mvp_matrix"}, {4, "u_tex_matrix"},     {0, "u_tex_sampler"},
                                          {3, "u_tex_mode"},   {5, "u_yuv2rgb_matrix"}, {6, "u_tex_alpha"},
                                          {10, "u_alpha_mode"}};
const vres_shader_inputs k_image = {k_image_attrs, 2, k_image_unis, 7};

// `def` holds the one reference that _builtin detached into it; `once` tells whether it has been
// made.
struct builtin {
    tdu_once once;
    vres_shader_def* def = nullptr;
};

// Name and table count only on the call that creates the definition. The result is borrowed: the
// reference stays with `b` until _stop_builtins releases it.
vres_shader_def* _builtin(builtin& b, const char* name, const vres_shader_inputs* table) {
    tdu_once_run(b.once, [&] { b.def = vres_shader_def_create(name, table).detach(); });
    return b.def;
}

builtin g_tex, g_color, g_tex_color, g_fb_copy, g_image;

// The built-in definitions live until the process runtime stops.
bool _stop_builtins() {
    for (builtin* b : {&g_tex, &g_color, &g_tex_color, &g_fb_copy, &g_image}) {
        c3_release(b->def);
        b->def = nullptr;
        // Pointer and once are cleared together, so that a later call creates the definition
        // again; with the pointer alone cleared, _builtin would return null from then on.
        tdu_once_reset(b->once);
    }
    return true;
}
tdu_runtime_service _builtins_service{"vres_shader_def built-ins", TDU_RUNTIME_RANK_PEER + 100, nullptr,
                                      _stop_builtins};
tdu_runtime_registration _builtins_registration(&_builtins_service);

tdu_once g_matrix_once;
float g_full_range[16];
float g_video_range[16];

// Columns of the matrix applied to (Y, Cb, Cr, 1): R = ky Y + cr_r Cr', G =
// ky Y + cb_g Cb' + cr_g Cr', B = ky Y + cb_b Cb', with Cb' = Cb - c and Y
// taken as ky (Y - y0).
void _make_matrix(float* m, float ky, float y0, float kc) {
    // 128/255, the value of neutral chroma in a normalised 8-bit plane.
    const float c = 0.5019608f;
    const float cr_r = 1.57481f * kc, cb_g = -0.18732f * kc, cr_g = -0.46813f * kc, cb_b = 1.8556f * kc;
    // column 0: Y
    m[0] = ky;
    m[1] = ky;
    m[2] = ky;
    m[3] = 0;
    // column 1: Cb
    m[4] = 0;
    m[5] = cb_g;
    m[6] = cb_b;
    m[7] = 0;
    // column 2: Cr
    m[8] = cr_r;
    m[9] = cr_g;
    m[10] = 0;
    m[11] = 0;
    // column 3: constant
    m[12] = -ky * y0 - cr_r * c;
    // The constant column folds in the offsets, so the shader needs one multiplication and no
    // subtraction. At full range this entry is (0.18732 + 0.46813) * 0.50196 = 0.329, which
    // cancels the -0.329 that neutral Cb and Cr add to green.
    m[13] = -ky * y0 - cb_g * c - cr_g * c;
    m[14] = -ky * y0 - cb_b * c;
    m[15] = 1;
}

// Returns a shader the caller must delete, or 0 when the compile fails. A source that cannot be
// found is fatal instead, since no other input could make that name work.
GLuint _compile(GLenum stage, const char* name, const char* ext) {
    const char* text = vcontext_shader_source(name, ext);
    if (text == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "shader file '%s' not available", name);
    GLuint shader = glCreateShader(stage);
    const char* parts[2] = {VCONTEXT_SHADER_HEADER, text};
    // Null lengths mean that both parts end in NUL; GL compiles them as one text, header first.
    glShaderSource(shader, 2, parts, nullptr);
    glCompileShader(shader);
    GLint len = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &len);
    // The length counts the terminating NUL, so 1 is still an empty log. The log is written on
    // success too, as it may hold warnings.
    if (len > 1) {
        std::string log(static_cast<size_t>(len), '\0');
        glGetShaderInfoLog(shader, len, nullptr, log.data());
        tdu_log("vcontext", TDU_LOG_WARNING, "Shader compile log:\n%s", log.c_str());
    }
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        glDeleteShader(shader);
        return 0;
    }
    return shader;
}

} // namespace

vres_shader_def::~vres_shader_def() {
    // Pairs with strdup; a definition without a name passes null, which free accepts.
    free(name);
}

c3_ref<vres_shader_def> vres_shader_def_create(const char* name, const vres_shader_inputs* table) {
    auto d = c3_ref<vres_shader_def>::adopt(new vres_shader_def());
    d->name = name != nullptr ? strdup(name) : nullptr;
    if (name != nullptr && d->name == nullptr)
        TDU_FATAL(TDU_ERR_SYSTEM, "cannot alloc vres_shader_def object");
    // Only the name is copied. The table is kept by address and has to outlive the definition.
    d->inputs = table;
    return d;
}

bool vres_shader_def_equals(const vres_shader_def* a, const vres_shader_def* b) {
    if (a == b) return true;
    if (a == nullptr || b == nullptr || a->clazz != b->clazz) return false;
    // Tables compare by address: two tables with equal contents still make different definitions.
    if (a->inputs != b->inputs) return false;
    // Also keeps a null name away from strcmp.
    if (a->name == nullptr || b->name == nullptr) return a->name == b->name;
    return strcmp(a->name, b->name) == 0;
}

vres_shader_def* vres_shader_def_tex() {
    return _builtin(g_tex, "tex", &k_tex);
}
vres_shader_def* vres_shader_def_color() {
    return _builtin(g_color, "color", &k_color);
}
vres_shader_def* vres_shader_def_tex_color() {
    return _builtin(g_tex_color, "tex_color", &k_tex_color);
}
vres_shader_def* vres_shader_def_fb_copy() {
    return _builtin(g_fb_copy, "fb_copy", &k_fb_copy);
}
vres_shader_def* vres_shader_def_image() {
    return _builtin(g_image, "image", &k_image);
}

c3_ref<vcontext_shader> vcontext_shader_create() {
    auto s = c3_ref<vcontext_shader>::adopt(new vcontext_shader());
    // One entry for each slot from 0 to VRES_SHADER_U_ALPHA_MODE (10). A higher slot needs a
    // longer list, or vcontext_shader_uniform answers -1 for it.
    s->uniforms.assign(11, -1);
    return s;
}

int32_t vcontext_shader_uniform(const vcontext_shader* shader, int32_t slot) {
    // A slot out of range reads like an absent uniform. GL ignores glUniform calls on location -1,
    // so callers can set a uniform without first asking whether the program has it.
    if (shader == nullptr || slot < 0 || static_cast<size_t>(slot) >= shader->uniforms.size()) return -1;
    return shader->uniforms[static_cast<size_t>(slot)];
}

const float* vcontext_yuv2rgb_matrix(bool video_range) {
    tdu_once_run(g_matrix_once, [] {
        _make_matrix(g_full_range, 1.0f, 0.0f, 1.0f);
        // Stretches video-range luma to 0..1: 16/255 gives 0, and 235/255 gives 1.1643835 *
        // (0.9215686 - 0.0627451) = 1.
        _make_matrix(g_video_range, 1.1643835f, 0.0627451f, 1.1383928f);
    });
    return video_range ? g_video_range : g_full_range;
}

void vcontext_shader_bind_tex(vcontext_shader* shader, const vcontext_tex* tex) {
    if (shader == nullptr || tex == nullptr) return;
    vcontext_tex_planes_ready(tex);
    glUniform1i(vcontext_shader_uniform(shader, VRES_SHADER_U_TEX_MODE), tex->mode);
    // Mode 0 needs no conversion. For modes 1 to 3, bit 0 of the flags selects the video-range
    // matrix.
    if (tex->mode >= 1 && tex->mode <= 3) {
        glUniformMatrix4fv(vcontext_shader_uniform(shader, VRES_SHADER_U_YUV2RGB_MATRIX), 1, GL_FALSE,
                           vcontext_yuv2rgb_matrix((tex->flags & 1) != 0));
    }
    // Mode 2 takes three textures, mode 1 two, modes 0 and 3 one. Each sampler uniform gets the
    // unit number, not the texture name.
    if (tex->mode == 2) {
        glActiveTexture(GL_TEXTURE2);
        glBindTexture(tex->target[2], tex->name[2]);
        glUniform1i(vcontext_shader_uniform(shader, VRES_SHADER_U_TEX_SAMPLER_AUX2), 2);
    }
    if (tex->mode == 1 || tex->mode == 2) {
        glActiveTexture(GL_TEXTURE1);
        glBindTexture(tex->target[1], tex->name[1]);
        glUniform1i(vcontext_shader_uniform(shader, VRES_SHADER_U_TEX_SAMPLER_AUX1), 1);
    }
    if (tex->mode >= 0 && tex->mode <= 3) {
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(tex->target[0], tex->name[0]);
        glUniform1i(vcontext_shader_uniform(shader, VRES_SHADER_U_TEX_SAMPLER), 0);
    }
    // The branch above already leaves unit 0 active for modes 0 to 3; this covers the other modes.
    glActiveTexture(GL_TEXTURE0);
}

// The program returned belongs to the caller. Each failure path deletes what was created before
// it.
uint32_t vcontext_shader_build(const vres_shader_def* def) {
    TDU_ASSERT(def != nullptr && def->name != nullptr && def->inputs != nullptr);
    GLuint program = glCreateProgram();
    GLuint vsh = _compile(GL_VERTEX_SHADER, def->name, "vsh");
    if (vsh == 0) {
        tdu_log("vcontext", TDU_LOG_ERROR, "Failed to compile vertex shader %s.vsh", def->name);
        glDeleteProgram(program);
        return 0;
    }
    GLuint fsh = _compile(GL_FRAGMENT_SHADER, def->name, "fsh");
    if (fsh == 0) {
        tdu_log("vcontext", TDU_LOG_ERROR, "Failed to compile fragment shader %s.fsh", def->name);
        glDeleteShader(vsh);
        glDeleteProgram(program);
        return 0;
    }
    glAttachShader(program, vsh);
    glAttachShader(program, fsh);
    const vres_shader_inputs* in = def->inputs;
    // Bindings take effect at the next link, so this loop has to come before glLinkProgram. Naming
    // an attribute the shader does not use is no error.
    for (int32_t i = 0; i < in->attrbute_cnt; ++i) {
        glBindAttribLocation(program, static_cast<GLuint>(in->attrbute_lst[i].index),
                             in->attrbute_lst[i].name);
        VCONTEXT_GL_CHECK();
    }
    glLinkProgram(program);
    GLint len = 0;
    glGetProgramiv(program, GL_INFO_LOG_LENGTH, &len);
    if (len > 1) {
        std::string log(static_cast<size_t>(len), '\0');
        glGetProgramInfoLog(program, len, nullptr, log.data());
        tdu_log("vcontext", TDU_LOG_WARNING, "Program link log:\n%s", log.c_str());
    }
    GLint ok = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    // Attached shaders are only marked here and go away with the program, so this serves both the
    // linked and the failed case.
    glDeleteShader(vsh);
    glDeleteShader(fsh);
    if (!ok) {
        tdu_log("vcontext", TDU_LOG_ERROR, "Failed to link program %s", def->name);
        glDeleteProgram(program);
        return 0;
    }
    return program;
}
