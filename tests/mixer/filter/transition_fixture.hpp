// Transition tests: an image output, plain pictures to feed a transition
// (a solid colour, or one colour above the middle and another below), and
// reading back the output's pixels top row first.
#pragma once

#include "mixer/context/vcontext_shader.hpp"
#include "mixer/filter/vfilter_composer.hpp"
#include "mixer/context/voutput.hpp"
#include "../mixer_gl_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace transition_test {

inline const c3_class picture_class{"test_picture", &vfilter_class};

// After make_picture, inputs and frame_params point into the object itself, so a picture must stay
// where it was allocated: a copy would still refer to the original's slot and params.
struct picture : vfilter {
    vfilter* in[1] = {nullptr};
    vcontext_frame_params params{64, 64, 1.0f};
    uint32_t bottom = 0xff0000ff; // 0xRRGGBBAA
    uint32_t top = 0xff0000ff;
    int paints = 0;
    picture() { clazz = &picture_class; }
};

// Draws the whole frame in one flat colour through the given matrix. The colour is split from the
// top byte down, so 0xff0000ff becomes red 1, green 0, blue 0, alpha 1.
inline void _paint_half(picture* me, const _TDU_GL_M4& m, uint32_t rgba) {
    vcontext_shader* s = vcontext_mixer_of(me->vout->context.get())->color_shader;
    glUseProgram(s->program);
    glUniformMatrix4fv(vcontext_shader_uniform(s, VRES_SHADER_U_MVP_MATRIX), 1, GL_FALSE, m.m);
    glUniform1i(vcontext_shader_uniform(s, VRES_SHADER_U_MODE), 0);
    glUniform4f(vcontext_shader_uniform(s, VRES_SHADER_U_COLOR), (rgba >> 24) / 255.0f,
                ((rgba >> 16) & 0xff) / 255.0f, ((rgba >> 8) & 0xff) / 255.0f, (rgba & 0xff) / 255.0f);
    vfilter_draw_frame(me, false);
}

inline void _paint_picture(vfilter* f, const _TDU_GL_M4* m) {
    auto* me = static_cast<picture*>(f);
    ++me->paints;
    // The frame squeezed into its lower half, then into its upper half.
    for (int half = 0; half < 2; ++half) {
        _TDU_GL_M4 h = *m;
        // The matrix is stored by columns: entries 4 to 7 scale y and 12 to 15 translate. Each
        // half maps y to 0.5 * y - 0.5 or 0.5 * y + 0.5, so -1..1 becomes -1..0 for the bottom and
        // 0..1 for the top. The shift reads the untouched m, since the y column in h is already
        // halved.
        for (int r = 0; r < 4; ++r) {
            h.m[4 + r] *= 0.5f;
            h.m[12 + r] += (half == 0 ? -0.5f : 0.5f) * m->m[4 + r];
        }
        _paint_half(me, h, half == 0 ? me->bottom : me->top);
    }
}

// A top of 0 means the same colour as the bottom, so a fully transparent black upper half cannot
// be asked for.
inline c3_ref<picture> make_picture(voutput* out, uint32_t bottom, uint32_t top = 0) {
    c3_ref<picture> p = c3_ref<picture>::adopt(new picture());
    vfilter_init(p.get(), out);
    p->inputs = p->in;
    // One input slot lets a picture stand in the middle of a filter chain, although painting never
    // looks at it.
    p->input_count_max = 1;
    p->frame_params = &p->params;
    p->paint = _paint_picture;
    p->bottom = bottom;
    p->top = top != 0 ? top : bottom;
    return p;
}

inline constexpr uint32_t k_red = 0xff0000ff;
inline constexpr uint32_t k_green = 0x00ff00ff;
inline constexpr uint32_t k_blue = 0x0000ffff;

// 0xRRGGBBAA of a pixel, (0, 0) the top left.
struct image {
    int32_t w = 0, h = 0;
    std::vector<uint8_t> rgba;
    uint32_t at(int32_t x, int32_t y) const {
        // The bytes are stored bottom row first, so y is flipped: in a 160 x 90 image the top left
        // pixel is in stored row 89, at byte 89 * 160 * 4 = 56960. Coordinates are not range
        // checked.
        const uint8_t* p = &rgba[(static_cast<size_t>(h - 1 - y) * w + x) * 4];
        return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    }
    // The red, green and blue bytes.
    int channel(int32_t x, int32_t y, int c) const {
        return rgba[(static_cast<size_t>(h - 1 - y) * w + x) * 4 + c];
    }
};

class fixture : public mixer_gl::fixture {
  protected:
    void SetUp() override {
        // The base has to run first because the output is created from its ctx.
        mixer_gl::fixture::SetUp();
        out = voutput_image_create(ctx.get());
        voutput_image_set_dimension(out.get(), 160, 90);
    }
    void TearDown() override {
        // The output lets go of its input and is then released while the context still exists; the
        // base tears that down last.
        out->set_input(out.get(), nullptr);
        out.reset();
        mixer_gl::fixture::TearDown();
    }
    // Puts the inputs (NULL: none) and renders at `level`.
    image render(vfilter* t, vfilter* in0, vfilter* in1, float level) {
        // Inputs are put only when they differ, so successive renders with the same filters change
        // just the level and the transition keeps whatever state it has built up between frames.
        if (t->inputs[0] != in0) t->put_input(t, 0, in0);
        if (t->inputs[1] != in1) t->put_input(t, 1, in1);
        if (out->input != t) out->set_input(out.get(), t);
        t->set_level(t, level);
        voutput_image_render(out.get(), 1000);
        image img;
        voutput_image_get_dimension(out.get(), &img.w, &img.h);
        // The buffer is sized after the dimensions are read back from the output, so w, h and the
        // bytes describe the same picture.
        img.rgba.resize(static_cast<size_t>(voutput_image_get_buffer_size(out.get())));
        voutput_image_read_pixels(out.get(), img.rgba.data());
        return img;
    }
    c3_ref<voutput_image> out;
};

// Within `tol` of the expected channel values.
inline ::testing::AssertionResult near_rgb(const image& img, int32_t x, int32_t y, int r, int g, int b,
                                           int tol = 2) {
    // Alpha is not compared. The first channel off by more than tol fails the check, and the
    // message gives all three values; with the default tol of 2, 253 passes for 255 and 252 does
    // not.
    const int got[3] = {img.channel(x, y, 0), img.channel(x, y, 1), img.channel(x, y, 2)};
    const int want[3] = {r, g, b};
    for (int c = 0; c < 3; ++c) {
        if (std::abs(got[c] - want[c]) > tol) {
            return ::testing::AssertionFailure()
                   << "pixel (" << x << ", " << y << ") is " << got[0] << " " << got[1] << " " << got[2]
                   << ", want " << r << " " << g << " " << b;
        }
    }
    return ::testing::AssertionSuccess();
}

} // namespace transition_test
