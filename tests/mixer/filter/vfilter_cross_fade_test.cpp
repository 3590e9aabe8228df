/*
 * Renders the cross-fade at fixed levels and compares single pixels with the expected mix. The
 * level is the weight of input 1, and input 0 gets the rest. The paint counters of the pictures
 * show which inputs were really drawn.
 */
#include "mixer/filter/vfilter_cross_fade.hpp"

#include "transition_fixture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace transition_test;

using vfilter_cross_fade_test = fixture;

TEST_F(vfilter_cross_fade_test, properties_and_class) {
    c3_ref<vfilter_cross_fade> t = vfilter_cross_fade_create(out.get());
    ASSERT_TRUE(t);
    EXPECT_STREQ(t->clazz->name, "vfilter_cross_fade");
    ASSERT_EQ(vfilter_get_prop_count(t.get()), 1);
    EXPECT_STREQ(vfilter_get_prop_def(t.get(), 0)->name, "duration");
    // The duration property is the level machine's duration.
    const vprop_value two = {.f32 = 2.0f};
    vfilter_set_prop(t.get(), 0, &two);
    EXPECT_FLOAT_EQ(vfilter_get_duration(t.get()), 2.0f);
    EXPECT_EQ(t->input_count_max, 4);
}

TEST_F(vfilter_cross_fade_test, blends_input_1_over_input_0_by_the_level) {
    c3_ref<vfilter_cross_fade> t = vfilter_cross_fade_create(out.get());
    c3_ref<picture> a = make_picture(out.get(), k_red);
    c3_ref<picture> b = make_picture(out.get(), k_green);
    struct row {
        float level;
        int r, g;
    } const rows[] = {{0.0f, 255, 0}, {0.25f, 191, 64}, {0.5f, 128, 128}, {0.75f, 64, 191}, {1.0f, 0, 255}};
    // At 0.25 red keeps 0.75 x 255, about 191, and green gets 0.25 x 255, about 64. The second
    // point, near a corner, shows that the mix is not limited to the middle.
    for (const row& r : rows) {
        image img = render(t.get(), a.get(), b.get(), r.level);
        EXPECT_TRUE(near_rgb(img, 80, 45, r.r, r.g, 0)) << r.level;
        EXPECT_TRUE(near_rgb(img, 2, 2, r.r, r.g, 0)) << r.level;
    }
    // The ends paint one input directly.
    a->paints = b->paints = 0;
    render(t.get(), a.get(), b.get(), 1.0f);
    // The loop above painted both pictures, hence the reset counters. At level 1 input 0 is
    // skipped altogether.
    EXPECT_EQ(a->paints, 0);
    EXPECT_EQ(b->paints, 1);
}

// The remaining input is not scaled up to fill the gap: at 0.25 input 0 alone still gives 191, and
// input 1 alone 64.
TEST_F(vfilter_cross_fade_test, a_missing_input_leaves_the_other_with_its_share) {
    c3_ref<vfilter_cross_fade> t = vfilter_cross_fade_create(out.get());
    c3_ref<picture> a = make_picture(out.get(), k_red);
    c3_ref<picture> b = make_picture(out.get(), k_green);
    EXPECT_TRUE(near_rgb(render(t.get(), a.get(), nullptr, 0.25f), 80, 45, 191, 0, 0));
    EXPECT_TRUE(near_rgb(render(t.get(), nullptr, b.get(), 0.25f), 80, 45, 0, 64, 0));
    EXPECT_TRUE(near_rgb(render(t.get(), nullptr, nullptr, 0.25f), 80, 45, 0, 0, 0));
}

} // namespace
