#include "mixer/filter/vfilter_duplex.hpp"

#include "transition_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace transition_test;

using vfilter_duplex_test = fixture;

TEST_F(vfilter_duplex_test, corners_and_travel_for_each_direction) {
    c3_ref<vfilter_duplex> d = vfilter_duplex_create(out.get());
    EXPECT_STREQ(d->clazz->name, "vfilter_composer");
    const float a = 16.0f / 9.0f;
    struct row {
        float degrees, b;
        float p[6][2];
        float start[2]; // offset at level 0
    } const rows[] = {
        // Upwards: the window comes from below, the band on its top edge.
        {90, 0.1f, {{-a, -1}, {a, -1}, {-a, 1}, {a, 1}, {-a, 1.1f}, {a, 1.1f}}, {0, -2.1f}},
        // From the right edge leftwards, the band on the window's left.
        {180, 0.1f, {{a, -1}, {a, 1}, {-a, -1}, {-a, 1}, {-a - 0.1f, -1}, {-a - 0.1f, 1}}, {2 * a + 0.1f, 0}},
        {0, 0.0f, {{-a, 1}, {-a, -1}, {a, 1}, {a, -1}, {a, 1}, {a, -1}}, {-2 * a, 0}},
    };
    for (const row& r : rows) {
        vfilter_duplex_set_geometry(d.get(), a, r.degrees * static_cast<float>(M_PI) / 180.0f, r.b);
        for (int i = 0; i < 6; ++i) {
            EXPECT_NEAR(d->_p[i][0], r.p[i][0], 1e-5) << r.degrees << " P" << i;
            EXPECT_NEAR(d->_p[i][1], r.p[i][1], 1e-5) << r.degrees << " P" << i;
        }
        float off[2];
        vfilter_duplex_offset(d.get(), 0.0f, off);
        EXPECT_NEAR(off[0], r.start[0], 1e-5) << r.degrees;
        EXPECT_NEAR(off[1], r.start[1], 1e-5) << r.degrees;
        // At the end the window covers the frame; the level is clamped.
        for (float end : {1.0f, 1.5f}) {
            vfilter_duplex_offset(d.get(), end, off);
            EXPECT_NEAR(off[0], 0.0f, 1e-6);
            EXPECT_NEAR(off[1], 0.0f, 1e-6);
        }
        vfilter_duplex_offset(d.get(), -1.0f, off);
        EXPECT_NEAR(off[1], r.start[1], 1e-5) << r.degrees;
    }
    // Upwards with b = 0.1: at level 0 the band sits just below the frame,
    // at level 1 just above it.
    vfilter_duplex_set_geometry(d.get(), a, static_cast<float>(M_PI) / 2.0f, 0.1f);
    float off[2];
    vfilter_duplex_offset(d.get(), 0.0f, off);
    EXPECT_NEAR(d->_p[4][1] + off[1], -1.0f, 1e-5);
    EXPECT_NEAR(d->_p[2][1] + off[1], -1.1f, 1e-5);
    EXPECT_NEAR(d->_w, 1.0f, 1e-6);
    EXPECT_NEAR(d->_h, a, 1e-6);
}

} // namespace
