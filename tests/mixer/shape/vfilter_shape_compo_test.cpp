/*
 * Renders shape compositions into a small offscreen image and checks the pixels that come back. A
 * test turns XML into a composition, hands it to the filter feeding the output, renders at a
 * chosen timestamp and reads the RGBA buffer back. Helpers reduce that buffer to one pixel's
 * colour or to a string of covered columns, which is compared with an expected span. Plain
 * one-colour filters stand in for video inputs, so a wrong layer or a missing draw shows up as a
 * wrong colour. Filter level, inputs and composition persist between renders within a test, so the
 * order of the steps matters.
 */
#include "mixer/shape/vfilter_shape_compo.hpp"

#include "foundation/dispatch.hpp"
#include "mixer/context/vcontext_res.hpp"
#include "mixer/context/vcontext_shader.hpp"
#include "mixer/context/voutput.hpp"
#include "../mixer_gl_fixture.hpp"
#include "vshape_test_util.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

const c3_class solid_filter_class{"solid_filter", &vfilter_class};

// A filter that paints one colour over its frame, with frame parameters of
// its own.
struct solid_filter : vfilter {
    // The height comes first: the frame size test expects these values to give a width of 200 and
    // a height of 100.
    vcontext_frame_params params{100, 200, 1.0f};
    // Packed as 0xRRGGBBAA, the same layout at() returns, so the colour given to a filter can be
    // compared directly with a pixel read back.
    uint32_t rgba = 0x00ff00ff;
    solid_filter() { clazz = &solid_filter_class; }
};

// Paint callback installed by solid(); the downcast holds because it is set on solid_filter
// objects there. The program and its uniforms must be set before the frame is drawn, since the
// draw uses the program current at that moment.
void _solid_paint(vfilter* f, const _TDU_GL_M4* m) {
    auto* me = static_cast<solid_filter*>(f);
    vcontext_shader* s = vcontext_mixer_of(me->vout->context.get())->color_shader;
    glUseProgram(s->program);
    glUniformMatrix4fv(vcontext_shader_uniform(s, VRES_SHADER_U_MVP_MATRIX), 1, GL_FALSE, m->m);
    glUniform1i(vcontext_shader_uniform(s, VRES_SHADER_U_MODE), 0);
    glUniform4f(vcontext_shader_uniform(s, VRES_SHADER_U_COLOR), (me->rgba >> 24) / 255.0f,
                ((me->rgba >> 16) & 0xff) / 255.0f, ((me->rgba >> 8) & 0xff) / 255.0f,
                (me->rgba & 0xff) / 255.0f);
    vfilter_draw_frame(me, false);
}

// adopt() takes over the reference that new starts with, so the returned ref is the owner and the
// caller keeps it while the filter is in use as an input.
c3_ref<solid_filter> solid(voutput* out, uint32_t rgba) {
    c3_ref<solid_filter> f = c3_ref<solid_filter>::adopt(new solid_filter());
    vfilter_init(f.get(), out);
    // Points into the object itself, so a test that later assigns to params changes what is seen
    // through frame_params without setting it again.
    f->frame_params = &f->params;
    f->paint = _solid_paint;
    f->rgba = rgba;
    return f;
}

// A 16:9 frame whose coordinates start at the centre: 2vw by 2vh fills it, so 1vw is 32 pixels and
// 1vh is 18. A centred 1vw by 1vh shape covers columns 16 to 47 and rows 9 to 26, which is where
// most expected numbers below come from.
constexpr int32_t W = 64, H = 36;

class shape_compo_paint : public mixer_gl::fixture {
  protected:
    // The base goes first because it creates ctx, which the output is made from, and makes the
    // test's GL context current. Level 1 puts the filter at rest with its shapes showing; at level
    // 0 it would paint input 0 instead.
    void SetUp() override {
        fixture::SetUp();
        out = voutput_image_create(ctx.get());
        voutput_image_set_dimension(out.get(), W, H);
        filter = vfilter_shape_compo_create(out.get());
        filter->set_level(filter.get(), 1.0f);
        out->set_input(out.get(), filter.get());
    }
    // Undoes SetUp in reverse: the filter is detached from the output, then both are released
    // while the context still exists, and the base drops that last.
    void TearDown() override {
        out->set_input(out.get(), nullptr);
        filter.reset();
        out.reset();
        fixture::TearDown();
    }
    // Sets the composition of shapes (and animations) read from xml.
    void compo(const std::string& xml, vshape_resources* res = nullptr) {
        // The added root element lets xml hold shapes and animations side by side. A failed ASSERT
        // here leaves compo() but not the calling test, which goes on with the composition set
        // before.
        vshape_test::loaded l = vshape_test::load("<t>" + xml + "</t>");
        ASSERT_EQ(l.shapes, 1) << xml;
        vfilter_shape_compo_set_compo(filter.get(), l.compo.get(), res);
    }
    // Timestamps are in milliseconds, as the animation test shows with a duration of 1.0 lasting
    // from 1000 to 2000. Within this class the name hides the base fixture's render context.
    std::vector<uint8_t> render(int32_t timestamp = 0) {
        voutput_image_render(out.get(), timestamp);
        std::vector<uint8_t> px(static_cast<size_t>(voutput_image_get_buffer_size(out.get())));
        voutput_image_read_pixels(out.get(), px.data());
        return px;
    }
    // 0xRRGGBBAA of the pixel at x, y (y = 0 the bottom row).
    static uint32_t at(const std::vector<uint8_t>& px, int32_t x, int32_t y) {
        // Four bytes per pixel and W pixels per row: x = 32, y = 18 starts at byte (18 * 64 + 32)
        // * 4 = 4736. The bytes are widened to uint32_t before shifting, as a red above 127 moved
        // up 24 bits would not fit a signed int.
        const uint8_t* p = &px[(static_cast<size_t>(y) * W + x) * 4];
        return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    }
    static int red(const std::vector<uint8_t>& px, int32_t x, int32_t y) {
        return px[(static_cast<size_t>(y) * W + x) * 4];
    }
    // The columns of row y whose red component is above 127.
    static std::string row(const std::vector<uint8_t>& px, int32_t y) {
        // One character per column, so a failed comparison prints the row as a picture. Shapes
        // without red read as empty, so tests using this paint red or white.
        std::string s;
        for (int32_t x = 0; x < W; ++x)
            s += red(px, x, y) > 127 ? '#' : '.';
        return s;
    }

    c3_ref<voutput_image> out;
    c3_ref<vfilter_shape_compo> filter;
};

// The range is half open, and span(0, 0) means an empty row. Bounds are not checked: from and to
// must lie within 0 to W.
std::string span(int from, int to) {
    std::string s(W, '.');
    for (int x = from; x < to; ++x)
        s[static_cast<size_t>(x)] = '#';
    return s;
}

// Offsets count from the frame's centre, column 32. With x = -16px the 8 px shape is centred on 16
// and covers 12 to 20; its anchor of -4px shifts it right by 4, giving 16 to 24. Crops cut the
// sized shape: 8px off the left of 16 to 48 gives 24, and 0.25 of 32 off the right gives 40. Crops
// that add up to the whole size or more leave nothing.
TEST_F(shape_compo_paint, rects_are_placed_sized_and_anchored) {
    const struct {
        const char* attrs;
        int from, to; // columns covered in the middle row
    } cases[] = {
        {R"(x="0vw" y="0vh" width="1vw" height="1vh")", 16, 48},
        {R"(x="0vw" y="0vh" width="1vw" height="1vh" anchor-x="1")", 0, 32},
        {R"(x="0vw" y="0vh" width="1vw" height="1vh" anchor-x="-100%")", 32, 64},
        {R"(x="0px" width="32px" height="18px")", 16, 48}, // one px is one output pixel
        {R"(x="-16px" width="8px" height="18px" anchor-x="-4px")", 16, 24},
        {R"(width="1vw" height="1vh" scale="50%")", 24, 40},
        {R"(width="1vw" height="1vh" rotation="90deg")", 23, 41}, // 18 px tall turned on its side
        {R"(width="1vw" height="1vh" crop-left="50%")", 32, 48},
        {R"(width="1vw" height="1vh" crop-left="8px" crop-right="0.25")", 24, 40},
        {R"(width="1vw" height="1vh" crop-left="60%" crop-right="50%")", 0, 0},
        {R"(width="1vw" height="1vh" crop-top="1" crop-bottom="0")", 0, 0},
        {R"(width="1vw" height="1vh" alpha="0")", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attrs);
        compo(std::string(R"(<shapes><rect color="#ff0000" )") + c.attrs + "/></shapes>");
        const std::vector<uint8_t> px = render();
        EXPECT_EQ(row(px, H / 2), span(c.from, c.to));
    }
}

TEST_F(shape_compo_paint, shapes_paint_in_document_order_and_alpha_scales_the_colour_alpha) {
    compo(R"(<shapes><rect width="2vw" height="2vh" color="#0000ff"/>
             <rect width="1vw" height="1vh" color="#ffffff80" alpha="0.5"/></shapes>)");
    const std::vector<uint8_t> px = render();
    // 128 / 255 x 0.5 = 0.2509804 of white over blue.
    EXPECT_NEAR(red(px, 32, 18), 64, 1);
    // White adds 64 and the blue beneath keeps 255 - 64 = 191, so blue stays at full strength
    // while red rises to 64.
    EXPECT_NEAR(px[(18 * W + 32) * 4 + 2], 255 - 64 + 64, 1);
    EXPECT_EQ(at(px, 2, 2), 0x0000ffffu);
}

TEST_F(shape_compo_paint, the_level_drives_in_and_out_animations) {
    compo(R"(<shapes><rect id="r" width="1vw" height="1vh" color="#ffffff"/></shapes><animations>
        <animation shape="r" attr="alpha" phase="in" from="0" to="1"/>
        <animation shape="r" attr="x" phase="out" to="-2vw" delay="0.5t" duration="0.5t"/>
      </animations>)");
    // At rest the shape shows its own values.
    EXPECT_EQ(red(render(0), 32, 18), 255);
    // The run is timed from the first render after move_in, not from the call: 1000 shows its
    // start, 1500 the middle and 2000 the end.
    filter->set_duration(filter.get(), 1.0f);
    filter->move_in(filter.get());
    EXPECT_EQ(red(render(1000), 32, 18), 0);
    EXPECT_EQ(filter->_eval_state, VFILTER_SHAPE_COMPO_ANIMATING);
    EXPECT_NEAR(red(render(1500), 32, 18), 128, 1);
    EXPECT_EQ(red(render(2000), 32, 18), 255);
    EXPECT_EQ(filter->_eval_state, VFILTER_SHAPE_COMPO_CURRENT);
    // Out: alpha holds its in end value; x moves in the second half.
    filter->move_out(filter.get());
    EXPECT_EQ(row(render(3000), 18), span(16, 48));
    EXPECT_EQ(row(render(3500), 18), span(16, 48));
    // The delay of 0.5t holds x still until 3500. At 3750 half of the remaining 500 ms has passed,
    // so x is at -1vw, 32 pixels left: 16 to 48 becomes -16 to 16, of which 0 to 16 is visible.
    EXPECT_EQ(row(render(3750), 18), span(0, 16));
    // After the run the level is 0 and no input 0: the last values stay.
    EXPECT_EQ(row(render(4500), 18), span(0, 0));
    EXPECT_EQ(filter->_level, 0.0f);
    EXPECT_EQ(row(render(5000), 18), span(0, 0));
}

TEST_F(shape_compo_paint, at_level_zero_only_input_zero_is_painted) {
    c3_ref<solid_filter> in = solid(out.get(), 0x00ff00ff);
    filter->put_input(filter.get(), 0, in.get());
    compo(R"(<shapes><rect width="1vw" height="1vh" color="#ff0000"/></shapes>)");
    filter->set_level(filter.get(), 0.0f);
    std::vector<uint8_t> px = render();
    EXPECT_EQ(at(px, 32, 18), 0x00ff00ffu);
    EXPECT_EQ(at(px, 2, 2), 0x00ff00ffu);
    // Above level 0 the shapes take over. Without animations the level does not fade them, and
    // input 0 disappears from the corner because no shape refers to it.
    filter->set_level(filter.get(), 0.5f);
    px = render();
    EXPECT_EQ(at(px, 32, 18), 0xff0000ffu);
    EXPECT_EQ(at(px, 2, 2), 0x000000ffu);
}

// A blue background lies under the video, so a shape that draws nothing shows as blue. An alpha of
// 2 looks the same as full opacity.
TEST_F(shape_compo_paint, video_shapes_draw_their_input_with_constant_alpha) {
    c3_ref<solid_filter> in = solid(out.get(), 0x00ff00ff);
    filter->put_input(filter.get(), 1, in.get());
    const struct {
        const char* attrs;
        uint32_t centre, corner;
    } cases[] = {
        {R"(channel="1")", 0x00ff00ffu, 0x00ff00ffu},                          // full frame
        {R"(channel="1" width="1vw" height="1vh")", 0x00ff00ffu, 0x0000ffffu}, // in its rectangle
        {R"(channel="1" width="1vw" height="1vh" alpha="2")", 0x00ff00ffu, 0x0000ffffu},
        {R"(channel="1" width="1vw" height="1vh" alpha="0")", 0x0000ffffu, 0x0000ffffu},
        {R"(channel="2" width="1vw" height="1vh")", 0x0000ffffu, 0x0000ffffu}, // no input there
        {R"(channel="6" width="1vw" height="1vh")", 0x0000ffffu, 0x0000ffffu}, // no such channel
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attrs);
        compo(std::string(R"(<shapes><rect width="2vw" height="2vh" color="#0000ff"/><video )") + c.attrs +
              "/></shapes>");
        const std::vector<uint8_t> px = render();
        EXPECT_EQ(at(px, 32, 18), c.centre);
        EXPECT_EQ(at(px, 2, 2), c.corner);
    }
    compo(R"(<shapes><rect width="2vw" height="2vh" color="#0000ff"/>
             <video channel="1" width="1vw" height="1vh" alpha="0.5"/></shapes>)");
    const std::vector<uint8_t> px = render();
    const uint8_t* p = &px[(18 * W + 32) * 4];
    // Half of the green over half of the blue: 0.5 * 255 is about 128 in both components.
    EXPECT_NEAR(p[1], 128, 1);
    EXPECT_NEAR(p[2], 128, 1);
}

TEST_F(shape_compo_paint, the_frame_size_follows_input_zero_behind_a_first_video_shape) {
    c3_ref<solid_filter> in = solid(out.get(), 0x00ff00ff);
    filter->put_input(filter.get(), 0, in.get());
    compo(R"(<shapes><video channel="2"/></shapes>)");
    render();
    EXPECT_EQ(filter->_frame_params.width, 200);
    EXPECT_EQ(filter->_frame_params.height, 100);
    in->params = {50, 80, 1.0f};
    // Bit 0 stands for input 0. While it is clear, update_frame does not pick up the new size and
    // reports no change; with it set, the width becomes 80.
    filter->new_input_frame_params_mask = 0;
    EXPECT_FALSE(filter->update_frame(filter.get(), false));
    filter->new_input_frame_params_mask = 1;
    EXPECT_TRUE(filter->update_frame(filter.get(), false));
    EXPECT_EQ(filter->_frame_params.width, 80);
    // Channel 0 (or another first shape) keeps the output's frame size.
    compo(R"(<shapes><video channel="0"/></shapes>)");
    EXPECT_TRUE(filter->update_frame(filter.get(), false));
    EXPECT_EQ(filter->_frame_params.width, W);
    EXPECT_EQ(filter->_frame_params.height, H);
    // 36 * (16 / 9) / 64 = 1, square pixels. The repeated call below returns false because the
    // size has already been taken over.
    EXPECT_FLOAT_EQ(filter->_frame_params.pixel_aspect_ratio, H * (16.0f / 9.0f) / W);
    EXPECT_FALSE(filter->update_frame(filter.get(), false));
}

TEST_F(shape_compo_paint, image_shapes_need_their_resource_and_take_its_natural_size) {
    // A 2 x 2 white picture with alpha.
    std::vector<uint8_t> rgba(16, 255);
    // The picture borrows the vector's 2 * 2 * 4 = 16 bytes, so both must outlive the work done on
    // the resource.
    vres_native_image img{2, 2, 8, 1, rgba.data()};
    c3_ref<vres_image_def> def = vres_image_def_create();
    def->native_image = &img;
    float size[2] = {0, 0};
    c3_ref<vres> res = vcontext_acquire_res(ctx.get(), def.get(), nullptr, size);
    ASSERT_TRUE(res);

    vshape_test::loaded l = vshape_test::load(R"(<t><shapes><image src="pic"/></shapes></t>)");
    // Not loaded yet: nothing drawn.
    vfilter_shape_compo_set_compo(filter.get(), l.compo.get(), nullptr);
    EXPECT_EQ(row(render(), 18), span(0, 0));
    c3_ref<vshape_resources> r = vshape_resources_create();
    // The natural size: one unit wide and high is a quarter of the frame's
    // width (A = 16/9 units) and half its height.
    vshape_resources_set_item(r.get(), 0, res.get(), 16.0f / 9.0f, 1.0f);
    vfilter_shape_compo_set_compo(filter.get(), l.compo.get(), r.get());
    std::vector<uint8_t> px = render();
    // The natural size of 16/9 by 1 comes out as 32 by 18 pixels, centred. Row 4 lies below the
    // picture's first row, 9, and stays empty.
    EXPECT_EQ(row(px, 18), span(16, 48));
    EXPECT_EQ(at(px, 32, 18), 0xffffffffu);
    EXPECT_EQ(row(px, 4), span(0, 0));
    // With a width of its own, and faded.
    vshape_test::loaded l2 =
        vshape_test::load(R"(<t><shapes><image src="pic" width="8px" alpha="0.5"/></shapes></t>)");
    vfilter_shape_compo_set_compo(filter.get(), l2.compo.get(), r.get());
    px = render();
    EXPECT_NEAR(red(px, 32, 18), 128, 1);
    // 8 pixels around column 32 cover 28 to 35, so 27 is the first column outside.
    EXPECT_EQ(red(px, 27, 18), 0);
    vfilter_shape_compo_set_compo(filter.get(), nullptr, nullptr);
    EXPECT_EQ(filter->_eval_state, VFILTER_SHAPE_COMPO_NONE);
    r.reset();
    res.reset();
    // The last release of the picture runs on "gl-res-load".
    dispatch_sync(me->_res_queue.get(), [] {});
    def->native_image = nullptr;
}

} // namespace
