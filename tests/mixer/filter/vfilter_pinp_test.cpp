// The picture-in-picture multiview: the inset's pose, how it comes in, its
// border and when its shapes are rebuilt.
#include "mixer/filter/vfilter_pinp.hpp"

#include "transition_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using namespace transition_test;

// Checks the inset in two ways: the pose computed for a level is compared with exact numbers, and
// rendered pictures are probed for the colours of background, inset and border. The constants are
// property indices, written through set_float before a pose is computed or a frame rendered. Frame
// units run from -a to a across and from -1 to 1 upwards, while picture rows count from the top,
// so a negative y position lies in the lower half. Shape buffers exist only after a render, so
// tests that look at them render first.
enum : int32_t { k_thickness = 2, k_radius = 3, k_pos_x = 4, k_pos_y = 5, k_scale = 6, k_roll = 9 };

// Holds one filter with its default properties for each test, along with the output's aspect
// ratio, which is the half width of the frame when the half height is 1.
class pinp : public fixture {
  protected:
    void SetUp() override {
        fixture::SetUp();
        f = vfilter_pinp_create(out.get());
        a = out->frame_aspect_ratio;
    }
    // The output drops the filter and the filter is released before the base fixture tears down
    // what both were made from.
    void TearDown() override {
        out->set_input(out.get(), nullptr);
        f.reset();
        fixture::TearDown();
    }
    // The value is zeroed first, then only its float member is set, so this suits float properties
    // alone.
    void set_float(int32_t index, float v) {
        vprop_value val{};
        val.f32 = v;
        vfilter_set_prop(f.get(), index, &val);
    }
    // Reads a shape back from its GL buffer as x, y pairs: vertex i is at 2 * i and 2 * i + 1. It
    // needs a current context and leaves no array buffer bound.
    std::vector<float> buffer_of(const vgeom_shape& s) {
        std::vector<float> v(static_cast<size_t>(2 * s.count));
        glBindBuffer(GL_ARRAY_BUFFER, s.buffer);
        glGetBufferSubData(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(v.size() * sizeof(float)), v.data());
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        return v;
    }
    c3_ref<vfilter_pinp> f;
    float a = 0.0f;
};

// The last argument of vfilter_pinp_pose_at picks how the inset arrives: true slides it in at its
// final size, false shrinks it from the full frame.
TEST_F(pinp, defaults_at_level_one) {
    const vfilter_pinp_pose p = vfilter_pinp_pose_at(f.get(), 1.0f, a, true);
    EXPECT_FLOAT_EQ(p.px, 0.574f * a);
    EXPECT_FLOAT_EQ(p.py, -0.537f);
    EXPECT_FLOAT_EQ(p.s, 0.33f);
    EXPECT_FLOAT_EQ(p.hw, a);
    EXPECT_FLOAT_EQ(p.hh, 1.0f);
    EXPECT_FLOAT_EQ(p.r, 0.1f);
    EXPECT_FLOAT_EQ(p.bt, 0.04f);

    c3_ref<picture> bg = make_picture(out.get(), k_red);
    c3_ref<picture> in = make_picture(out.get(), k_green);
    const image img = render(f.get(), bg.get(), in.get(), 1.0f);
    // The inset's centre in a 160 x 90 picture: x = (0.574 + 1) / 2 * 160,
    // y = (1 + 0.537) / 2 * 90 from the top; half size 26.4 x 14.85.
    EXPECT_TRUE(near_rgb(img, 126, 69, 0, 255, 0));
    EXPECT_TRUE(near_rgb(img, 40, 30, 255, 0, 0));
    EXPECT_TRUE(near_rgb(img, 126, 30, 255, 0, 0));
    // The border shape is 0.08 larger on each side, its radius 0.04 larger,
    // before the inset's scale: its strip ends on the right side, at
    // (A + 0.08, +-(1 + 0.08 - 0.14)).
    ASSERT_NE(f->_border.buffer, 0u);
    const std::vector<float> v = buffer_of(f->_border);
    ASSERT_EQ(v.size(), 2u * VGEOM_ROUNDED_RECT_STRIP_VERTICES);
    // Vertices 130 and 131 are the two ends of the straight right side: x is a + 0.08, and y is
    // 1.08 - 0.14 = 0.94 and its negative.
    EXPECT_FLOAT_EQ(v[2 * 130], a + 0.08f);
    EXPECT_FLOAT_EQ(v[2 * 130 + 1], 1.08f - 0.14f);
    EXPECT_FLOAT_EQ(v[2 * 131], a + 0.08f);
    EXPECT_FLOAT_EQ(v[2 * 131 + 1], 0.14f - 1.08f);
}

TEST_F(pinp, border_lies_behind_the_inset) {
    set_float(k_thickness, 0.1f);
    c3_ref<picture> bg = make_picture(out.get(), k_red);
    c3_ref<picture> in = make_picture(out.get(), k_green);
    const image img = render(f.get(), bg.get(), in.get(), 1.0f);
    // 0.2 x 0.33 frame units of white above the inset's top edge (y 54.2).
    EXPECT_TRUE(near_rgb(img, 126, 53, 255, 255, 255, 40));
    EXPECT_TRUE(near_rgb(img, 126, 57, 0, 255, 0));
    set_float(k_thickness, 0.0f);
    const image bare = render(f.get(), bg.get(), in.get(), 1.0f);
    EXPECT_TRUE(near_rgb(bare, 126, 53, 255, 0, 0));
    // Thickness 0 must also give up the buffer built for the earlier frame, not merely skip
    // drawing it.
    EXPECT_EQ(f->_border.buffer, 0u);
}

TEST_F(pinp, slides_in_from_the_nearer_edge) {
    struct row {
        float pos_x, pos_y;
        // One coordinate is 0 in each row, so the edge nearest to the resting place is
        // unambiguous.
        bool horizontal;
    } const rows[] = {{0.9f, 0.0f, true}, {-0.9f, 0.0f, true}, {0.0f, 0.9f, false}, {0.0f, -0.9f, false}};
    for (const row& r : rows) {
        set_float(k_pos_x, r.pos_x);
        set_float(k_pos_y, r.pos_y);
        const vfilter_pinp_pose end = vfilter_pinp_pose_at(f.get(), 1.0f, a, true);
        const vfilter_pinp_pose start = vfilter_pinp_pose_at(f.get(), 0.0f, a, true);
        const vfilter_pinp_pose mid = vfilter_pinp_pose_at(f.get(), 0.5f, a, true);
        // Half the size on screen, scale included: with the defaults dx is 0.33 * (0.04 + 16/9),
        // about 0.60, so a start outside the frame needs |px| above about 2.38.
        const float dx = end.s * (end.bt + end.hw), dy = end.s * (end.bt + end.hh);
        if (r.horizontal) {
            EXPECT_EQ(start.py, end.py) << r.pos_x;
            EXPECT_GT(std::fabs(start.px) - dx, a) << r.pos_x; // wholly outside
            EXPECT_EQ(std::signbit(start.px), std::signbit(r.pos_x));
            EXPECT_GT(std::fabs(mid.px), std::fabs(end.px));
        } else {
            EXPECT_EQ(start.px, end.px) << r.pos_y;
            EXPECT_GT(std::fabs(start.py) - dy, 1.0f) << r.pos_y;
            EXPECT_EQ(std::signbit(start.py), std::signbit(r.pos_y));
        }
        // Sliding keeps the inset's size.
        EXPECT_EQ(mid.s, end.s);
        EXPECT_EQ(mid.hw, end.hw);
    }
}

TEST_F(pinp, grows_out_of_the_full_frame) {
    const vfilter_pinp_pose p0 = vfilter_pinp_pose_at(f.get(), 0.0f, a, false);
    EXPECT_FLOAT_EQ(p0.s, 1.0f);
    EXPECT_FLOAT_EQ(p0.hw, a);
    EXPECT_FLOAT_EQ(p0.hh, 1.0f);
    EXPECT_FLOAT_EQ(p0.px, 0.0f);
    EXPECT_FLOAT_EQ(p0.py, 0.0f);
    EXPECT_FLOAT_EQ(p0.r, 0.0f);
    const vfilter_pinp_pose p = vfilter_pinp_pose_at(f.get(), 0.5f, a, false);
    // Halfway, the scale is the mean of 1 and 0.33, that is 0.665. The centre has covered half its
    // way, and bt is 0.04 times that scale, 0.0266.
    EXPECT_FLOAT_EQ(p.s, 0.5f * 0.33f + 0.5f);
    EXPECT_FLOAT_EQ(p.px, 0.5f * 0.574f * a);
    EXPECT_FLOAT_EQ(p.bt, 0.04f * (0.5f * 0.33f + 0.5f));
    // With the inset's input outgoing, the background's element is not 0.
    c3_ref<picture> bg = make_picture(out.get(), k_red);
    c3_ref<picture> in = make_picture(out.get(), k_green);
    f->set_outside_channel(f.get(), 1);
    // At level 0.01 the scale is still 0.01 * 0.33 + 0.99 = 0.9933, so a point well inside the
    // frame shows the inset's green.
    const image img = render(f.get(), bg.get(), in.get(), 0.01f);
    EXPECT_TRUE(near_rgb(img, 20, 20, 0, 255, 0, 20)); // almost the whole frame
}

TEST_F(pinp, roll_turns_the_inset) {
    set_float(k_roll, 90.0f);
    const vfilter_pinp_pose p = vfilter_pinp_pose_at(f.get(), 1.0f, a, true);
    const _TDU_GL_M4 id = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
    // With the identity as the first matrix, the result is the inset's own transform. It is stored
    // by columns: elements 0 and 1 are where the x axis goes, 12 and 13 the translation.
    const _TDU_GL_M4 m = vfilter_pinp_matrix(id, p);
    // The inset's x axis points up (counter-clockwise turn), scaled by s.
    EXPECT_NEAR(m.m[0], 0.0f, 1e-6f);
    EXPECT_NEAR(m.m[1], 0.33f, 1e-6f);
    EXPECT_NEAR(m.m[12], p.px, 1e-6f);
    EXPECT_NEAR(m.m[13], p.py, 1e-6f);
}

TEST_F(pinp, shapes_are_rebuilt_only_on_a_change) {
    c3_ref<picture> bg = make_picture(out.get(), k_red);
    c3_ref<picture> in = make_picture(out.get(), k_green);
    render(f.get(), bg.get(), in.get(), 1.0f);
    // A buffer name that stays the same over several frames stands for a shape that was not
    // rebuilt. Element 0 is the background, element 1 the inset.
    const uint32_t inset = f->_elements[1].shape.buffer, border = f->_border.buffer;
    const uint32_t full = f->_elements[0].shape.buffer;
    ASSERT_NE(inset, 0u);
    ASSERT_NE(border, 0u);
    set_float(k_pos_x, 0.2f); // moves the inset, changes no shape
    for (int i = 0; i < 3; ++i)
        render(f.get(), bg.get(), in.get(), 1.0f);
    EXPECT_EQ(f->_elements[1].shape.buffer, inset);
    EXPECT_EQ(f->_border.buffer, border);
    EXPECT_EQ(f->_elements[0].shape.buffer, full);
    // The border's corner radius follows the inset's, so this one property must replace both
    // shapes.
    set_float(k_radius, 0.3f);
    render(f.get(), bg.get(), in.get(), 1.0f);
    EXPECT_NE(f->_elements[1].shape.buffer, inset);
    EXPECT_NE(f->_border.buffer, border);
    EXPECT_FLOAT_EQ(f->_built_r, 0.3f);
    // Taken after the radius change, so the last comparison sees the effect of the thickness
    // alone.
    const uint32_t border2 = f->_border.buffer;
    set_float(k_thickness, 0.05f); // the border alone
    render(f.get(), bg.get(), in.get(), 1.0f);
    EXPECT_NE(f->_border.buffer, border2);
}

} // namespace
