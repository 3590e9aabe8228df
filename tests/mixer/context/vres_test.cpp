// Definitions compare by content; the display size of an image entry.
#include "mixer/context/vres.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Either argument may be null, which leaves that field unset; the equality table relies on this to
// tell an unset field from a set one.
c3_ref<vres_image_def> image_def(const char* src, const char* style) {
    c3_ref<vres_image_def> d = vres_image_def_create();
    vres_image_def_set_src(d.get(), src);
    vres_def_set_style(d.get(), style);
    return d;
}

TEST(vres_def, EqualityTable) {
    struct row {
        const char *src_a, *style_a, *src_b, *style_b;
        bool equal;
    } rows[] = {
        {"file:///a.png", "width:1", "file:///a.png", "width:1", true},
        {"file:///a.png", "width:1", "file:///a.png", "width:2", false},
        {"file:///a.png", nullptr, "file:///a.png", "width:1", false},
        {"file:///a.png", nullptr, "file:///a.png", nullptr, true},
        {"file:///a.png", nullptr, "file:///b.png", nullptr, false},
        {nullptr, nullptr, nullptr, nullptr, true},
        {nullptr, nullptr, "file:///a.png", nullptr, false},
    };
    for (const row& r : rows) {
        auto a = image_def(r.src_a, r.style_a), b = image_def(r.src_b, r.style_b);
        // Checked in both directions, since equals is a function pointer called with an explicit
        // first operand and a one-sided null test would show up only one way round.
        EXPECT_EQ(a->equals(a.get(), b.get()), r.equal)
            << (r.src_a ? r.src_a : "-") << " " << (r.style_a ? r.style_a : "-");
        EXPECT_EQ(b->equals(b.get(), a.get()), r.equal);
    }
    auto a = image_def("file:///a.png", nullptr);
    EXPECT_FALSE(a->equals(a.get(), nullptr));

    // Texts: content and style; a text never equals an image.
    c3_ref<vres_text_def> t1 = vres_text_def_create(), t2 = vres_text_def_create();
    vres_def_set_style(t1.get(), "color:red");
    vres_def_set_style(t2.get(), "color:red");
    EXPECT_TRUE(t1->equals(t1.get(), t2.get())); // both without content
    vres_text_def_set_content(t1.get(), "x");
    EXPECT_FALSE(t1->equals(t1.get(), t2.get()));
    vres_text_def_set_content(t2.get(), "x");
    EXPECT_TRUE(t1->equals(t1.get(), t2.get()));
    EXPECT_FALSE(t1->equals(t1.get(), a.get()));
    // Both clones are temporaries that live to the end of the full expression, so the raw pointers
    // taken from them stay valid during the call.
    EXPECT_TRUE(vres_text_def_clone(t1.get())->equals(t1.get(), vres_text_def_clone(t1.get()).get()));

    // A native image equals only a definition with the same one.
    vres_native_image pic;
    auto n1 = image_def(nullptr, nullptr), n2 = image_def(nullptr, nullptr);
    // The definition only points at pic, which lives on the stack of this test.
    n1->native_image = &pic;
    EXPECT_FALSE(n1->equals(n1.get(), n2.get()));
    EXPECT_FALSE(n2->equals(n2.get(), n1.get())) << "a definition whose picture was cleared";
    n2->native_image = &pic;
    EXPECT_TRUE(n1->equals(n1.get(), n2.get()));
    // Both pointers must be cleared before the definitions go out of scope, because destroying one
    // that still has a native image aborts the process, as the death test below shows.
    n1->native_image = n2->native_image = nullptr;
}

TEST(vres_def, DisplaySize) {
    // NaN marks a side the style did not give.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    c3_ref<vcontext_image> e = vcontext_image_create();
    e->def = image_def("file:///a.png", nullptr);
    e->width = 400;
    e->height = 300;
    e->pixel_aspect_ratio = 1.0f;
    // With neither side given the height is 1 and the width follows the 400:300 aspect. One given
    // side derives the other: height 0.5 gives width 0.5 * 4 / 3 = 0.667, width 2 gives height 2 *
    // 3 / 4 = 1.5. When both are given the aspect is not applied.
    struct row {
        float w, h, out_w, out_h;
    } rows[] = {
        {nan, nan, 4.0f / 3, 1.0f},
        {nan, 0.5f, 2.0f / 3, 0.5f},
        {2.0f, nan, 2.0f, 1.5f},
        {2.0f, 0.5f, 2.0f, 0.5f},
    };
    for (const row& r : rows) {
        float out[2];
        vres_compute_image_result(e.get(), r.w, r.h, out);
        EXPECT_NEAR(out[0], r.out_w, 1e-5);
        EXPECT_NEAR(out[1], r.out_h, 1e-5);
    }
}

TEST(vres_def_death, NativeImageAtDestruction) {
    // Runs the statement in a freshly started copy of the test program instead of a bare fork,
    // which matters if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death comes at the end of the block, where d drops its reference with native_image still
    // set; the error output must contain that name.
    EXPECT_DEATH(
        {
            static vres_native_image pic;
            c3_ref<vres_image_def> d = vres_image_def_create();
            d->native_image = &pic;
        },
        "native_image");
}

} // namespace
