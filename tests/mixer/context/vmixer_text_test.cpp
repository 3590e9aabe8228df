// The text renderer's metrics and pictures (Pango and Cairo, no GL).
#include "mixer/context/vmixer_text.hpp"

#include <gtest/gtest.h>

#include <glib.h>

#include <string>

namespace {

// The picture is a plain pointer handed out by the renderer, so the two travel together and
// nothing here frees img.
struct rendered {
    std::unique_ptr<vmixer_text_renderer> r;
    const vmixer_text_image* img = nullptr;
};

// The local reference to the definition is dropped on return, while the renderer lives on in the
// result. With the default tw and th, 1vh comes out as 128 pixels and 1vw as 227.5, half of each
// size.
rendered render(const char* content, const char* style, float tw = 455, float th = 256) {
    c3_ref<vres_text_def> d = vres_text_def_create();
    vres_text_def_set_content(d.get(), content);
    vres_def_set_style(d.get(), style);
    rendered out;
    out.r = std::make_unique<vmixer_text_renderer>(d.get(), tw, th);
    out.img = out.r->render();
    return out;
}

TEST(vmixer_text, PlaceholderStyle) {
    auto x =
        render("Missing", "font-size: .25vh; color:#ff0000; background-color:#000000;padding-left:.25vh; "
                          "padding-right:.25vh");
    ASSERT_NE(x.img, nullptr);
    const vmixer_text_style& s = x.r->style();
    // .25 of 128 pixels is 32, and the side paddings follow the same rule.
    EXPECT_FLOAT_EQ(s.font_size, 32.0f);
    EXPECT_FLOAT_EQ(s.pad[3], 32.0f);
    EXPECT_FLOAT_EQ(s.pad[1], 32.0f);
    EXPECT_EQ(x.img->alpha_flags, 0); // opaque: RGB
    // An opaque picture has three bytes per pixel and no padding at the row ends, which is why the
    // scan below steps by 3.
    EXPECT_EQ(x.img->pixels.size(), static_cast<size_t>(x.img->width * x.img->height * 3));
    // Some red text on black.
    bool red = false;
    for (size_t i = 0; i + 2 < x.img->pixels.size(); i += 3) {
        if (x.img->pixels[i] > 200 && x.img->pixels[i + 1] < 50) red = true;
    }
    EXPECT_TRUE(red);
    EXPECT_EQ(x.img->pixels[0], 0); // a corner is background
    // The li_ values are pixels times 2 / th, so a picture 64 pixels wide would measure 0.5.
    EXPECT_NEAR(x.r->li_width(), static_cast<float>(x.img->width) * 2 / 256, 0.01f);
    EXPECT_GT(x.r->li_ascender(), 0.0f);
    EXPECT_LT(x.r->li_ascender(), x.r->li_height());
}

TEST(vmixer_text, StyleTable) {
    // Three padding values are not accepted and leave all sides at 0. In the last row .5vh gives
    // 64 on each side, then the later padding-top replaces only the top with 0.1 * 227.5 = 22.75.
    struct row {
        const char* style;
        float pad[4]; // top, right, bottom, left
    } rows[] = {
        {"padding: 10px 20px", {10, 20, 10, 20}},
        {"padding: 1px 2px 3px", {0, 0, 0, 0}},
        {"padding: 1px 2px 3px 4px", {1, 2, 3, 4}},
        {"padding: 5px", {5, 5, 5, 5}},
        {"padding: .5vh; padding-top: 0.1vw", {0.1f * 0.5f * 455, 64, 64, 64}},
    };
    for (const row& r : rows) {
        auto x = render("a", r.style);
        for (int i = 0; i < 4; ++i)
            EXPECT_FLOAT_EQ(x.r->style().pad[i], r.pad[i]) << r.style << " " << i;
    }
}

TEST(vmixer_text, WidthWrapsInsidePaddings) {
    auto x =
        render("word word word word word word", "width: 100px; padding: 0 10px; background-color: #00ff00");
    ASSERT_NE(x.img, nullptr);
    // The width in the style includes the paddings: 100 - 10 - 10 leaves 80 for the text, and the
    // picture stays 100 wide.
    EXPECT_FLOAT_EQ(x.r->text_width(), 80.0f);
    EXPECT_EQ(x.img->width, 100);
    auto one = render("word", "width: 100px; padding: 0 10px");
    EXPECT_GT(x.img->height, one.img->height); // wrapped onto several lines
}

TEST(vmixer_text, RadiiScaleLikeCss) {
    auto x = render("a", "width:100px; height:40px; border-radius:200px; background-color:#ff0000");
    ASSERT_NE(x.img, nullptr);
    EXPECT_EQ(x.img->width, 100);
    EXPECT_EQ(x.img->height, 40);
    EXPECT_EQ(x.img->alpha_flags, 3);
    // All four radii shrink by one factor, the smallest ratio of a side to the sum of its two
    // radii: 40 / (200 + 200) = 0.1, which turns 200 into 20.
    for (int i = 0; i < 4; ++i)
        EXPECT_FLOAT_EQ(x.r->drawn_radius()[i], 20.0f);
    // The corner is cut away, the middle is filled.
    EXPECT_EQ(x.img->pixels[3], 0);
    // Alpha of column 50 in row 20, at four bytes per pixel: (20 * 100 + 50) * 4 + 3 = 8203.
    EXPECT_EQ(x.img->pixels[static_cast<size_t>(20 * 100 + 50) * 4 + 3], 255);
}

TEST(vmixer_text, BackgroundZeroDrawsNothing) {
    auto x = render("", "width:50px; height:20px; border-radius:5px; background-color:rgba(0,0,0,0)");
    ASSERT_NE(x.img, nullptr);
    for (uint8_t b : x.img->pixels)
        ASSERT_EQ(b, 0);
}

TEST(vmixer_text, EmptyTextDrawsNothing) {
    auto x = render("", nullptr);
    EXPECT_EQ(x.img, nullptr);
    EXPECT_EQ(x.r->li_width(), 0.0f);
    EXPECT_EQ(x.r->li_height(), 0.0f);
    EXPECT_EQ(x.r->li_ascender(), 0.0f);
}

TEST(vmixer_text, TransformsAndLineHeight) {
    auto plain = render("ab", "font-size:20px");
    auto upper = render("ab", "font-size:20px; text-transform: uppercase");
    ASSERT_NE(plain.img, nullptr);
    ASSERT_NE(upper.img, nullptr);
    EXPECT_NE(plain.img->pixels, upper.img->pixels);
    auto spaced = render("ab", "font-size:20px; line-height: 2");
    // Doubling the line height at 20px adds 20 pixels to the single line, which is 20 * 2 / 256 =
    // 0.156 in li_ units.
    EXPECT_NEAR(spaced.r->li_height() - plain.r->li_height(), 20.0f * 2 / 256, 0.02f);
}

// Sizes that are not numbers, infinite, negative or past what a picture can
// hold never reach the layout library (whose checks would complain): the
// declaration is ignored, or nothing is drawn; so is a text past its bound.
TEST(vmixer_text, HostileSizesNeverReachTheLayout) {
    // Static because the handler below must convert to a plain function pointer and so cannot
    // capture a local.
    static int complaints = 0;
    // The default handler is process-wide, so the previous one is kept and put back at the end of
    // the test.
    GLogFunc old = g_log_set_default_handler(
        [](const gchar*, GLogLevelFlags level, const gchar*, gpointer) {
            if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) ++complaints;
        },
        nullptr);
    // An ignored font-size leaves the default of 16, while an accepted but unusable one is kept
    // and only stops the drawing. So -5px reads back as 16 and draws, but 0px reads back as 0 and
    // does not. A size without a unit is scaled like vh, hence 1e30 * 128.
    struct row {
        const char* style;
        float font_size; // as kept from the style
        bool drawn;
    } rows[] = {
        {"font-size: nan", 16, true},
        {"font-size: -inf", 16, true},
        {"font-size: inf", 16, true},
        {"font-size: 1e30px", 1e30f, false},
        {"font-size: 1e30", 1e30f * 128, false},
        {"font-size: 40000px", 40000, false},
        {"font-size: 8000px", 8000, false}, // the picture would be wider than 8192
        {"font-size: -5px", 16, true},
        {"font-size: 0px", 0, false},
        {"font-size: 20px; width: 1e30px", 20, false},
        {"font-size: 20px; width: nan", 20, true},
        {"font-size: 20px; padding: 1e20px", 20, false},
        {"font-size: 20px; line-height: 1e30", 20, false},
        {"font-size: 20px; height: 9000px", 20, false},
        {"font-size: 20px; width: 8192px; height: 4097px", 20, false}, // 8192 x 4096 pixels at most
        {"font-size: 20px; width: 8192px; height: 4096px", 20, true},
    };
    for (const row& r : rows) {
        auto x = render("Ab", r.style);
        EXPECT_FLOAT_EQ(x.r->style().font_size, r.font_size) << r.style;
        EXPECT_EQ(x.img != nullptr, r.drawn) << r.style;
        // A refused size must also leave the measures at zero, so that no stale or huge layout
        // size gets out.
        if (!r.drawn) {
            EXPECT_EQ(x.r->li_width(), 0.0f) << r.style;
            EXPECT_EQ(x.r->li_height(), 0.0f) << r.style;
        }
    }
    // The bound is inclusive: exactly VMIXER_TEXT_MAX_BYTES bytes still draw, one more gives no
    // picture. The tiny font and wide line keep the picture itself within its limits, so only the
    // length decides.
    auto longest = render(std::string(VMIXER_TEXT_MAX_BYTES, 'x').c_str(), "font-size: 1px; width: 4000px");
    EXPECT_NE(longest.img, nullptr);
    auto longer =
        render(std::string(VMIXER_TEXT_MAX_BYTES + 1, 'x').c_str(), "font-size: 1px; width: 4000px");
    EXPECT_EQ(longer.img, nullptr);
    g_log_set_default_handler(old, nullptr);
    EXPECT_EQ(complaints, 0);
}

} // namespace
