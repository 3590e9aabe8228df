// Shader programs: the built-in definitions and their cache in the context,
// binding a frame's textures and colour matrix, the BT.709 matrices.
#include "mixer/context/vcontext_shader.hpp"

#include "../mixer_gl_fixture.hpp"
#include "support/tdu_log_capture.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using mixer_gl::fixture;

// The cache is checked by pointer identity: loading a definition that equals an already loaded one
// must return the same vcontext_shader, and a differing one must not.
TEST_F(fixture, DefaultProgramsAreBuiltAndCached) {
    for (vcontext_shader* s : {me->tex_shader, me->color_shader, me->tex_color_shader, me->image_shader}) {
        ASSERT_NE(s, nullptr);
        EXPECT_NE(s->program, 0u) << s->def->name;
        EXPECT_TRUE(glIsProgram(s->program)) << s->def->name;
    }
    // every uniform of the tables is active in its program
    EXPECT_GE(vcontext_shader_uniform(me->color_shader, VRES_SHADER_U_COLOR), 0);
    EXPECT_GE(vcontext_shader_uniform(me->color_shader, VRES_SHADER_U_MODE), 0);
    EXPECT_GE(vcontext_shader_uniform(me->tex_shader, VRES_SHADER_U_TEX_SAMPLER_AUX2), 0);
    EXPECT_GE(vcontext_shader_uniform(me->tex_color_shader, VRES_SHADER_U_TEX_MODULATION), 0);
    EXPECT_GE(vcontext_shader_uniform(me->image_shader, VRES_SHADER_U_ALPHA_MODE), 0);
    // a slot that the table does not name is -1, never a live location
    EXPECT_EQ(vcontext_shader_uniform(me->color_shader, VRES_SHADER_U_TEX_MATRIX), -1);

    EXPECT_EQ(vcontext_load_shader(ctx.get(), vres_shader_def_tex()), me->tex_shader);
    // A separately created definition with equal contents. A hit here shows that the lookup
    // compares name and inputs, not the address of the definition.
    auto same = vres_shader_def_create("tex", vres_shader_def_tex()->inputs);
    EXPECT_EQ(vcontext_load_shader(ctx.get(), same.get()), me->tex_shader);
    // the same name with another table is another program
    auto other = vres_shader_def_create("tex", vres_shader_def_fb_copy()->inputs);
    // The name alone must not decide the lookup, or this call would return a program whose uniform
    // slots were set up from the wrong table.
    vcontext_shader* s = vcontext_load_shader(ctx.get(), other.get());
    EXPECT_NE(s, me->tex_shader);
    EXPECT_NE(s->program, 0u);
    vcontext_shader* fb = vcontext_load_shader(ctx.get(), vres_shader_def_fb_copy());
    EXPECT_NE(fb->program, 0u);
}

TEST(vres_shader_def, Equality) {
    auto a = vres_shader_def_create("x", vres_shader_def_tex()->inputs);
    auto b = vres_shader_def_create("x", vres_shader_def_tex()->inputs);
    auto c = vres_shader_def_create("y", vres_shader_def_tex()->inputs);
    // Null names cover both branches of the comparison: null against "x" is unequal, null against
    // null is equal when the inputs match.
    auto d = vres_shader_def_create(nullptr, vres_shader_def_tex()->inputs);
    auto e = vres_shader_def_create(nullptr, vres_shader_def_tex()->inputs);
    EXPECT_TRUE(vres_shader_def_equals(a.get(), b.get()));
    EXPECT_FALSE(vres_shader_def_equals(a.get(), c.get()));
    EXPECT_FALSE(vres_shader_def_equals(a.get(), d.get()));
    EXPECT_TRUE(vres_shader_def_equals(d.get(), e.get()));
    EXPECT_EQ(vres_shader_def_image(), vres_shader_def_image());
    EXPECT_STREQ(vres_shader_def_image()->name, "image");
}

TEST(vres_shader_def, SourcesAreBuiltIn) {
    for (const char* name : {"tex", "color", "tex_color", "fb_copy", "image"}) {
        for (const char* ext : {"vsh", "fsh"}) {
            const char* text = vcontext_shader_source(name, ext);
            ASSERT_NE(text, nullptr) << name << "." << ext;
            EXPECT_NE(strstr(text, "void main()"), nullptr) << name << "." << ext;
        }
    }
    // An unknown name yields null here; it is vcontext_load_shader that turns it into a fatal
    // error.
    EXPECT_EQ(vcontext_shader_source("nope", "vsh"), nullptr);
}

using vres_shader_death = fixture;

TEST_F(vres_shader_death, UnknownProgramIsFatal) {
    // The threadsafe style runs the test binary afresh for the dying child. A plain fork copies
    // only the calling thread, which can hang when other threads hold locks.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto def = vres_shader_def_create("nope", vres_shader_def_tex()->inputs);
    EXPECT_DEATH(vcontext_load_shader(ctx.get(), def.get()), "shader file 'nope' not available");
}

// The uniform values a program holds.
void expect_matrix(uint32_t program, int32_t loc, const float* want) {
    // A mat4 uniform reads back as 16 floats in column-major order, the order in which it was
    // uploaded without transposing.
    float got[16];
    glGetUniformfv(program, loc, got);
    for (int i = 0; i < 16; ++i)
        EXPECT_FLOAT_EQ(got[i], want[i]) << "element " << i;
}

TEST_F(fixture, BindTexSetsTexturesAndMatrixByMode) {
    vcontext_shader* s = me->tex_shader;
    // glUniform calls write to the current program, so it must be in use before the sentinel
    // upload and before each bind that sets uniforms.
    glUseProgram(s->program);
    const int32_t mloc = vcontext_shader_uniform(s, VRES_SHADER_U_YUV2RGB_MATRIX);
    float sentinel[16];
    for (int i = 0; i < 16; ++i)
        sentinel[i] = 42.0f + i;
    // The sentinel holds 42 to 57, so a matrix that was written can be told from one left alone.
    glUniformMatrix4fv(mloc, 1, GL_FALSE, sentinel);

    GLuint names[3];
    // The names need no storage, because the test queries bindings and never draws.
    glGenTextures(3, names);
    const vcontext_tex planar{
        2, 1, {GL_TEXTURE_2D, GL_TEXTURE_2D, GL_TEXTURE_2D}, {names[0], names[1], names[2]}};
    vcontext_shader_bind_tex(s, &planar);
    for (int unit = 0; unit < 3; ++unit) {
        // GL_TEXTURE_BINDING_2D reports the binding of the active unit, so each unit is selected
        // before it is queried.
        glActiveTexture(GL_TEXTURE0 + unit);
        GLint bound = 0;
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
        EXPECT_EQ(static_cast<GLuint>(bound), names[unit]) << "unit " << unit;
    }
    glActiveTexture(GL_TEXTURE0);
    expect_matrix(s->program, mloc, vcontext_yuv2rgb_matrix(true));
    GLint mode = -1;
    glGetUniformiv(s->program, vcontext_shader_uniform(s, VRES_SHADER_U_TEX_MODE), &mode);
    EXPECT_EQ(mode, 2);

    // full range for a set without the video-range flag
    const vcontext_tex full{
        2, 0, {GL_TEXTURE_2D, GL_TEXTURE_2D, GL_TEXTURE_2D}, {names[0], names[1], names[2]}};
    vcontext_shader_bind_tex(s, &full);
    expect_matrix(s->program, mloc, vcontext_yuv2rgb_matrix(false));

    // RGB binds one texture and leaves the matrix alone
    glUniformMatrix4fv(mloc, 1, GL_FALSE, sentinel);
    // Clears what the planar binds left behind; otherwise unit 1 would still hold names[1] and the
    // check for an untouched unit would fail. The loop ends with unit 2 active, so finding unit 0
    // active below shows that the bind itself switched to it.
    for (int unit = 0; unit < 3; ++unit) {
        glActiveTexture(GL_TEXTURE0 + unit);
        glBindTexture(GL_TEXTURE_2D, 0);
    }
    const vcontext_tex rgb{0, 0, {GL_TEXTURE_2D, 0, 0}, {names[2], 0, 0}};
    vcontext_shader_bind_tex(s, &rgb);
    GLint active = 0;
    glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
    EXPECT_EQ(active, GL_TEXTURE0);
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(static_cast<GLuint>(bound), names[2]);
    glActiveTexture(GL_TEXTURE1);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(bound, 0);
    glActiveTexture(GL_TEXTURE0);
    expect_matrix(s->program, mloc, sentinel);
    // No expectation follows: this only exercises the call with a null set.
    vcontext_shader_bind_tex(s, nullptr);
    glUseProgram(0);
    glDeleteTextures(3, names);
}

// (Y, Cb, Cr, 1) through the matrices: the ends of each range give black
// and white, and a saturated red comes out red.
TEST(vcontext_yuv2rgb, MatricesMapTheRangeEnds) {
    struct range_case {
        bool video;
        float y, cb, cr;
        float r, g, b;
    };
    // Neutral chroma is the byte 128, which normalises to about 0.502 rather than 0.5.
    const float c = 128.0f / 255.0f;
    const range_case cases[] = {
        {false, 0, c, c, 0, 0, 0},
        {false, 1, c, c, 1, 1, 1},
        {true, 16.0f / 255, c, c, 0, 0, 0},
        {true, 235.0f / 255, c, c, 1, 1, 1},
        // BT.709 red in video range: Y 63, Cb 102, Cr 240
        {true, 63.0f / 255, 102.0f / 255, 240.0f / 255, 1, 0, 0},
    };
    for (const auto& tc : cases) {
        const float* m = vcontext_yuv2rgb_matrix(tc.video);
        const float in[4] = {tc.y, tc.cb, tc.cr, 1};
        float out[4];
        // Column-major product: element (row r, column k) is m[4 * k + r], and the constant 1 in
        // the input adds the offsets in column 3.
        for (int r = 0; r < 4; ++r)
            out[r] = m[r] * in[0] + m[4 + r] * in[1] + m[8 + r] * in[2] + m[12 + r] * in[3];
        // The tolerance of 0.02, about 5 of 255 levels, absorbs YCbCr values rounded to whole
        // bytes. For the red case, R is 1.164 * 47 + 1.793 * 112, about 255.5, and G comes to
        // about 0.6 instead of 0.
        EXPECT_NEAR(out[0], tc.r, 0.02f);
        EXPECT_NEAR(out[1], tc.g, 0.02f);
        EXPECT_NEAR(out[2], tc.b, 0.02f);
        EXPECT_FLOAT_EQ(out[3], 1.0f);
    }
}

} // namespace
