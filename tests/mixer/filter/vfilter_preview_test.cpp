// The preview filter on EGL/llvmpipe: input 0 under a 2 x 2 grid of
// thumbnails, and the rectangles it reports in user-interface units.
#include "mixer/filter/vfilter_preview.hpp"

#include "mixer_filter_fixture.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using mixer_filter::make_color;

// Paints coloured inputs through the preview filter and probes pixels at the corners of thumbnails
// and just beyond them, where a rectangle off by one pixel would show. The first test leaves
// channels 2 and 4 empty and also asks for rectangles in user-interface units, which are the pixel
// values divided by ui2vp_scale. The second connects four thumbnails and checks which channel
// lands in which place.
constexpr uint32_t k_red = 0xff0000ff, k_green = 0x00ff00ff, k_blue = 0x0000ffff;

using vfilter_preview_test = mixer_filter::fixture;

// Three margins and two thumbnails make up each direction: (1920 - 3 * 40) / 2 = 900 and (1080 - 3
// * 40) / 2 = 480. The right column thus starts at 40 + 900 + 40 = 980.
TEST_F(vfilter_preview_test, thumbnails_take_the_grid_from_the_bottom_right_with_the_margin) {
    // 1920 x 1080 at scale 2: margin roundf(1920 / 48 / 2) x 2 = 40,
    // thumbnails 900 x 480; channel 3 bottom right, channel 1 bottom left.
    c3_ref<voutput_image> o = image(1920, 1080);
    o->ui2vp_scale = 2.0f;
    c3_ref<vfilter_preview> f = vfilter_preview_create(o.get());
    EXPECT_EQ(f->clazz, &vfilter_class);
    c3_ref<mixer_filter::color_filter> in0 = make_color(o.get(), k_red);
    c3_ref<mixer_filter::color_filter> in1 = make_color(o.get(), k_green);
    c3_ref<mixer_filter::color_filter> in3 = make_color(o.get(), k_blue);
    f->put_input(f.get(), 0, in0.get());
    f->put_input(f.get(), 1, in1.get());
    f->put_input(f.get(), 3, in3.get());
    o->set_input(o.get(), f.get());

    // Level 0: input 0 alone.
    voutput_image_render(o.get(), 0);
    EXPECT_EQ(at(pixels(o.get()), 1920, 500, 300), k_red);
    // At level 0 the thumbnail inputs are not even painted, rather than painted and hidden.
    EXPECT_EQ(in1->paints + in3->paints, 0);

    f->set_level(f.get(), 1.0f);
    voutput_image_render(o.get(), 40);
    const std::vector<uint8_t> px = pixels(o.get());
    struct {
        int32_t x, y;
        uint32_t want;
    } const rows[] = {
        {980, 40, k_blue},   {1879, 519, k_blue}, {979, 40, k_red}, {1880, 40, k_red},  {40, 40, k_green},
        {939, 519, k_green}, {40, 520, k_red},    {39, 39, k_red},  {1000, 700, k_red}, {500, 700, k_red},
    };
    for (const auto& r : rows)
        EXPECT_EQ(at(px, 1920, r.x, r.y), r.want) << r.x << "," << r.y;

    // The same places in user-interface units.
    struct {
        int32_t index;
        // Halved from the pixels above: 980 becomes 490 and 900 becomes 450. A channel without an
        // input still gets an answer. Channel 2 has one connected channel above it, so it gets the
        // second place, bottom left; 4 and 5 have none above them and get the first.
        vfilter_layout_rect want;
    } const rects[] = {
        {0, {0, 0, 960, 540}},    {3, {490, 20, 450, 240}},
        {1, {20, 20, 450, 240}},  {2, {20, 20, 450, 240}}, // would take channel 1's place
        {4, {490, 20, 450, 240}},                          // the highest place
        {5, {490, 20, 450, 240}},
    };
    for (const auto& r : rects) {
        vfilter_layout_rect got;
        ASSERT_EQ(vfilter_preview_get_rect(f.get(), r.index, &got), 0) << r.index;
        EXPECT_EQ(got.x, r.want.x) << r.index;
        EXPECT_EQ(got.y, r.want.y) << r.index;
        EXPECT_EQ(got.width, r.want.width) << r.index;
        EXPECT_EQ(got.height, r.want.height) << r.index;
    }
    // Starts with ones, so the width of 0 checked at the end must have been written by a failing
    // call.
    vfilter_layout_rect got{1, 1, 1, 1};
    EXPECT_EQ(vfilter_preview_get_rect(f.get(), -1, &got), TDU_ERR_ILLEGAL_ARGUMENT);
    o->ui2vp_scale = 0.0f;
    EXPECT_EQ(vfilter_preview_get_rect(f.get(), 1, &got), TDU_ERR_ILLEGAL_STATE);
    EXPECT_EQ(got.width, 0);
    o->set_input(o.get(), nullptr);
}

TEST_F(vfilter_preview_test, four_thumbnails_fill_the_grid_in_channel_order) {
    // 480 x 270 at scale 1: margin 10, thumbnails 225 x 120.
    c3_ref<voutput_image> o = image(480, 270);
    c3_ref<vfilter_preview> f = vfilter_preview_create(o.get());
    const uint32_t colours[5] = {0x202020ff, 0xff0000ff, 0x00ff00ff, 0x0000ffff, 0xffff00ff};
    std::vector<c3_ref<mixer_filter::color_filter>> in;
    for (int32_t c = 0; c < 5; ++c) {
        in.push_back(make_color(o.get(), colours[c]));
        f->put_input(f.get(), c, in.back().get());
    }
    f->set_level(f.get(), 1.0f);
    o->set_input(o.get(), f.get());
    voutput_image_render(o.get(), 0);
    const std::vector<uint8_t> px = pixels(o.get());
    // Channel 1 top left, 2 top right, 3 bottom left, 4 bottom right.
    struct {
        // Columns span x 10 to 234 and 245 to 469, rows y 10 to 129 and 140 to 259. Points in the
        // margins, such as (240, 135), show input 0.
        int32_t x, y, channel;
    } const rows[] = {{10, 259, 1},  {469, 259, 2}, {470, 259, 0}, {10, 10, 3},
                      {469, 129, 4}, {240, 135, 0}, {5, 5, 0}};
    for (const auto& r : rows)
        EXPECT_EQ(at(px, 480, r.x, r.y), colours[r.channel]) << r.x << "," << r.y;
    o->set_input(o.get(), nullptr);
}

} // namespace
