#include "mixer/filter/vfilter_cockpit.hpp"

#include "transition_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using namespace transition_test;

using vfilter_cockpit_test = fixture;

constexpr float k_a = 16.0f / 9.0f;

void set_float(vfilter* f, int32_t index, float v) {
    const vprop_value value = {.f32 = v};
    vfilter_set_prop(f, index, &value);
}

// x of vertex `v` in normalised device coordinates under the frame-to-clip
// scale of aspect a and the cockpit's perspective (eye distance 6).
float ndc_x(const std::vector<float>& data, int32_t v, float a) {
    const float x = data[static_cast<size_t>(v) * 3];
    const float z = data[static_cast<size_t>(v) * 3 + 2];
    return x / a / (1.0f - z / 6.0f);
}

TEST_F(vfilter_cockpit_test, properties_in_their_order_with_their_defaults) {
    c3_ref<vfilter_cockpit> c = vfilter_cockpit_create(out.get());
    ASSERT_TRUE(c);
    EXPECT_STREQ(c->clazz->name, "vfilter_cockpit");
    ASSERT_EQ(vfilter_get_prop_count(c.get()), 4);
    struct row {
        const char* name;
        int32_t id;
        float value;
    } const rows[] = {
        {"duration", 0, 1.0f}, {"gap_h", 18, 0.0f}, {"reflection", 20, 0.3f}, {"reflection_gap", 21, 0.0f}};
    for (int32_t i = 0; i < 4; ++i) {
        const vprop_def* d = vfilter_get_prop_def(c.get(), i);
        EXPECT_STREQ(d->name, rows[i].name);
        EXPECT_EQ(d->prop_id, rows[i].id);
        EXPECT_EQ(d->flags, 0x5u);
        EXPECT_FLOAT_EQ(c->_prop_lst[i]->value.f32, rows[i].value);
    }
}

// At level 1 the band's ends project exactly onto the frame's edges; at
// level 0 element o lies flat over the frame; the three attributes sit at
// n x 264 and n x 440 bytes.
TEST_F(vfilter_cockpit_test, band_geometry) {
    c3_ref<vfilter_cockpit> c = vfilter_cockpit_create(out.get());
    EXPECT_DOUBLE_EQ(vfilter_cockpit_half_width(3, 0.1f, k_a), (4.0 * 0.1f + 3.0 * 2.0 * k_a) / 2.0);
    EXPECT_DOUBLE_EQ(vfilter_cockpit_half_width(1, 0.0f, k_a), k_a);
    struct row {
        int32_t n, o;
        float level;
        float left, right; // ndc x of the band's first and last column
    } const rows[] = {
        {1, 0, 1.0f, -1.0f, 1.0f}, {3, 0, 1.0f, -1.0f, 1.0f},
        {1, 0, 0.0f, -1.0f, 1.0f}, {3, 1, 0.0f, -3.0f, 3.0f}, // element 1 centred, its neighbours beside it
        {2, 1, 0.0f, -3.0f, 1.0f},
    };
    for (const row& r : rows) {
        std::vector<float> data(static_cast<size_t>(r.n) * VFILTER_COCKPIT_BYTES / 4);
        vfilter_cockpit_build(c.get(), data.data(), r.n, r.o, k_a, 0.0f, 0.3f, r.level);
        const int32_t last = r.n * VFILTER_COCKPIT_VERTICES - 1;
        EXPECT_NEAR(ndc_x(data, 0, k_a), r.left, 1e-5) << r.n << " " << r.level;
        EXPECT_NEAR(ndc_x(data, last, k_a), r.right, 1e-5) << r.n << " " << r.level;
        if (r.level == 0.0f) {
            // Element o flat and centred.
            EXPECT_NEAR(ndc_x(data, r.o * VFILTER_COCKPIT_VERTICES, k_a), -1.0f, 1e-5);
            EXPECT_NEAR(ndc_x(data, r.o * VFILTER_COCKPIT_VERTICES + 21, k_a), 1.0f, 1e-5);
        }
        const float* tc = data.data() + r.n * 264 / 4;
        const float* mod = data.data() + r.n * 440 / 4;
        EXPECT_FLOAT_EQ(tc[2 * 2], 0.1f); // column 1, top
        EXPECT_FLOAT_EQ(tc[2 * 2 + 1], 1.0f);
        EXPECT_FLOAT_EQ(tc[2 * last], 1.0f);
        EXPECT_FLOAT_EQ(tc[2 * last + 1], 0.0f);
        EXPECT_FLOAT_EQ(mod[0], 0.3f);
        EXPECT_FLOAT_EQ(mod[1], 0.0f);
        EXPECT_FLOAT_EQ(data[1], 1.0f);
        EXPECT_FLOAT_EQ(data[4], -1.0f);
    }
}

// The vertex data goes to the buffer again only when the level, the
// reflection, the gap or the count of inputs changes.
TEST_F(vfilter_cockpit_test, uploads_only_when_something_moves) {
    c3_ref<vfilter_cockpit> c = vfilter_cockpit_create(out.get());
    c3_ref<picture> a = make_picture(out.get(), k_red);
    c3_ref<picture> b = make_picture(out.get(), k_green);
    render(c.get(), a.get(), b.get(), 1.0f);
    EXPECT_EQ(c->_uploads, 1);
    render(c.get(), a.get(), b.get(), 1.0f);
    set_float(c.get(), 3, 0.1f); // the reflection's gap moves no vertex
    render(c.get(), a.get(), b.get(), 1.0f);
    EXPECT_EQ(c->_uploads, 1);
    struct step {
        int32_t prop; // -1: the level, -2: one input fewer
        float value;
    } const steps[] = {{2, 0.5f}, {1, 0.1f}, {-1, 0.5f}, {-2, 0.0f}};
    int32_t want = 1;
    for (const step& s : steps) {
        vfilter* in1 = b.get();
        float level = 1.0f;
        if (s.prop >= 0) set_float(c.get(), s.prop, s.value);
        if (s.prop == -1) level = s.value;
        if (s.prop == -2) in1 = nullptr;
        render(c.get(), a.get(), in1, level);
        EXPECT_EQ(c->_uploads, ++want) << s.prop;
        render(c.get(), a.get(), in1, level);
        EXPECT_EQ(c->_uploads, want) << s.prop;
    }
}

TEST_F(vfilter_cockpit_test, pictures) {
    c3_ref<vfilter_cockpit> c = vfilter_cockpit_create(out.get());
    c3_ref<picture> a = make_picture(out.get(), k_blue, k_red); // blue below, red above
    c3_ref<picture> b = make_picture(out.get(), k_green);
    // One input at level 1: bent, its ends reach the frame's edges and the
    // nearer ends stand taller than its middle.
    image one = render(c.get(), a.get(), nullptr, 1.0f);
    EXPECT_TRUE(near_rgb(one, 1, 20, 255, 0, 0));
    EXPECT_TRUE(near_rgb(one, 158, 20, 255, 0, 0));
    EXPECT_TRUE(near_rgb(one, 2, 0, 255, 0, 0));
    EXPECT_TRUE(near_rgb(one, 80, 0, 0, 0, 0));
    EXPECT_TRUE(near_rgb(one, 80, 3, 255, 0, 0));
    // Level 0 shows the outside input alone over the frame.
    c->set_outside_channel(c.get(), 1);
    image outside = render(c.get(), a.get(), b.get(), 0.0f);
    EXPECT_TRUE(near_rgb(outside, 80, 80, 0, 255, 0));
    c->set_outside_channel(c.get(), 0);
    // Four inputs at level 1 leave room below the middle picture for its
    // reflection: the lower (blue) half mirrored, faded, black without it.
    c->put_input(c.get(), 2, a.get());
    c->put_input(c.get(), 3, b.get());
    image four = render(c.get(), b.get(), a.get(), 1.0f);
    int32_t y = 89;
    while (y > 45 && four.channel(60, y, 2) == 0)
        --y;
    ASSERT_GT(y, 60) << "no reflection below the pictures";
    EXPECT_EQ(four.channel(60, y, 0), 0);
    EXPECT_LT(four.channel(60, y, 2), 120);
    set_float(c.get(), 2, 0.0f);
    image none = render(c.get(), b.get(), a.get(), 1.0f);
    EXPECT_TRUE(near_rgb(none, 60, y, 0, 0, 0));
}

} // namespace
