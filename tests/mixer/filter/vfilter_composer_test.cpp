/*
 * Exercises how a composer chooses its frame size and when it chooses again. The tests put
 * pictures with a given height, width and pixel aspect into channels, then call update_frame or
 * prepare_frame directly. The choice ends up in frame_params, and the returned bool tells whether
 * it differs from the one before, so the order of the calls within a test matters.
 */
#include "mixer/filter/vfilter_composer.hpp"

#include "transition_fixture.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace transition_test;

c3_ref<vfilter_composer> make_composer(voutput* out) {
    c3_ref<vfilter_composer> c = c3_ref<vfilter_composer>::adopt(new vfilter_composer());
    vfilter_composer_init(c.get(), out);
    return c;
}

using vfilter_composer_test = fixture;

// Display width is width times pixel aspect. 720 at 16/15 gives 768 and loses to 1280; 1440 at 4/3
// gives 1920 and loses to 3840.
TEST_F(vfilter_composer_test, the_frame_follows_the_input_with_the_largest_display_width) {
    struct row {
        const char* what;
        std::vector<vcontext_frame_params> in; // height, width, pixel aspect; by channel
        vcontext_frame_params want;
    };
    const row rows[] = {
        {"square and 16/15 pixels differ: display width, square",
         {{720, 1280, 1.0f}, {576, 720, 16.0f / 15.0f}},
         {720, 1280, 1.0f}},
        {"the narrower display first", {{576, 720, 16.0f / 15.0f}, {720, 1280, 1.0f}}, {720, 1280, 1.0f}},
        {"two anamorphic inputs keep their pixels",
         {{1080, 1440, 4.0f / 3.0f}, {1080, 1440, 4.0f / 3.0f}},
         {1080, 1440, 4.0f / 3.0f}},
        {"a lone anamorphic input is kept", {{1080, 1440, 4.0f / 3.0f}}, {1080, 1440, 4.0f / 3.0f}},
        {"ties go to the first", {{400, 800, 1.0f}, {600, 800, 1.0f}}, {400, 800, 1.0f}},
        {"mixed: widest with square pixels",
         {{1080, 1440, 4.0f / 3.0f}, {720, 1280, 1.0f}, {2160, 3840, 1.0f}},
         {2160, 3840, 1.0f}},
    };
    for (const row& r : rows) {
        c3_ref<vfilter_composer> c = make_composer(out.get());
        std::vector<c3_ref<picture>> pics;
        for (size_t i = 0; i < r.in.size(); ++i) {
            pics.push_back(make_picture(out.get(), k_red));
            pics.back()->params = r.in[i];
            c->put_input(c.get(), static_cast<int32_t>(i), pics.back().get());
        }
        // The frame starts zeroed, so the first choice counts as a change in each row.
        EXPECT_TRUE(c->update_frame(c.get(), true)) << r.what;
        EXPECT_EQ(c->frame_params->height, r.want.height) << r.what;
        EXPECT_EQ(c->frame_params->width, r.want.width) << r.what;
        EXPECT_FLOAT_EQ(c->frame_params->pixel_aspect_ratio, r.want.pixel_aspect_ratio) << r.what;
    }
}

TEST_F(vfilter_composer_test, it_looks_again_only_when_an_input_changed) {
    c3_ref<vfilter_composer> c = make_composer(out.get());
    // No input: all zeros, and nothing changed against the zeroed start.
    EXPECT_FALSE(c->update_frame(c.get(), true));
    EXPECT_EQ(c->frame_params->width, 0);
    c3_ref<picture> a = make_picture(out.get(), k_red);
    a->params = {720, 1280, 1.0f};
    c->put_input(c.get(), 2, a.get());
    // Inactive: put_input sets no mask, so only `first` makes it look.
    EXPECT_FALSE(c->update_frame(c.get(), false));
    EXPECT_TRUE(c->update_frame(c.get(), true));
    EXPECT_EQ(c->frame_params->width, 1280);
    // Changing the picture in place tells the composer nothing. The answer stays false until bit
    // 2, the bit for channel 2, is set by hand below.
    a->params = {1080, 1920, 1.0f};
    EXPECT_FALSE(c->update_frame(c.get(), false));
    c->new_input_frame_params_mask = 1 << 2;
    EXPECT_TRUE(c->update_frame(c.get(), false));
    EXPECT_EQ(c->frame_params->width, 1920);
    // Looking clears the mask, so one change is reported once.
    EXPECT_EQ(c->new_input_frame_params_mask, 0);
    // Asked again with the same inputs: unchanged.
    c->new_input_mask = 1;
    // A set bit asks for another look but does not make the answer true: the frame is still 1920
    // wide.
    EXPECT_FALSE(c->update_frame(c.get(), false));
}

TEST_F(vfilter_composer_test, a_new_size_reaches_the_output_through_prepare_frame) {
    c3_ref<vfilter_composer> c = make_composer(out.get());
    c3_ref<picture> a = make_picture(out.get(), k_red);
    c->put_input(c.get(), 0, a.get());
    out->set_input(out.get(), c.get());
    EXPECT_TRUE(c->prepare_frame(c.get()));
    EXPECT_EQ(c->frame_params->width, 64);
    EXPECT_FALSE(c->prepare_frame(c.get()));
    c3_ref<picture> b = make_picture(out.get(), k_red);
    b->params = {100, 200, 1.0f};
    // The composer is now the output's input, so put_input is enough and no mask is set by hand.
    // Width 200 then replaces 64.
    c->put_input(c.get(), 1, b.get());
    EXPECT_TRUE(c->prepare_frame(c.get()));
    EXPECT_EQ(c->frame_params->width, 200);
}

} // namespace
