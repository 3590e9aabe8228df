#include "mixer/filter/vfilter_wipe.hpp"

#include "transition_fixture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace transition_test;

using vfilter_wipe_test = fixture;

void set_float(vfilter* f, int32_t index, float v) {
    const vprop_value value = {.f32 = v};
    vfilter_set_prop(f, index, &value);
}

TEST_F(vfilter_wipe_test, properties_in_their_order_with_their_defaults) {
    c3_ref<vfilter_wipe> w = vfilter_wipe_create(out.get());
    ASSERT_EQ(vfilter_get_prop_count(w.get()), 4);
    const char* names[] = {"duration", "direction", "border_color", "border_thickness"};
    for (int32_t i = 0; i < 4; ++i)
        EXPECT_STREQ(vfilter_get_prop_def(w.get(), i)->name, names[i]);
    EXPECT_FLOAT_EQ(w->_duration.value.f32, 1.0f);
    EXPECT_FLOAT_EQ(w->_direction_prop.value.f32, 180.0f);
    EXPECT_EQ(static_cast<uint32_t>(w->_border_color.value.i32), 0xFFFFFFFFu);
    EXPECT_FLOAT_EQ(w->_border_thickness.value.f32, 0.0f);
}

// At level 0.5 the moving edge crosses the middle of the frame; with a band
// of b frame units, the band spans b / 2 either side of it.
TEST_F(vfilter_wipe_test, each_direction_reveals_input_1_from_its_side) {
    c3_ref<vfilter_wipe> w = vfilter_wipe_create(out.get());
    c3_ref<picture> a = make_picture(out.get(), k_red);
    c3_ref<picture> b = make_picture(out.get(), k_green);
    const int32_t blue = 0x0000ffff;
    const vprop_value colour = {.i32 = blue};
    vfilter_set_prop(w.get(), 2, &colour);
    set_float(w.get(), 3, 0.2f); // 9 pixels of 90 rows, 9 of 160 columns
    struct row {
        float degrees;
        int32_t in1[2], in0[2], band[2]; // pixels (x, y), top left (0, 0)
    } const rows[] = {
        {180, {120, 45}, {40, 45}, {80, 45}}, // from the right, leftwards
        {0, {40, 45}, {120, 45}, {79, 45}},   // from the left, rightwards
        {90, {80, 70}, {80, 20}, {80, 45}},   // from the bottom, upwards
        {270, {80, 20}, {80, 70}, {80, 44}},  // from the top, downwards
    };
    for (const row& r : rows) {
        set_float(w.get(), 1, r.degrees);
        image img = render(w.get(), a.get(), b.get(), 0.5f);
        EXPECT_TRUE(near_rgb(img, r.in1[0], r.in1[1], 0, 255, 0)) << r.degrees;
        EXPECT_TRUE(near_rgb(img, r.in0[0], r.in0[1], 255, 0, 0)) << r.degrees;
        EXPECT_TRUE(near_rgb(img, r.band[0], r.band[1], 0, 0, 255)) << r.degrees;
    }
    // Early on input 0 still fills nearly everything, late input 1.
    set_float(w.get(), 1, 180);
    set_float(w.get(), 3, 0.0f);
    image early = render(w.get(), a.get(), b.get(), 0.1f);
    EXPECT_TRUE(near_rgb(early, 120, 45, 255, 0, 0));
    EXPECT_TRUE(near_rgb(early, 158, 45, 0, 255, 0));
    image late = render(w.get(), a.get(), b.get(), 0.9f);
    EXPECT_TRUE(near_rgb(late, 40, 45, 0, 255, 0));
    EXPECT_TRUE(near_rgb(late, 1, 45, 255, 0, 0));
}

TEST_F(vfilter_wipe_test, a_missing_input_paints_the_other_as_the_crossfade_does) {
    c3_ref<vfilter_wipe> w = vfilter_wipe_create(out.get());
    c3_ref<picture> a = make_picture(out.get(), k_red);
    c3_ref<picture> b = make_picture(out.get(), k_green);
    EXPECT_TRUE(near_rgb(render(w.get(), a.get(), nullptr, 0.25f), 80, 45, 191, 0, 0));
    EXPECT_TRUE(near_rgb(render(w.get(), nullptr, b.get(), 0.25f), 80, 45, 0, 64, 0));
    EXPECT_TRUE(near_rgb(render(w.get(), nullptr, nullptr, 0.25f), 80, 45, 0, 0, 0));
}

} // namespace
