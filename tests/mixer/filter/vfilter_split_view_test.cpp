#include "mixer/filter/vfilter_split_view.hpp"

#include "transition_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace transition_test;

using vfilter_split_view_test = fixture;

constexpr float k_a = 16.0f / 9.0f;

void set_float(vfilter* f, int32_t index, float v) {
    const vprop_value value = {.f32 = v};
    vfilter_set_prop(f, index, &value);
}

void set_center(vfilter* f, bool on) {
    const vprop_value value = {.i32 = on ? 1 : 0};
    vfilter_set_prop(f, 5, &value);
}

TEST_F(vfilter_split_view_test, properties_keep_their_ids_and_flags) {
    c3_ref<vfilter_split_view> s = vfilter_split_view_create(out.get());
    ASSERT_EQ(vfilter_get_prop_count(s.get()), 6);
    const char* names[] = {"duration",           "separator_direction",
                           "separator_position", "separator_thickness",
                           "separator_color",    "center"};
    for (int32_t i = 0; i < 6; ++i) {
        const vprop_def* d = vfilter_get_prop_def(s.get(), i);
        EXPECT_STREQ(d->name, names[i]);
        EXPECT_EQ(d->prop_id, -1) << names[i];
        EXPECT_EQ(d->flags, i == 5 ? 0x16u : 0x06u) << names[i];
    }
    EXPECT_FLOAT_EQ(s->_direction_prop.value.f32, 75.0f);
    EXPECT_FLOAT_EQ(s->_position.value.f32, 0.5f);
    EXPECT_FLOAT_EQ(s->_thickness.value.f32, 0.04f);
    EXPECT_EQ(static_cast<uint32_t>(s->_color.value.i32), 0xFFFFFFFFu);
    EXPECT_EQ(s->_center.value.i32, 0);
}

// The separator runs across "separator_direction"; with "center" the
// quadrant of the direction picks the axis the pictures are shifted along.
TEST_F(vfilter_split_view_test, geometry_and_centring_targets) {
    c3_ref<vfilter_split_view> s = vfilter_split_view_create(out.get());
    EXPECT_EQ(vfilter_split_view_set_geometry(s.get(), k_a), 0);
    EXPECT_NEAR(s->_theta, 165.0 * M_PI / 180.0, 1e-5);
    EXPECT_FLOAT_EQ(s->_target0[0], 0.0f);
    EXPECT_FLOAT_EQ(s->_target1_tex[0], 0.0f);

    set_center(s.get(), true);
    struct row {
        float direction;
        int32_t q;
        float t0[2], t1[2];
    } const rows[] = {
        // theta 90: P = 1, t = 0, W = 1, V = hb = 0.02; d0 = 0.51, d1 = -0.51.
        {0.0f, 1, {0.0f, 0.51f}, {0.0f, -0.51f}},
        // theta 180: P = A, t = 0, W = A, V = 0.02; d0 = (A + 0.02) / 2.
        {90.0f, 2, {-(k_a + 0.02f) / 2.0f, 0.0f}, {(k_a + 0.02f) / 2.0f, 0.0f}},
        {180.0f, 3, {0.0f, -0.51f}, {0.0f, 0.51f}},
        {-90.0f, 0, {(k_a + 0.02f) / 2.0f, 0.0f}, {-(k_a + 0.02f) / 2.0f, 0.0f}},
    };
    for (const row& r : rows) {
        set_float(s.get(), 1, r.direction);
        EXPECT_EQ(vfilter_split_view_set_geometry(s.get(), k_a), r.q) << r.direction;
        for (int i = 0; i < 2; ++i) {
            EXPECT_NEAR(s->_target0[i], r.t0[i], 1e-4) << r.direction;
            EXPECT_NEAR(s->_target1_tex[i], r.t1[i], 1e-4) << r.direction;
        }
    }
    set_float(s.get(), 1, 0.0f);
    vfilter_split_view_set_geometry(s.get(), k_a);
    EXPECT_NEAR(s->_k, 0.02f / 1.02f, 1e-5);
}

TEST_F(vfilter_split_view_test, pictures) {
    c3_ref<vfilter_split_view> s = vfilter_split_view_create(out.get());
    c3_ref<picture> a = make_picture(out.get(), k_red, k_blue); // red below, blue above
    c3_ref<picture> b = make_picture(out.get(), k_green);
    // Direction 75: input 0 left, input 1 right, the white band through the
    // middle.
    image split = render(s.get(), a.get(), b.get(), 1.0f);
    EXPECT_TRUE(near_rgb(split, 10, 80, 255, 0, 0));
    EXPECT_TRUE(near_rgb(split, 150, 45, 0, 255, 0));
    EXPECT_TRUE(near_rgb(split, 80, 45, 255, 255, 255, 60));
    // Level 0: the outside input alone.
    EXPECT_TRUE(near_rgb(render(s.get(), a.get(), b.get(), 0.0f), 150, 80, 255, 0, 0));
    s->set_outside_channel(s.get(), 1);
    EXPECT_TRUE(near_rgb(render(s.get(), a.get(), b.get(), 0.0f), 10, 80, 0, 255, 0));
    s->set_outside_channel(s.get(), 0);

    // Direction 0: input 0 above the band. Without "center" its upper
    // (blue) half fills that side; with it the picture's middle moves up to
    // the middle of its side.
    set_float(s.get(), 1, 0.0f);
    image plain = render(s.get(), a.get(), b.get(), 1.0f);
    EXPECT_TRUE(near_rgb(plain, 80, 10, 0, 0, 255));
    EXPECT_TRUE(near_rgb(plain, 80, 35, 0, 0, 255));
    EXPECT_TRUE(near_rgb(plain, 80, 70, 0, 255, 0));
    set_center(s.get(), true);
    image centred = render(s.get(), a.get(), b.get(), 1.0f);
    EXPECT_TRUE(near_rgb(centred, 80, 10, 0, 0, 255));
    EXPECT_TRUE(near_rgb(centred, 80, 35, 255, 0, 0));
    EXPECT_TRUE(near_rgb(centred, 80, 70, 0, 255, 0));
    // A missing input leaves the other over the whole frame.
    EXPECT_TRUE(near_rgb(render(s.get(), nullptr, b.get(), 1.0f), 80, 10, 0, 255, 0));
}

} // namespace
