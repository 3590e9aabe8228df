#include "mixer/filter/vfilter_flap.hpp"

#include "transition_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace transition_test;

using vfilter_flap_test = fixture;

constexpr float k_a = 16.0f / 9.0f;

void set_list(vfilter* f, int32_t index, float a, float b) {
    c3_ref<c3_array> lst = c3_array_f32_create(2);
    lst->items<float>()[0] = a;
    lst->items<float>()[1] = b;
    const vprop_value value = {.obj = lst.get()};
    vfilter_set_prop(f, index, &value);
}

TEST_F(vfilter_flap_test, float_list_getter) {
    c3_ref<vfilter_flap> f = vfilter_flap_create(out.get());
    ASSERT_TRUE(f);
    EXPECT_STREQ(f->clazz->name, "vfilter_flap");
    vfilter_prop unset = f->_margin_lst; // the same definition, no value
    unset.value.obj = nullptr;
    vfilter_prop bare; // no definition, no value
    struct row {
        const vfilter_prop* prop;
        int32_t index;
        float want;
    } const rows[] = {
        {&f->_scale_lst, 0, 1.0f},   {&f->_scale_lst, 1, 0.5f},  {&f->_margin_lst, 0, 0.0f},
        {&f->_margin_lst, 1, 0.03f}, {&f->_margin_lst, 2, 0.0f}, {&f->_margin_lst, -1, 0.0f},
        {&unset, 1, 0.03f},          {&bare, 0, 0.0f},           {nullptr, 0, 0.0f},
    };
    for (const row& r : rows)
        EXPECT_FLOAT_EQ(vfilter_prop_float_list_get(r.prop, r.index), r.want) << r.index;
    set_list(f.get(), 2, 0.7f, 0.9f);
    EXPECT_FLOAT_EQ(vfilter_prop_float_list_get(&f->_scale_lst, 1), 0.9f);
    EXPECT_FLOAT_EQ(vfilter_prop_float_list_get(&f->_scale_lst, 2), 0.0f);
}

// The default lists are made once: every flap holds the same two.
TEST_F(vfilter_flap_test, default_lists_are_shared) {
    c3_ref<vfilter_flap> f = vfilter_flap_create(out.get());
    c3_ref<vfilter_flap> g = vfilter_flap_create(out.get());
    EXPECT_NE(f->_scale_lst.value.obj, nullptr);
    EXPECT_EQ(f->_scale_lst.value.obj, g->_scale_lst.value.obj);
    EXPECT_EQ(f->_margin_lst.value.obj, g->_margin_lst.value.obj);
    EXPECT_NE(f->_scale_lst.value.obj, f->_margin_lst.value.obj);
}

TEST_F(vfilter_flap_test, layout_with_the_default_lists) {
    c3_ref<vfilter_flap> f = vfilter_flap_create(out.get());
    const vfilter_flap_layout l = vfilter_flap_layout_at(f.get(), k_a, 1.0f);
    EXPECT_FLOAT_EQ(l.s0, 1.0f);
    EXPECT_FLOAT_EQ(l.m1, 0.03f);
    EXPECT_FLOAT_EQ(l.s1, 0.5f);
    EXPECT_NEAR(l.theta, 40.0 * M_PI / 180.0, 1e-6);
    const double wf = 2.0 * k_a;
    const double x1 = 4.0 * (wf * std::cos(l.theta) - k_a) / (wf * std::sin(l.theta) + 4.0);
    EXPECT_NEAR(l.x1, x1, 1e-5);
    EXPECT_NEAR(l.wi, (k_a - x1 - 0.06) / 2.0, 1e-5);
    EXPECT_NEAR(l.inset_x, k_a - l.wi - 0.03f, 1e-5);
    EXPECT_NEAR(l.inset_half_w, l.wi / 0.5f, 1e-5);
    EXPECT_FLOAT_EQ(l.flap_pivot, -k_a);
    EXPECT_FLOAT_EQ(l.flap_half_w, k_a);
    // Halfway with outside channel 0 the inset is in place and the flap
    // half turned; with outside channel 1 the flap is turned and the inset
    // halfway out of the full frame.
    const vfilter_flap_layout half0 = vfilter_flap_layout_at(f.get(), k_a, 0.5f);
    EXPECT_NEAR(half0.flap_angle, l.theta / 2.0f, 1e-6);
    EXPECT_NEAR(half0.inset_scale, 0.5, 1e-6);
    f->set_outside_channel(f.get(), 1);
    const vfilter_flap_layout half1 = vfilter_flap_layout_at(f.get(), k_a, 0.5f);
    EXPECT_NEAR(half1.flap_angle, l.theta, 1e-6);
    EXPECT_NEAR(half1.inset_scale, 0.75, 1e-6);
    EXPECT_NEAR(half1.inset_half_w, 0.5f * k_a + 0.5f * l.wi / 0.5f, 1e-5);
    // A frame format wider than the output is limited to it.
    const vprop_value wide = {.f32 = 3.0f};
    vfilter_set_prop(f.get(), 4, &wide);
    EXPECT_FLOAT_EQ(vfilter_flap_layout_at(f.get(), k_a, 1.0f).ff, k_a);
}

TEST_F(vfilter_flap_test, pictures) {
    c3_ref<vfilter_flap> f = vfilter_flap_create(out.get());
    c3_ref<picture> a = make_picture(out.get(), k_red);
    c3_ref<picture> b = make_picture(out.get(), k_green);
    // The flap at the left, near its hinge; the inset at the right, with
    // black around it.
    image img = render(f.get(), a.get(), b.get(), 1.0f);
    EXPECT_TRUE(near_rgb(img, 8, 45, 255, 0, 0));
    EXPECT_TRUE(near_rgb(img, 140, 45, 0, 255, 0));
    EXPECT_TRUE(near_rgb(img, 140, 5, 0, 0, 0));
    EXPECT_TRUE(near_rgb(img, 159, 45, 0, 0, 0));
    EXPECT_TRUE(near_rgb(render(f.get(), a.get(), b.get(), 0.0f), 140, 5, 255, 0, 0));
    f->set_outside_channel(f.get(), 1);
    EXPECT_TRUE(near_rgb(render(f.get(), a.get(), b.get(), 0.0f), 8, 45, 0, 255, 0));
    // A missing input: nothing drawn.
    EXPECT_TRUE(near_rgb(render(f.get(), a.get(), nullptr, 1.0f), 8, 45, 0, 0, 0));
}

} // namespace
