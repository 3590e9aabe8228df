/*
 * Checks the cube first as numbers, through the pose computed for a level and an aspect, and then
 * as rendered pixels. The pose carries the turn, the depth, a matrix for each face and the face to
 * draw first.
 */
#include "mixer/filter/vfilter_cube.hpp"

#include "transition_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace transition_test;

using vfilter_cube_test = fixture;

const _TDU_GL_M4 k_identity = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};

// At the half the turn is 45 degrees and the cube is pushed back by an extra 1.15 x (sqrt 2 - 1) x
// a, about 0.85. Below 0.5 face 1 is drawn first, so that face 0 lands over it; from 0.5 on the
// order is swapped.
TEST_F(vfilter_cube_test, pose_at_the_half_and_the_draw_order_either_side) {
    const float a = 16.0f / 9.0f;
    vfilter_cube_pose p = vfilter_cube_pose_at(k_identity, 0.5f, a);
    EXPECT_DOUBLE_EQ(p.e, 0.5);
    EXPECT_NEAR(p.phi, -M_PI / 4, 1e-12);
    EXPECT_NEAR(p.z, -1.15 * (std::sqrt(2.0) - 1.0) * a - a, 1e-5);
    EXPECT_EQ(p.first_face, 0);
    struct row {
        float level;
        int32_t first;
    } const rows[] = {{0.01f, 1}, {0.25f, 1}, {0.499f, 1}, {0.5f, 0}, {0.75f, 0}, {0.99f, 0}};
    for (const row& r : rows)
        EXPECT_EQ(vfilter_cube_pose_at(k_identity, r.level, a).first_face, r.first) << r.level;
    // At the start face 0 stands flat at depth 0 (w = 1 there).
    p = vfilter_cube_pose_at(k_identity, 0.0f, a);
    EXPECT_NEAR(p.z, -a, 1e-5);
    for (int i = 0; i < 16; ++i) {
        // With column-major elements, entry 11 makes w = 1 - z / 8, and entry 10 drops z from the
        // clip depth.
        const float want = i == 10 ? 0.0f : (i == 11 ? -0.125f : k_identity.m[i]);
        EXPECT_NEAR(p.face[0].m[i], want, 1e-5) << i;
    }
}

TEST_F(vfilter_cube_test, both_faces_meet_in_the_middle_at_the_half) {
    c3_ref<vfilter_cube> t = vfilter_cube_create(out.get());
    ASSERT_TRUE(t);
    EXPECT_STREQ(t->clazz->name, "vfilter_cube");
    ASSERT_EQ(vfilter_get_prop_count(t.get()), 1);
    c3_ref<picture> a = make_picture(out.get(), k_red);
    c3_ref<picture> b = make_picture(out.get(), k_green);
    // The shared edge stands at column 80, so ten pixels to either side show different inputs.
    image half = render(t.get(), a.get(), b.get(), 0.5f);
    EXPECT_TRUE(near_rgb(half, 70, 45, 255, 0, 0));
    EXPECT_TRUE(near_rgb(half, 90, 45, 0, 255, 0));
    image early = render(t.get(), a.get(), b.get(), 0.1f);
    EXPECT_TRUE(near_rgb(early, 80, 45, 255, 0, 0));
    image late = render(t.get(), a.get(), b.get(), 0.9f);
    EXPECT_TRUE(near_rgb(late, 80, 45, 0, 255, 0));
    // The cube needs both faces: a missing input paints nothing.
    image alone = render(t.get(), a.get(), nullptr, 0.5f);
    EXPECT_TRUE(near_rgb(alone, 80, 45, 0, 0, 0));
}

} // namespace
