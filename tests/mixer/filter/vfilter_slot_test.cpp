// The slot multiview: its schedule, where the slices stand and its border
// shapes.
#include "mixer/filter/vfilter_slot.hpp"

#include "transition_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using namespace transition_test;

// Each row lists the steps in the order they run. The outside element gets no step, and the steps
// share out 0 to 1 without gaps. The wanted times fit a weight of 1.2 for the first and last
// element and 1 for those between: with 4 inputs and 0 outside, elements 3, 2 and 1 weigh 1.2 + 1
// + 1 = 3.2, so the first step ends at 1.2 / 3.2 = 0.375 and the second at 2.2 / 3.2 = 0.6875.
TEST(vfilter_slot, schedule) {
    struct row {
        int32_t count;
        int32_t outside;
        std::vector<vfilter_slot_entry> want;
    } const rows[] = {
        {4, 0, {{3, 0.0f, 0.375f}, {2, 0.375f, 0.6875f}, {1, 0.6875f, 1.0f}}},
        {4, 1, {{3, 0.0f, 1.2f / 3.4f}, {0, 1.2f / 3.4f, 2.4f / 3.4f}, {2, 2.4f / 3.4f, 1.0f}}},
        {4, 3, {{0, 0.0f, 0.375f}, {1, 0.375f, 0.6875f}, {2, 0.6875f, 1.0f}}},
        {3, 0, {{2, 0.0f, 1.2f / 2.2f}, {1, 1.2f / 2.2f, 1.0f}}},
        {3, 1, {{2, 0.0f, 0.5f}, {0, 0.5f, 1.0f}}},
        {2, 1, {{0, 0.0f, 1.0f}}},
        {1, 0, {}},
        {0, 0, {}},
    };
    for (const row& r : rows) {
        vfilter_slot_entry got[VFILTER_COMPOSER_INPUT_COUNT];
        const int32_t n = vfilter_slot_make_schedule(r.count, r.outside, got);
        // A wrong count has to end the test here, since the loop below indexes want by n.
        ASSERT_EQ(n, static_cast<int32_t>(r.want.size())) << r.count << " inputs, outside " << r.outside;
        for (int32_t s = 0; s < n; ++s) {
            EXPECT_EQ(got[s].element, r.want[s].element) << r.count << "/" << r.outside << " step " << s;
            EXPECT_NEAR(got[s].start, r.want[s].start, 1e-6f) << r.count << "/" << r.outside << " step " << s;
            EXPECT_NEAR(got[s].end, r.want[s].end, 1e-6f) << r.count << "/" << r.outside << " step " << s;
        }
    }
}

class slot : public fixture {
  protected:
    void SetUp() override {
        fixture::SetUp();
        f = vfilter_slot_create(out.get());
        for (uint32_t c : {k_red, k_green, k_blue})
            pics.push_back(make_picture(out.get(), c));
    }
    // The input comes off the output while the filter and its pictures still exist; that
    // deactivation is what gives the filter's buffers back.
    void TearDown() override {
        out->set_input(out.get(), nullptr);
        f.reset();
        pics.clear();
        fixture::TearDown();
    }
    image render3(float level) {
        f->put_input(f.get(), 2, pics[2].get());
        return render(f.get(), pics[0].get(), pics[1].get(), level);
    }
    void set_float(int32_t index, float v) {
        vprop_value val{};
        val.f32 = v;
        vfilter_set_prop(f.get(), index, &val);
    }
    // Where element k's painting matrix puts the frame's origin, in frame
    // units, relative to element 0.
    float x_of(int32_t k) const {
        // In the column-major layout m[12] is the x translation and m[0] the x scale, so the
        // division brings the offset back to frame units.
        const _TDU_GL_M4& m0 = f->_elements[0].matrix;
        return (f->_elements[k].matrix.m[12] - m0.m[12]) / m0.m[0];
    }
    c3_ref<vfilter_slot> f;
    std::vector<c3_ref<picture>> pics;
};

TEST_F(slot, slices_at_level_one) {
    const image img = render3(1.0f);
    ASSERT_EQ(f->_element_count, 3);
    // w is one slice of a frame 2a wide, hb half of a 0.04 border. On 160 pixels a slice takes
    // 53.3, which puts the slice middles near 26, 80 and 133 and the bands at 53.3 and 106.7.
    const float a = out->frame_aspect_ratio, w = 2.0f * a / 3.0f, hb = 0.02f;
    EXPECT_NEAR(x_of(1), w + hb, 1e-5f);
    EXPECT_NEAR(x_of(2), 2.0f * w + hb, 1e-5f);
    // Three slices of a 160-pixel row, white bands between them.
    EXPECT_TRUE(near_rgb(img, 26, 45, 255, 0, 0));
    EXPECT_TRUE(near_rgb(img, 80, 45, 0, 255, 0));
    EXPECT_TRUE(near_rgb(img, 133, 45, 0, 0, 255));
    EXPECT_TRUE(near_rgb(img, 53, 45, 255, 255, 255, 60));
    EXPECT_TRUE(near_rgb(img, 107, 45, 255, 255, 255, 60));
}

TEST_F(slot, slices_enter_from_the_right_farthest_first) {
    // 3 inputs, outside element 0: element 2 over (0, 0.545), then 1.
    render3(0.3f);
    const float a = out->frame_aspect_ratio, b = 0.04f;
    EXPECT_NEAR(x_of(1), 2.0f * a + b, 1e-5f); // still waiting beyond the edge
    // Its resting place is 2w + b / 2 and its waiting place 2a + b. At level 0.3 its step is 0.3 /
    // 0.545 = 0.55 done, so it must be strictly between them, whatever the easing.
    EXPECT_GT(x_of(2), 2.0f * 2.0f * a / 3.0f + b / 2.0f);
    EXPECT_LT(x_of(2), 2.0f * a + b);
    const image img = render3(0.3f);
    EXPECT_TRUE(near_rgb(img, 20, 45, 255, 0, 0));
    EXPECT_TRUE(near_rgb(img, 158, 45, 0, 0, 255));
}

TEST_F(slot, centred_slices_show_the_middle_of_their_picture) {
    vprop_value on{};
    on.i32 = 1;
    vfilter_set_prop(f.get(), 3, &on);
    render3(1.0f);
    // Slice i's texture is shifted so that the slice's centre samples the
    // picture's centre.
    const float a = out->frame_aspect_ratio, w = 2.0f * a / 3.0f;
    for (int32_t i = 1; i < 3; ++i) {
        const _TDU_GL_M3& t = f->_elements[i].tex_matrix;
        // Subtracting x_of(i) turns the slice's centre from frame units into the coordinates the
        // texture matrix takes.
        const float centre = -a + (static_cast<float>(i) + 0.5f) * w - x_of(i); // in the quad's own units
        EXPECT_NEAR(t.m[0] * centre + t.m[6], 0.5f, 1e-4f) << i;
    }
}

TEST_F(slot, border_shapes_follow_the_thickness) {
    set_float(2, 0.0f);
    const image img = render3(1.0f);
    EXPECT_EQ(f->_border.buffer, 0u);
    // Without a border the slices meet at 53.3, inside this pixel, so either neighbour's colour is
    // right.
    EXPECT_TRUE(near_rgb(img, 53, 45, 255, 0, 0, 60) || near_rgb(img, 53, 45, 0, 255, 0, 60));
    const uint32_t quad = f->_quad.buffer;
    ASSERT_NE(quad, 0u);
    render3(1.0f);
    EXPECT_EQ(f->_quad.buffer, quad); // nothing changed: nothing rebuilt
    set_float(2, 0.04f);
    render3(1.0f);
    EXPECT_NE(f->_quad.buffer, quad);
    EXPECT_NE(f->_border.buffer, 0u);
    for (int32_t k = 0; k < 3; ++k)
        EXPECT_EQ(f->_elements[k].shape.buffer, f->_quad.buffer) << k;
    out->set_input(out.get(), nullptr);
    // Deactivation frees the shapes and also clears the elements' copies of the buffer name.
    EXPECT_EQ(f->_border.buffer, 0u);
    EXPECT_EQ(f->_elements[0].shape.buffer, 0u);
}

} // namespace
