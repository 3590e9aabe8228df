/*
 * Checks what source filters compute and paint when they feed an image output. Test frames go into
 * the context's channels, a vinput or vgen is attached to the shared output `out`, and the result
 * is judged by the filter's fields, by the texture it hands out, or by pixels read back from a
 * small render. The order matters: properties and the hub are set before the render that should
 * show them, and `prepare_frame` runs before `get_texture`, which is called with the output
 * locked. Cases that attach a filter detach it at their end, so the next one starts with an output
 * that has no input.
 */
#include "mixer/filter/vsource.hpp"

#include "mixer/filter/vfilter_cross_fade.hpp"
#include "mixer/filter/vfilter_pinp.hpp"
#include "mixer/filter/vgen.hpp"
#include "mixer/filter/vinput.hpp"
#include "mixer/context/voutput.hpp"
#include "mixer/context/vcontext_res.hpp"
#include "../mixer_gl_fixture.hpp"
#include "../mixer_render.hpp"
#include "support/tdu_log_capture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Owns the output that the tests share and gives them helpers to set properties by name, feed a
// channel and read a render back. The output depends on the context of the base fixture, which
// decides the order in SetUp and TearDown.
class vsource_fixture : public mixer_gl::fixture {
  protected:
    // The base goes first because the output is created from its `ctx`.
    void SetUp() override {
        fixture::SetUp();
        out = voutput_image_create(ctx.get());
    }
    // Reverse of SetUp: the graph is detached and the output dropped while the context still
    // exists. The check on `out` covers a SetUp that stopped before the output was made. Detaching
    // here also serves a test that a fatal assertion ended with its filter still attached.
    void TearDown() override {
        if (out) {
            out->set_input(out.get(), nullptr);
            out.reset();
        }
        fixture::TearDown();
    }
    // Walks the property table and sets the first entry of that name through `vfilter_set_prop`,
    // not by writing the field, because a value written directly goes unnoticed by the filter (see
    // the generator test). It does not check the property's type, so the caller must name one that
    // reads `i32`.
    void set_int(vfilter* f, const char* name, int32_t v) {
        for (int32_t i = 0; i < vfilter_get_prop_count(f); ++i) {
            if (strcmp(vfilter_get_prop_def(f, i)->name, name) != 0) continue;
            const vprop_value val = {.i32 = v};
            vfilter_set_prop(f, i, &val);
            return;
        }
        // A misspelt or renamed property fails the test here; otherwise it would go on with the
        // default value and might pass for the wrong reason.
        ADD_FAILURE() << "no property " << name;
    }
    // An RGB frame of w x h: the left half green, the right half blue.
    void provide_halves(int32_t channel, int32_t w, int32_t h) {
        std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                // Rows are packed without padding, three bytes a pixel. For w = 48, pixel (24, 1)
                // starts at byte (48 + 24) * 3 = 216 and is the first blue one of its row.
                uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
                p[0] = 0;
                p[1] = x < w / 2 ? 200 : 0;
                p[2] = x < w / 2 ? 0 : 200;
            }
        }
        const vcontext_frame_info info{VCONTEXT_BUFFER_RGB, 1.0f, w, w, h, 0};
        // A fatal assertion in a helper ends only the helper: the calling test is marked as failed
        // but runs on.
        ASSERT_EQ(vcontext_provide_raw_frame(ctx.get(), channel, &info, rgb.data(), nullptr, nullptr), 0);
    }
    // Renders the output's graph at W x H and returns RGBA rows, top first.
    std::vector<uint8_t> render(int32_t ts = 0) {
        // The size is set only while the output's mode is 0, so a test may render again and again
        // without setting it each time.
        if (out->mode == 0) voutput_image_set_dimension(out.get(), W, H);
        out->lock_op(out.get());
        voutput_image_render(out.get(), ts);
        out->unlock_op(out.get());
        // Read-back delivers the bottom row first. The loop turns the picture over, so row 35 of
        // `up` becomes row 0 of `rows` and tests can count y from the top, as in the frames they
        // provide.
        std::vector<uint8_t> up(static_cast<size_t>(W) * H * 4), rows(up.size());
        voutput_image_read_pixels(out.get(), up.data());
        for (int32_t y = 0; y < H; ++y)
            memcpy(&rows[static_cast<size_t>(y) * W * 4], &up[static_cast<size_t>(H - 1 - y) * W * 4], W * 4);
        return rows;
    }
    // Takes rows as `render` returns them, W pixels wide with four bytes each, and drops alpha.
    // Pixel (2, 18) starts at byte (18 * 64 + 2) * 4 = 4616. Coordinates are not range-checked.
    static std::vector<int> rgb_at(const std::vector<uint8_t>& rows, int32_t x, int32_t y) {
        const uint8_t* p = &rows[(static_cast<size_t>(y) * W + x) * 4];
        return {p[0], p[1], p[2]};
    }

    // 64 x 36 is 16:9, so a 4:3 picture fitted into it is 36 * 4 / 3 = 48 columns wide and leaves
    // bars of whole pixels.
    static constexpr int32_t W = 64;
    static constexpr int32_t H = 36;
    c3_ref<voutput_image> out;
};

// One row of the geometry table: the fields up to `mode` are what the filter is given, the rest is
// what it must compute.
struct reframing_case {
    const char* what;
    float aspect;
    int32_t width, height;
    float par;
    int32_t mode;
    int32_t frame_w, frame_h;
    // Half sizes, in units where the frame reaches from -1 to 1 vertically and from -aspect to
    // aspect horizontally. `bw` and `bh` are what the picture leaves free on each side: 16/9 - 4/3
    // = 0.444 for a 4:3 picture in a 16:9 frame.
    float helper_w, helper_h, bw, bh;
    bool border, scale_tex;
    // The share of the texture that stays visible on each axis. A quad of half height 4/3 shows 1
    // / (4/3) = 0.75 of its height in the frame.
    float h_scale, v_scale;
};

TEST_F(vsource_fixture, reframing_gives_the_frame_size_quad_border_and_crop) {
    const float A = 16.0f / 9.0f;
    // Fit enlarges the frame around the picture: 1440x1080 keeps its 1080 rows and gets 1080 * 16
    // / 9 = 1920 columns. Fill cuts the frame out of the picture: 1440 columns stay and 1440 * 9 /
    // 16 = 810 rows remain. The longer side is capped at 3840, so a square cut from 4320 rows
    // becomes 3840x3840. In the rounding case 2.5 columns must become 3, where rounding halves to
    // even would give 2.
    const reframing_case cases[] = {
        {"1920x1080 fit", A, 1920, 1080, 1.0f, 0, 1920, 1080, A, 1, 0, 0, false, false, 1, 1},
        {"1440x1080 fit: pillarbox", A, 1440, 1080, 1.0f, 0, 1920, 1080, 4.0f / 3, 1, A - 4.0f / 3, 0, true,
         false, 1, 1},
        {"1440x1080 fill: cropped top and bottom", A, 1440, 1080, 1.0f, 1, 1440, 810, A, 4.0f / 3, 0, 0,
         false, true, 1, 0.75f},
        {"1440x1080 unknown mode fits", A, 1440, 1080, 1.0f, 2, 1920, 1080, 4.0f / 3, 1, A - 4.0f / 3, 0,
         true, false, 1, 1},
        {"7680x4320 fit: capped", A, 7680, 4320, 1.0f, 0, 3840, 2160, A, 1, 0, 0, false, false, 1, 1},
        {"7680x4320 into a square frame, fill: capped", 1.0f, 7680, 4320, 1.0f, 1, 3840, 3840, 16.0f / 9, 1,
         0, 0, false, true, 9.0f / 16, 1},
        {"1920x1080 into 4:3 fit: letterbox", 4.0f / 3, 1920, 1080, 1.0f, 0, 1920, 1440, 4.0f / 3, 0.75f, 0,
         0.25f, true, false, 1, 1},
        {"anamorphic 1440x1080 par 4/3 fit", A, 1440, 1080, 4.0f / 3, 0, 1920, 1080, A, 1, 0, 0, false, false,
         1, 1},
        {"halves away from zero", 2.5f, 1, 1, 1.0f, 0, 3, 1, 1, 1, 1.5f, 0, true, false, 1, 1},
        {"empty picture: NaN ratio", A, 0, 0, 1.0f, 1, 0, 0, NAN, 1, 0, 0, false, false, 1, 1},
    };
    for (const reframing_case& c : cases) {
        SCOPED_TRACE(c.what);
        out->frame_aspect_ratio = c.aspect;
        c3_ref<vinput> v = vinput_create(out.get(), 0);
        // This struct takes the height before the width, the other way round from the table.
        vcontext_frame_params src{c.height, c.width, c.par};
        // Handing the filter a frame description directly spares providing real frames, and lets
        // the table include an empty picture and one of 7680x4320.
        v->local_frame_params = &src;
        set_int(v.get(), "reframing_mode", c.mode);
        _vsource_update_geometry(v.get());
        EXPECT_EQ(v->frame_params->width, c.frame_w);
        EXPECT_EQ(v->frame_params->height, c.frame_h);
        // The pixel aspect makes up for rounding: 3x1 in a 2.5 frame has pixels of 1 * 2.5 / 3 =
        // 0.833, so the frame still measures exactly 2.5. The empty frame is left out because 0 /
        // 0 is NaN, which no comparison accepts.
        if (c.frame_w > 0) {
            EXPECT_FLOAT_EQ(v->frame_params->pixel_aspect_ratio, c.frame_h * c.aspect / c.frame_w);
        }
        // NaN in the table means that the width is not checked, since NaN compares unequal even to
        // itself.
        if (!std::isnan(c.helper_w)) {
            EXPECT_NEAR(v->_helper_w, c.helper_w, 1e-5);
        }
        EXPECT_NEAR(v->_helper_h, c.helper_h, 1e-5);
        EXPECT_NEAR(v->_helper_bw, c.bw, 1e-5);
        EXPECT_NEAR(v->_helper_bh, c.bh, 1e-5);
        EXPECT_EQ(v->_paint_border, c.border);
        EXPECT_EQ(v->_scale_tex, c.scale_tex);
        EXPECT_NEAR(v->_tex_h_scale, c.h_scale, 1e-5);
        EXPECT_NEAR(v->_tex_v_scale, c.v_scale, 1e-5);
        EXPECT_FALSE(v->_helper_ok);
    }
}

// The channel's texture is handed on uncopied when nothing needs the
// buffer, with a cropping matrix when the picture overflows the frame.
TEST_F(vsource_fixture, get_texture_hands_out_the_channel_texture_unless_a_border_needs_the_buffer) {
    // `direct` expects the channel's own texture back; `cropped` expects it with a matrix of the
    // filter's own. Only the bordered case must go through the buffer.
    struct tc {
        const char* what;
        int32_t width, height, mode;
        bool direct, cropped;
    } cases[] = {
        {"1920x1080 fit", 1920, 1080, 0, true, false},
        {"1440x1080 fill", 1440, 1080, 1, true, true},
        {"1440x1080 fit", 1440, 1080, 0, false, false},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.what);
        // Dividing by 40 keeps the aspect exact: 1440x1080 becomes 36x27, still 4:3.
        provide_halves(2, c.width / 40, c.height / 40);
        c3_ref<vinput> v = vinput_create(out.get(), 2);
        set_int(v.get(), "reframing_mode", c.mode);
        out->set_input(out.get(), v.get());
        v->prepare_frame(v.get());
        // The frame description of the 1/40 frame has the same aspect.
        vcontext_tex* tex = nullptr;
        const _TDU_GL_M3* m = nullptr;
        out->lock_op(out.get());
        out->_fb_stack_idx = 1; // as while painting
        v->get_texture(v.get(), &tex, &m);
        out->_fb_stack_idx = 0;
        out->unlock_op(out.get());
        // A single comparison covers both outcomes: the channel's texture where `direct` is set,
        // and some other texture where it is not.
        EXPECT_EQ(tex == v->input_tex, c.direct);
        if (c.direct && !c.cropped) {
            EXPECT_EQ(m, v->input_tex_matrix);
        }
        if (c.cropped) {
            // Fatal, because the lines below read through `m`.
            ASSERT_EQ(m, &v->_scaled_tex_matrix);
            // v' = 0.75 v + 0.125 through the channel's matrix.
            const float* L = v->input_tex_matrix->m;
            // The matrix is stored by columns: 0 to 2 multiply u, 3 to 5 multiply v, 6 to 8 are
            // the offset. Putting v' = 0.75 v + 0.125 into L scales the v column by 0.75 and adds
            // 0.125 of it to the offset, while the u column stays. The 0.125 is (1 - 0.75) / 2,
            // which keeps the crop centred.
            for (int r = 0; r < 2; ++r) {
                EXPECT_NEAR(m->m[3 + r], 0.75f * L[3 + r], 1e-6);
                EXPECT_NEAR(m->m[6 + r], 0.125f * L[3 + r] + L[6 + r], 1e-6);
                EXPECT_NEAR(m->m[r], L[r], 1e-6);
            }
            EXPECT_EQ(m->m[8], L[8]);
        }
        out->set_input(out.get(), nullptr);
    }
}

// Pillarbox bars of a 4:3 picture in a 16:9 frame: stretched edge texels,
// a solid colour, or nothing.
TEST_F(vsource_fixture, outer_fill_modes_paint_the_border_ring) {
    struct tc {
        int32_t mode;
        std::vector<int> left, right;
    } cases[] = {
        {0, {0, 200, 0}, {0, 0, 200}},
        {1, {255, 0, 0}, {255, 0, 0}},
        {2, {0, 0, 0}, {0, 0, 0}},
    };
    provide_halves(1, 48, 36);
    for (const tc& c : cases) {
        SCOPED_TRACE(c.mode);
        c3_ref<vinput> v = vinput_create(out.get(), 1);
        set_int(v.get(), "outer_fill_mode", c.mode);
        // Red sits in the top byte and alpha in the lowest, so this is opaque red. The cast is
        // there because the property holds a signed 32-bit value.
        set_int(v.get(), "outer_fill_color", static_cast<int32_t>(0xff0000ffu));
        out->set_input(out.get(), v.get());
        std::vector<uint8_t> px = render();
        // 48 of 64 columns hold the picture: bars of 8 on each side.
        for (int32_t y : {0, 18, 35}) {
            // The bars cover columns 0..7 and 56..63. The probes stay at least one pixel off the
            // picture's edges, and the three rows show that the bars run the full height.
            EXPECT_EQ(rgb_at(px, 1, y), c.left);
            EXPECT_EQ(rgb_at(px, 6, y), c.left);
            EXPECT_EQ(rgb_at(px, 57, y), c.right);
            EXPECT_EQ(rgb_at(px, 62, y), c.right);
        }
        // The picture itself, columns 8..55, must look the same in every fill mode.
        EXPECT_EQ(rgb_at(px, 10, 18), (std::vector<int>{0, 200, 0}));
        EXPECT_EQ(rgb_at(px, 53, 18), (std::vector<int>{0, 0, 200}));
        out->set_input(out.get(), nullptr);
    }
}

// The hub's zoom about the frame centre, with the picture first scaled to
// cover the hub's output (basis 1) or not (basis 0).
TEST_F(vsource_fixture, zoom_follows_the_hub_with_basis_0_and_1) {
    // `root` is the scale applied before the hub's own: covering a 16:9 output with a 4:3 picture
    // takes (16/9) / (4/3) = 4/3.
    struct tc {
        int32_t basis;
        float root;
        std::vector<int> at_x2; // column 2 of the picture at scale 1
    } cases[] = {
        {0, 1.0f, {0, 0, 0}},       // the 4:3 picture spans columns 8..55
        {1, 4.0f / 3, {0, 200, 0}}, // covers the frame
    };
    provide_halves(3, 48, 36);
    for (const tc& c : cases) {
        SCOPED_TRACE(c.basis);
        c3_ref<vptz_hub> hub = vptz_hub_create();
        c3_ref<vinput> v = vinput_create(out.get(), 3);
        vsource_set_vptz_hub(v.get(), hub.get());
        out->set_input(out.get(), v.get());
        hub->scale.store(1.0f);
        hub->scale_basis.store(c.basis);
        hub->out_width.store(1920);
        hub->out_height.store(1080);
        // Switched on last, once the scale, basis and output size are in place. The filter takes
        // the hub's values over during the render, so its fields are checked after that.
        hub->enabled.store(true);
        std::vector<uint8_t> px = render();
        EXPECT_TRUE(v->_vptz_enabled);
        EXPECT_FLOAT_EQ(v->_vptz_root_scale, c.root);
        // The frame takes the hub's output size here; fitting the 48x36 picture would give 64x36.
        EXPECT_EQ(v->frame_params->width, 1920);
        EXPECT_EQ(v->frame_params->height, 1080);
        // The quad keeps the picture's fitted size: the zoom is not worked into it.
        EXPECT_NEAR(v->_helper_w, 4.0f / 3, 1e-6);
        // No border is painted under the hub, even with basis 0, where the picture leaves columns
        // 0..7 uncovered.
        EXPECT_FALSE(v->_paint_border);
        EXPECT_EQ(rgb_at(px, 2, 18), c.at_x2);
        // x2: the centre quarter fills the frame (left half green, right blue).
        hub->scale.store(2.0f);
        // At x2 output column 2 shows what was at 32 + (2 - 32) / 2 = 17, in the green half, and
        // column 61 what was near 46, in the blue half. This holds for basis 0; basis 1 enlarges
        // further and stays in the same halves.
        px = render();
        EXPECT_EQ(rgb_at(px, 2, 18), (std::vector<int>{0, 200, 0}));
        EXPECT_EQ(rgb_at(px, 61, 18), (std::vector<int>{0, 0, 200}));
        EXPECT_EQ(rgb_at(px, 2, 1), (std::vector<int>{0, 200, 0}));
        // Off again: the picture fits, with its bars.
        hub->enabled.store(false);
        px = render();
        EXPECT_FALSE(v->_vptz_enabled);
        EXPECT_EQ(rgb_at(px, 2, 18), (std::vector<int>{0, 0, 0}));
        out->set_input(out.get(), nullptr);
    }
}

TEST_F(vsource_fixture, setting_the_hub_it_holds_keeps_it_alive) {
    c3_ref<vinput> v = vinput_create(out.get(), 0);
    // `detach` hands the creation reference to the test as a bare pointer, so the test must
    // release it itself.
    vptz_hub* hub = vptz_hub_create().detach();
    vsource_set_vptz_hub(v.get(), hub);
    c3_release(hub); // the filter's reference is the only one
    EXPECT_EQ(v->_vptz->ref_count.load(), 1);
    // Old and new hub are the same object with a count of 1. A setter that let go of the old one
    // before taking the new one would destroy it in between.
    vsource_set_vptz_hub(v.get(), v->_vptz.get());
    ASSERT_TRUE(v->_vptz);
    EXPECT_EQ(v->_vptz->ref_count.load(), 1);
    vsource_set_vptz_hub(v.get(), nullptr);
    EXPECT_FALSE(v->_vptz);
}

// Graphs come from journals and templates: a channel the context does not
// have shows black instead of stopping the mixer at activation.
TEST_F(vsource_fixture, a_vinput_on_an_unknown_channel_shows_black_with_one_line) {
    // Channel 0 gets a picture so that a vinput falling back to it would show: the centre pixel
    // would be blue, not black.
    provide_halves(0, 48, 36);
    for (int32_t channel : {11, 12, -2, 1000}) {
        SCOPED_TRACE(channel);
        // Capture starts before the filter is created, because the message is expected from
        // `vinput_create` itself.
        tdu_log_capture_start();
        c3_ref<vinput> v = vinput_create(out.get(), channel);
        const std::vector<std::string> lines = tdu_log_capture_lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("out of range"), std::string::npos) << lines[0];
        EXPECT_EQ(v->input_index, -1);
        out->set_input(out.get(), v.get());
        EXPECT_NE(v->input_tex, nullptr); // the dummy channel's black frame
        std::vector<uint8_t> px = render();
        EXPECT_EQ(rgb_at(px, 32, 18), (std::vector<int>{0, 0, 0}));
        out->set_input(out.get(), nullptr);
    }
}

// Where a picture's texels fall one to one on the output's pixels, the
// filters sample them without filtering: every texel shows as it is (a
// checkerboard of single pixels stays sharp), and no filter leaves that
// sampling bound for the draws after it (the inset of the picture-in-picture
// is scaled and must still be filtered).
TEST_F(vsource_fixture, one_to_one_draws_show_every_texel_and_leave_no_sampler_bound) {
    // Only green is written, alternating 0 and 200. Sampling that mixed neighbours would pull the
    // values together, towards 100 halfway between two texels.
    std::vector<uint8_t> rgb(static_cast<size_t>(W) * H * 3, 0);
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x)
            rgb[(static_cast<size_t>(y) * W + x) * 3 + 1] = (x + y) % 2 != 0 ? 200 : 0;
    const vcontext_frame_info info{VCONTEXT_BUFFER_RGB, 1.0f, W, W, H, 0};
    for (int32_t c : {0, 1})
        ASSERT_EQ(vcontext_provide_raw_frame(ctx.get(), c, &info, rgb.data(), nullptr, nullptr), 0);
    // A null `make` attaches the first vinput directly, and `level` is then unused. The lambdas
    // capture nothing, so they convert to plain function pointers.
    struct graph_case {
        const char* what;
        c3_ref<vfilter> (*make)(voutput* out);
        float level;
    };
    const graph_case cases[] = {
        {"one input", nullptr, 1.0f},
        {"crossfade at 0.5", [](voutput* o) { return c3_ref<vfilter>(vfilter_cross_fade_create(o)); }, 0.5f},
        {"picture-in-picture", [](voutput* o) { return c3_ref<vfilter>(vfilter_pinp_create(o)); }, 1.0f},
    };
    for (const graph_case& g : cases) {
        SCOPED_TRACE(g.what);
        // Both channels carry the same checkerboard, so a crossfade at 0.5 gives 0.5 * 200 + 0.5 *
        // 200 = 200 only if both inputs are sampled sharply and line up.
        c3_ref<vinput> in[2] = {vinput_create(out.get(), 0), vinput_create(out.get(), 1)};
        c3_ref<vfilter> f = g.make != nullptr ? g.make(out.get()) : c3_ref<vfilter>(in[0]);
        if (g.make != nullptr) {
            f->put_input(f.get(), 0, in[0].get());
            f->put_input(f.get(), 1, in[1].get());
            f->set_level(f.get(), g.level);
        }
        out->set_input(out.get(), f.get());
        const std::vector<uint8_t> px = render();
        // Top-left, away from the inset: both inputs show these texels.
        for (int32_t y = 0; y < 8; ++y) {
            for (int32_t x = 0; x < 8; ++x) {
                const int want = rgb[(static_cast<size_t>(y) * W + x) * 3 + 1];
                EXPECT_NEAR(rgb_at(px, x, y)[1], want, 1) << x << "," << y;
            }
        }
        {
            // The sampler binding belongs to a context and a texture unit, so it is queried in the
            // output's context and on unit 0. Starting from -1 keeps a failed query from passing
            // as "none bound", which is 0.
            vgl_scope scope(out->native_context);
            glActiveTexture(GL_TEXTURE0);
            GLint sampler = -1;
            glGetIntegerv(GL_SAMPLER_BINDING, &sampler);
            EXPECT_EQ(sampler, 0);
        }
        out->set_input(out.get(), nullptr);
    }
}

// A colour is painted once per texture buffer; the moving pattern at every
// frame.
TEST_F(vsource_fixture, a_generator_repaints_its_buffer_only_for_the_moving_pattern) {
    // Plays one paint of the generator at time `ts` and returns a pixel of its own texture buffer,
    // not of the output. The timestamp is set before `prepare_frame`, which comes before
    // `get_texture`. As `glReadPixels` counts, y runs from the bottom.
    auto buffer_pixel = [&](vgen* g, int32_t ts, int32_t x, int32_t y) {
        out->paint_timestamp = ts;
        vcontext_tex* tex = nullptr;
        const _TDU_GL_M3* m = nullptr;
        out->lock_op(out.get());
        out->_fb_stack_idx = 1; // as while painting
        g->prepare_frame(g);
        g->get_texture(g, &tex, &m);
        out->_fb_stack_idx = 0;
        out->unlock_op(out.get());
        EXPECT_EQ(tex, &g->_texbuf_tex);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, g->_texbuf_fb);
        uint8_t p[4] = {};
        glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        return std::vector<int>{p[0], p[1], p[2]};
    };
    {
        c3_ref<vgen> g = vgen_create(out.get());
        set_int(g.get(), "bg_color", static_cast<int32_t>(0x0000ffffu));
        out->set_input(out.get(), g.get());
        EXPECT_EQ(buffer_pixel(g.get(), 0, 8, 4), (std::vector<int>{0, 0, 255}));
        EXPECT_EQ(g->frame_params->width, 16);
        // Unmarked, the value is not painted: the buffer is static.
        g->_bg_color.value.i32 = static_cast<int32_t>(0x00ff00ffu);
        // The later timestamp shows that passing time alone does not repaint a plain colour.
        EXPECT_EQ(buffer_pixel(g.get(), 40, 8, 4), (std::vector<int>{0, 0, 255}));
        // Set through the property, it is.
        set_int(g.get(), "bg_color", static_cast<int32_t>(0xff0000ffu));
        EXPECT_EQ(buffer_pixel(g.get(), 80, 8, 4), (std::vector<int>{255, 0, 0}));
        out->set_input(out.get(), nullptr);
    }
    {
        c3_ref<vgen> g = vgen_create(out.get());
        set_int(g.get(), "test_pattern", 6);
        out->set_input(out.get(), g.get());
        // 1280 x 720: the squares' centres at (640 +- 0.8 x 360, 360) at 0 ms
        // and at (640, 360 +- 288) a quarter turn later.
        EXPECT_EQ(buffer_pixel(g.get(), 0, 928, 360), (std::vector<int>{255, 0, 0}));
        EXPECT_EQ(buffer_pixel(g.get(), 0, 352, 360), (std::vector<int>{255, 0, 0}));
        // A quarter turn in 500 ms makes a full turn 2000 ms. The square has left (928, 360) by
        // then, which also proves that this buffer was painted anew.
        EXPECT_EQ(buffer_pixel(g.get(), 500, 928, 360), (std::vector<int>{0, 0, 0}));
        EXPECT_EQ(buffer_pixel(g.get(), 500, 640, 648), (std::vector<int>{255, 0, 0}));
        // Floor modulo: -1500 ms is the same place as 500 ms.
        EXPECT_EQ(buffer_pixel(g.get(), -1500, 640, 72), (std::vector<int>{255, 0, 0}));
        EXPECT_EQ(g->frame_params->width, 1280);
        EXPECT_EQ(g->frame_params->height, 720);
        out->set_input(out.get(), nullptr);
    }
}

// An image resource that finishes loading after the property was set is
// taken at the first update after the load.
TEST_F(vsource_fixture, a_generator_takes_its_image_once_loaded) {
    temp_folder dir("vsource_test.");
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir / "i.png";
    std::vector<uint8_t> rgb(40 * 30 * 3, 200);
    ASSERT_TRUE(mixer_render::write_png(path, 40, 30, rgb));
    c3_ref<vres_image_def> def = vres_image_def_create();
    vres_image_def_set_src(def.get(), ("file://" + path).c_str());
    // The resource exists now but holds no image until `_vcontext_load_res` has run, which is the
    // gap this test is about.
    c3_ref<vres> res = _vcontext_create_res(ctx.get(), def.get(), nullptr);

    c3_ref<vgen> g = vgen_create(out.get());
    // Same search as `set_int`, written out because this property takes an object.
    for (int32_t i = 0; i < vfilter_get_prop_count(g.get()); ++i) {
        if (strcmp(vfilter_get_prop_def(g.get(), i)->name, "image_res") == 0) {
            const vprop_value v = {.obj = res.get()};
            vfilter_set_prop(g.get(), i, &v);
        }
    }
    out->set_input(out.get(), g.get());
    g->prepare_frame(g.get());
    EXPECT_FALSE(g->_image);
    // Without its image the generator keeps the 16x9 frame it also uses for a plain colour.
    EXPECT_EQ(g->frame_params->width, 16);
    EXPECT_EQ(g->frame_params->height, 9);
    EXPECT_FALSE(g->prepare_frame(g.get())); // nothing new yet

    float size[2] = {0, 0};
    _vcontext_load_res(ctx.get(), res.get(), size);
    ASSERT_NE(res->_res_obj.load(), nullptr);
    // The return value tells whether something changed: false above while the image was still
    // missing, true at the first call after the load.
    EXPECT_TRUE(g->prepare_frame(g.get()));
    ASSERT_TRUE(g->_image);
    EXPECT_EQ(g->local_tex, &g->_image->tex);
    EXPECT_EQ(g->_gen_frame_params.width, 40);
    EXPECT_EQ(g->_gen_frame_params.height, 30);
    // 4:3 fitted into 16:9: pillarbox, frame 53 x 30
    EXPECT_TRUE(g->_paint_border);
    // Fit keeps the 30 rows, and 30 * 16 / 9 = 53.3 rounds to 53 columns.
    EXPECT_EQ(g->frame_params->width, 53);
    EXPECT_EQ(g->frame_params->height, 30);
    out->set_input(out.get(), nullptr);
    g.reset();
    res.reset();
    // The references are dropped first. The empty block then waits its turn on `_res_queue`, so
    // that work queued there earlier goes ahead of the teardown of the temporary folder and the
    // context.
    dispatch_sync(me->_res_queue.get(), [] {});
}

} // namespace
