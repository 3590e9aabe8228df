// The flat composition: elements for the present inputs once per
// activation, the frame-to-texture mapping of the shapes and the hooks.
#include "mixer/filter/vfilter_flat_compo.hpp"

#include "transition_fixture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace transition_test;

struct hook_log {
    int setups = 0;
    int updates = 0;
    int before = 0;
    int after = 0;
    int32_t outside = -1;
    int32_t count = -1;
};
hook_log g_log;

// Element k's shape is the frame's top half (y from 0 to 1).
void _setup_top_halves(vfilter_flat_compo* me) {
    ++g_log.setups;
    g_log.outside = me->_outside_element;
    g_log.count = me->_element_count;
    for (int32_t k = 0; k < me->_element_count; ++k)
        vgeom_make_box(&me->_elements[k].shape, -me->_aspect, 0.0f, me->_aspect, 1.0f);
}

class flat_compo : public fixture {
  protected:
    void SetUp() override {
        fixture::SetUp();
        g_log = {};
        f = vfilter_flat_compo_create(out.get());
        f->setup = _setup_top_halves;
        f->update = [](vfilter_flat_compo*) { ++g_log.updates; };
        f->before_element = [](vfilter_flat_compo*, int32_t) { ++g_log.before; };
        f->after_element = [](vfilter_flat_compo*, int32_t) { ++g_log.after; };
    }
    void TearDown() override {
        f.reset();
        fixture::TearDown();
    }
    c3_ref<vfilter_flat_compo> f;
};

TEST_F(flat_compo, a_shape_cuts_its_part_out_of_the_input) {
    // Bottom red, top green: the top-half shape shows the green half where
    // it is in the input's own frame; below it nothing is drawn.
    c3_ref<picture> p = make_picture(out.get(), k_red, k_green);
    const image img = render(f.get(), nullptr, p.get(), 1.0f);
    EXPECT_TRUE(near_rgb(img, 80, 20, 0, 255, 0));
    EXPECT_TRUE(near_rgb(img, 5, 40, 0, 255, 0));
    EXPECT_TRUE(near_rgb(img, 80, 70, 0, 0, 0));
    EXPECT_EQ(g_log.count, 1);
    EXPECT_EQ(g_log.outside, 0); // channel 0 empty: element 0 stands for it
    EXPECT_EQ(g_log.before, 1);
    EXPECT_EQ(g_log.after, 1);
}

TEST_F(flat_compo, level_zero_paints_only_the_outside_input) {
    c3_ref<picture> a = make_picture(out.get(), k_red);
    c3_ref<picture> b = make_picture(out.get(), k_blue);
    f->set_outside_channel(f.get(), 1);
    const image img = render(f.get(), a.get(), b.get(), 0.0f);
    EXPECT_TRUE(near_rgb(img, 80, 70, 0, 0, 255));
    EXPECT_EQ(a->paints, 0);
    EXPECT_EQ(g_log.setups, 0);
    EXPECT_EQ(g_log.updates, 0);
}

TEST_F(flat_compo, setup_runs_once_per_activation) {
    c3_ref<picture> a = make_picture(out.get(), k_red);
    c3_ref<picture> b = make_picture(out.get(), k_blue);
    f->set_outside_channel(f.get(), 1);
    render(f.get(), a.get(), nullptr, 1.0f);
    render(f.get(), a.get(), nullptr, 1.0f);
    EXPECT_EQ(g_log.setups, 1);
    EXPECT_EQ(g_log.updates, 2);
    // An input added later waits for the next activation.
    render(f.get(), a.get(), b.get(), 1.0f);
    EXPECT_EQ(g_log.count, 1);
    EXPECT_EQ(f->_element_count, 1);
    out->set_input(out.get(), nullptr); // deactivates: buffers go
    EXPECT_FALSE(f->_setup_done);
    EXPECT_EQ(f->_elements[0].shape.buffer, 0u);
    render(f.get(), a.get(), b.get(), 1.0f);
    EXPECT_EQ(g_log.setups, 2);
    EXPECT_EQ(g_log.count, 2);
    EXPECT_EQ(g_log.outside, 1);
    EXPECT_EQ(f->_elements[1].channel, 1);
}

TEST_F(flat_compo, without_inputs_only_the_update_runs) {
    const image img = render(f.get(), nullptr, nullptr, 1.0f);
    EXPECT_EQ(g_log.updates, 1);
    EXPECT_EQ(g_log.count, 0);
    EXPECT_EQ(g_log.before, 0);
    EXPECT_TRUE(near_rgb(img, 80, 45, 0, 0, 0));
}

} // namespace
