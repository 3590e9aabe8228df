// Filters painted into an image output and read back: a filter that paints
// one colour over its whole frame (or, through a viewport, over that
// viewport), and the pixels of the output by position.
#pragma once

#include "mixer/context/vcontext_shader.hpp"
#include "mixer/filter/vfilter.hpp"
#include "mixer/context/voutput.hpp"
#include "../mixer_gl_fixture.hpp"

#include <cstdint>
#include <vector>

namespace mixer_filter {

inline const c3_class color_filter_class{"color_filter", &vfilter_class};

struct color_filter : vfilter {
    vcontext_frame_params params{64, 64, 1.0f};
    uint32_t rgba = 0xff0000ff; // 0xRRGGBBAA
    int paints = 0;
    color_filter() { clazz = &color_filter_class; }
};

inline void color_filter_paint(vfilter* f, const _TDU_GL_M4* m) {
    auto* me = static_cast<color_filter*>(f);
    ++me->paints;
    vcontext_shader* s = vcontext_mixer_of(me->vout->context.get())->color_shader;
    glUseProgram(s->program);
    glUniformMatrix4fv(vcontext_shader_uniform(s, VRES_SHADER_U_MVP_MATRIX), 1, GL_FALSE, m->m);
    glUniform1i(vcontext_shader_uniform(s, VRES_SHADER_U_MODE), 0);
    glUniform4f(vcontext_shader_uniform(s, VRES_SHADER_U_COLOR), (me->rgba >> 24) / 255.0f,
                ((me->rgba >> 16) & 0xff) / 255.0f, ((me->rgba >> 8) & 0xff) / 255.0f,
                (me->rgba & 0xff) / 255.0f);
    vfilter_draw_frame(me, false);
    glUseProgram(0);
}

inline c3_ref<color_filter> make_color(voutput* out, uint32_t rgba) {
    c3_ref<color_filter> f = c3_ref<color_filter>::adopt(new color_filter());
    vfilter_init(f.get(), out);
    f->frame_params = &f->params;
    f->paint = color_filter_paint;
    f->rgba = rgba;
    return f;
}

// An image output of w x h and its pixels (rows bottom-up, as GL gives them).
class fixture : public mixer_gl::fixture {
  protected:
    c3_ref<voutput_image> image(int32_t w, int32_t h) {
        c3_ref<voutput_image> o = voutput_image_create(ctx.get());
        voutput_image_set_dimension(o.get(), w, h);
        return o;
    }
    static std::vector<uint8_t> pixels(voutput_image* o) {
        std::vector<uint8_t> px(static_cast<size_t>(voutput_image_get_buffer_size(o)));
        voutput_image_read_pixels(o, px.data());
        return px;
    }
    // 0xRRGGBBAA at column x, row y counted from the bottom.
    static uint32_t at(const std::vector<uint8_t>& px, int32_t w, int32_t x, int32_t y) {
        const uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
        return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    }
};

} // namespace mixer_filter
