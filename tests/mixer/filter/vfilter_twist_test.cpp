#include "mixer/filter/vfilter_twist.hpp"

#include "mixer/maker/vprop_defs.hpp"
#include "transition_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

using namespace transition_test;

using vfilter_twist_test = fixture;

TEST_F(vfilter_twist_test, mesh_at_0_3_with_the_built_in_flags) {
    vfilter_twist_vertex v[VFILTER_TWIST_COLUMNS * VFILTER_TWIST_ROWS];
    double angle[VFILTER_TWIST_COLUMNS];
    const float a = 16.0f / 9.0f;
    const int32_t n = vfilter_twist_mesh(0.3f, a, true, false, v, angle);
    // The rightmost column stands edge-on, the leftmost has not moved, and
    // every column still faces the viewer.
    EXPECT_NEAR(std::fabs(angle[24]), M_PI / 2, 1e-6);
    EXPECT_LT(angle[24], 0.0);
    EXPECT_EQ(angle[0], 0.0);
    EXPECT_EQ(n, 25);
    for (int32_t i = 1; i < 25; ++i)
        EXPECT_LE(angle[i], angle[i - 1]) << i;
    // Column 0 is the flat picture's left edge, column 24 its right edge.
    EXPECT_FLOAT_EQ(v[0].x, -a);
    EXPECT_FLOAT_EQ(v[0].y, -1.0f);
    EXPECT_FLOAT_EQ(v[10].y, 1.0f);
    EXPECT_FLOAT_EQ(v[10].m, 1.0f);
    EXPECT_FLOAT_EQ(v[24 * 11].x, a);
    EXPECT_FLOAT_EQ(v[24 * 11 + 10].u, 1.0f);
    EXPECT_FLOAT_EQ(v[24 * 11 + 10].v, 1.0f);
    EXPECT_NEAR(v[24 * 11 + 10].y, 0.0f, 1e-6);
    EXPECT_NEAR(v[24 * 11 + 10].z, -1.0f, 1e-6);
    // Edge-on: the weight goes from 0.1 at the top to 0.5 at the bottom.
    EXPECT_NEAR(v[24 * 11 + 10].m, 0.1f, 1e-6);
    EXPECT_NEAR(v[24 * 11].m, 0.5f, 1e-6);
    // Later every column has turned past edge-on.
    EXPECT_EQ(vfilter_twist_mesh(0.95f, a, true, false, v, angle), 0);
    // Midway the middle column (12) stands edge-on: it and the 12 on its
    // left face the viewer.
    EXPECT_EQ(vfilter_twist_mesh(0.5f, a, true, false, v, angle), 13);
    EXPECT_NEAR(angle[12], -M_PI / 2, 1e-6);
}

TEST_F(vfilter_twist_test, the_index_table_is_one_strip_over_all_column_pairs) {
    const uint16_t* ix = vfilter_twist_indices();
    EXPECT_EQ(ix, vfilter_twist_indices());
    const uint16_t first_pair[24] = {0, 11, 1, 12, 2, 13, 3, 14, 4,  15, 5,  16,
                                     6, 17, 7, 18, 8, 19, 9, 20, 10, 21, 21, 11};
    EXPECT_TRUE(std::equal(first_pair, first_pair + 24, ix));
    EXPECT_EQ(ix[575], 264);
    EXPECT_EQ(ix[574], 274);
    EXPECT_EQ(*std::max_element(ix, ix + VFILTER_TWIST_INDEX_COUNT), 274);
}

class vfilter_twist_paint : public fixture {
  protected:
    c3_ref<vfilter_twist> make(bool with_shader = true) {
        c3_ref<vfilter_twist> t = vfilter_twist_create(out.get());
        EXPECT_EQ(vfilter_get_prop_count(t.get()), 2);
        const vprop_def* def = vfilter_get_prop_def(t.get(), 0);
        EXPECT_STREQ(def->name, "shader");
        if (with_shader) {
            // What the maker's load puts there: the built program.
            c3_ref<c3_obj> shader_def = def->autoinit();
            vcontext_shader* program =
                vcontext_load_shader(ctx.get(), static_cast<vres_shader_def*>(shader_def.get()));
            const vprop_value v = {.obj = program};
            vfilter_set_prop(t.get(), 0, &v);
        }
        return t;
    }
};

TEST_F(vfilter_twist_paint, front_shows_input_0_and_back_input_1_upright) {
    c3_ref<vfilter_twist> t = make();
    c3_ref<picture> a = make_picture(out.get(), k_red);
    // Input 1: green below, blue above.
    c3_ref<picture> b = make_picture(out.get(), k_green, k_blue);
    image start = render(t.get(), a.get(), b.get(), 0.05f);
    EXPECT_TRUE(near_rgb(start, 20, 45, 255, 0, 0, 30));
    image end = render(t.get(), a.get(), b.get(), 0.99f);
    EXPECT_TRUE(near_rgb(end, 80, 80, 0, 255, 0, 30));
    EXPECT_TRUE(near_rgb(end, 80, 10, 0, 0, 255, 30));
    // Midway: the right half has turned over, the left half not yet.
    image mid = render(t.get(), a.get(), b.get(), 0.5f);
    EXPECT_GT(mid.channel(10, 45, 0), 100);
    EXPECT_EQ(mid.channel(10, 45, 1), 0);
    EXPECT_GT(mid.channel(150, 80, 1) + mid.channel(150, 10, 2), 100);
    EXPECT_EQ(mid.channel(150, 80, 0), 0);
}

TEST_F(vfilter_twist_paint, no_shader_draws_nothing_and_a_missing_input_fades) {
    c3_ref<vfilter_twist> t = make(false);
    c3_ref<picture> a = make_picture(out.get(), k_red);
    c3_ref<picture> b = make_picture(out.get(), k_green);
    EXPECT_TRUE(near_rgb(render(t.get(), a.get(), b.get(), 0.5f), 80, 45, 0, 0, 0));
    c3_ref<vfilter_twist> u = make();
    EXPECT_TRUE(near_rgb(render(u.get(), a.get(), nullptr, 0.25f), 80, 45, 191, 0, 0));
    EXPECT_TRUE(near_rgb(render(u.get(), nullptr, b.get(), 0.25f), 80, 45, 0, 64, 0));
}

} // namespace
