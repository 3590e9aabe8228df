// The layout filter on EGL/llvmpipe: inputs painted into their rectangles,
// and what the layout and the preview do where viewports cannot be set.
#include "mixer/filter/vfilter_layout.hpp"

#include "mixer/filter/vfilter_preview.hpp"
#include "mixer_filter_fixture.hpp"
#include "support/tdu_log_capture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using mixer_filter::make_color;

// Renders through the layout and preview filters and compares single pixels with the flat colour
// of the input expected there. Colours are packed with red in the top byte and alpha in the
// lowest, so 0x000000ff is opaque black, and an input's paints counter shows whether it was drawn.
// The first test places inputs by rectangle. The second changes the output's scale and framebuffer
// stack by hand to force the fallback, with a working frame between the two failures.
constexpr uint32_t k_red = 0xff0000ff, k_green = 0x00ff00ff, k_blue = 0x0000ffff, k_black = 0x000000ff;

using vfilter_layout_test = mixer_filter::fixture;

TEST_F(vfilter_layout_test, inputs_fill_their_rectangles_and_an_input_without_one_is_left_out) {
    c3_ref<voutput_image> o = image(320, 180);
    o->ui2vp_scale = 2.0f;
    c3_ref<vfilter_layout> f = vfilter_layout_create(o.get());
    const vfilter_layout_rect left{0, 0, 80, 90}, bottom_right{80, 0, 80, 45};
    // Index 1 is set first, so the list must grow to two entries with entry 0 still unset. Filling
    // entry 0 afterwards, or passing -1, must leave the count at 2.
    ASSERT_EQ(vfilter_layout_set_rect(f.get(), 1, &bottom_right), 0);
    EXPECT_EQ(f->_rects.count, 2);
    ASSERT_EQ(vfilter_layout_set_rect(f.get(), 0, &left), 0);
    EXPECT_EQ(vfilter_layout_set_rect(f.get(), -1, &left), TDU_ERR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(f->_rects.count, 2);
    c3_ref<mixer_filter::color_filter> in[3] = {make_color(o.get(), k_red), make_color(o.get(), k_green),
                                                make_color(o.get(), k_blue)};
    for (int32_t c = 0; c < 3; ++c)
        f->put_input(f.get(), c, in[c].get());
    o->set_input(o.get(), f.get());
    voutput_image_render(o.get(), 0);
    const std::vector<uint8_t> px = pixels(o.get());
    struct {
        int32_t x, y;
        // Rectangles are in units of ui2vp_scale pixels: at scale 2, left covers x 0 to 159 and y
        // 0 to 179, and bottom_right covers x 160 to 319 and y 0 to 89. Pixel (160, 90) is
        // therefore the first one above the right rectangle and stays black.
        uint32_t want;
    } const rows[] = {
        {0, 0, k_red},      {159, 179, k_red},  {160, 0, k_green},
        {319, 89, k_green}, {160, 90, k_black}, {319, 179, k_black},
    };
    for (const auto& r : rows)
        EXPECT_EQ(at(px, 320, r.x, r.y), r.want) << r.x << "," << r.y;
    EXPECT_EQ(in[2]->paints, 0);
    o->set_input(o.get(), nullptr);
}

// Where viewports cannot be set, the layout and the preview paint input 0
// over the frame and say so once.
TEST_F(vfilter_layout_test, without_a_scale_or_inside_a_texture_buffer_input_0_covers_the_frame) {
    struct kind {
        const char* name;
        std::function<c3_ref<vfilter>(voutput*)> make;
    } const kinds[] = {
        {"layout",
         [](voutput* o) {
             c3_ref<vfilter_layout> f = vfilter_layout_create(o);
             const vfilter_layout_rect r{0, 0, 4, 4};
             // At scale 1 this rectangle would be 4 x 4 pixels, so red at (63, 35) can only come
             // from ignoring it.
             vfilter_layout_set_rect(f.get(), 0, &r);
             vfilter_layout_set_rect(f.get(), 1, &r);
             return c3_ref<vfilter>(f);
         }},
        {"preview",
         [](voutput* o) {
             c3_ref<vfilter_preview> f = vfilter_preview_create(o);
             // At level 1 a working preview would draw input 1 as a thumbnail, which makes its
             // zero paint count meaningful.
             f->set_level(f.get(), 1.0f);
             return c3_ref<vfilter>(f);
         }},
    };
    for (const kind& k : kinds) {
        c3_ref<voutput_image> o = image(64, 36);
        c3_ref<vfilter> f = k.make(o.get());
        c3_ref<mixer_filter::color_filter> in0 = make_color(o.get(), k_red);
        c3_ref<mixer_filter::color_filter> in1 = make_color(o.get(), k_green);
        f->put_input(f.get(), 0, in0.get());
        f->put_input(f.get(), 1, in1.get());
        o->set_input(o.get(), f.get());

        // No scale yet: two frames, one line.
        o->ui2vp_scale = 0.0f;
        tdu_log_capture_start();
        voutput_image_render(o.get(), 0);
        voutput_image_render(o.get(), 40);
        std::vector<std::string> lines = tdu_log_capture_lines();
        ASSERT_EQ(lines.size(), 1u) << k.name;
        EXPECT_NE(lines[0].find("ui2vp_scale"), std::string::npos) << lines[0];
        std::vector<uint8_t> px = pixels(o.get());
        EXPECT_EQ(at(px, 64, 0, 0), k_red) << k.name;
        EXPECT_EQ(at(px, 64, 63, 35), k_red) << k.name;
        EXPECT_EQ(in1->paints, 0) << k.name;

        // Painted into a texture buffer, as a transition samples its inputs.
        o->ui2vp_scale = 1.0f;
        voutput_image_render(o.get(), 80); // works again: the next failure is said again
        // The working frame may have painted input 1, so the count starts again for the texture
        // buffer case.
        in1->paints = 0;
        tdu_log_capture_start();
        {
            // The filter is called directly here, not through a render call, so the painting
            // context has to be made current first.
            vgl_scope scope(o->native_context);
            // One entry on the stack makes the filter see itself as painting inside another
            // framebuffer. The index goes back to 0 before the output is used again.
            o->_fb_stack_idx = 1;
            o->_fb_stack[0] = o->_out_fb;
            f->prepare_frame(f.get());
            vcontext_tex* tex = nullptr;
            const _TDU_GL_M3* tm = nullptr;
            f->get_texture(f.get(), &tex, &tm);
            ASSERT_NE(tex, nullptr) << k.name;
            EXPECT_EQ(f->frame_params->width, 64) << k.name;
            GLuint fb = 0;
            // A texture has no direct pixel read here, so it is attached to a temporary
            // framebuffer and two opposite corners are read.
            glGenFramebuffers(1, &fb);
            glBindFramebuffer(GL_FRAMEBUFFER, fb);
            glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, tex->target[0], tex->name[0], 0);
            uint8_t p[2][4] = {};
            glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p[0]);
            glReadPixels(63, 35, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p[1]);
            glBindFramebuffer(GL_FRAMEBUFFER, 0);
            glDeleteFramebuffers(1, &fb);
            // The four bytes are packed in the order of the colour constants: ff 00 00 ff becomes
            // 0xff0000ff.
            for (auto& q : p)
                EXPECT_EQ((uint32_t{q[0]} << 24) | (uint32_t{q[1]} << 16) | (uint32_t{q[2]} << 8) | q[3],
                          k_red)
                    << k.name;
            o->_fb_stack_idx = 0;
        }
        lines = tdu_log_capture_lines();
        ASSERT_EQ(lines.size(), 1u) << k.name;
        EXPECT_NE(lines[0].find("texture buffer"), std::string::npos) << lines[0];
        EXPECT_EQ(in1->paints, 0) << k.name;
        o->set_input(o.get(), nullptr);
    }
}

} // namespace
