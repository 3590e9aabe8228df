// The mixer context on EGL/llvmpipe: channels and their dispatch, the frame
// hand-over of raw frames and the black frame, the test picture and overlay,
// the GL checks. Every GL error of a context the mixer makes current fails
// the test through the debug callback (mixer_gl_fixture.hpp).
#include "mixer/context/vcontext.hpp"
#include "mixer/context/vcontext_shader.hpp"
#include "mixer/filter/vinput.hpp"
#include "mixer/context/voutput.hpp"
#include "platform/format_description.hpp"
#include "platform/pixel_buffer.hpp"
#include "platform/sample_buffer.hpp"

#include "../mixer_gl_fixture.hpp"
#include "../mixer_render.hpp"
#include "support/tdu_log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using mixer_gl::fixture;

// A vinput that writes what the context does with it into a shared log.
struct rec_vinput : vinput {
    std::string name;
    std::vector<std::string>* log = nullptr;
    std::function<void()> on_frame;
    std::vector<int32_t> frame_times;
    std::vector<bool> changes;

    rec_vinput(std::string n, std::vector<std::string>* l, int32_t index) : name(std::move(n)), log(l) {
        input_index = index;
        lock_proxy = {[](void* c) { static_cast<rec_vinput*>(c)->note("lock"); }, this};
        unlock_proxy = {[](void* c) { static_cast<rec_vinput*>(c)->note("unlock"); }, this};
        handle_frame = [](vfilter* self, int32_t, int32_t t, bool changed) {
            auto* me = static_cast<rec_vinput*>(self);
            me->note("frame");
            me->frame_times.push_back(t);
            me->changes.push_back(changed);
            if (me->on_frame) me->on_frame();
        };
    }
    ~rec_vinput() override { note("released"); }
    void note(const char* what) {
        if (log != nullptr) log->push_back(std::string(what) + " " + name);
    }
};

std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& e : v)
        s += (s.empty() ? "" : ", ") + e;
    return s;
}

int count_lines_with(const std::vector<std::string>& lines, const std::string& text) {
    int n = 0;
    for (const auto& l : lines)
        n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
}

const vcontext_frame_info k_rgb_2x2{VCONTEXT_BUFFER_RGB, 1.0f, 2, 2, 2, 0};
const uint8_t k_rgb_pixels[12] = {};

// ---- dispatch -------------------------------------------------------------------------

TEST_F(fixture, DispatchSurvivesDisconnectsFromInsideHandleFrame) {
    struct dispatch_case {
        const char* what;
        const char* disconnects; // what b's handle_frame disconnects: "b", "a" or ""
        const char* expected;
    };
    const dispatch_case cases[] = {
        {"nothing disconnected", "",
         "lock c, frame c, unlock c, lock b, frame b, unlock b, lock a, frame a, unlock a"},
        // the served vinput is released only after its unlock, then the
        // dispatch goes on with the next remaining node
        {"served vinput", "b",
         "lock c, frame c, unlock c, lock b, frame b, unlock b, released b, lock a, frame a, unlock a"},
        // the node visited next is skipped
        {"next vinput", "a", "lock c, frame c, unlock c, lock b, frame b, released a, unlock b"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        std::vector<std::string> log;
        rec_vinput* v[3];
        const char* names[3] = {"a", "b", "c"};
        for (int i = 0; i < 3; ++i) {
            v[i] = new rec_vinput(names[i], &log, 3);
            ASSERT_EQ(me->connect(ctx.get(), v[i]), 0);
            c3_release(v[i]); // the channel holds the only reference now
        }
        std::string target = tc.disconnects;
        if (!target.empty()) {
            rec_vinput* victim = target == "a" ? v[0] : v[1];
            v[1]->on_frame = [&, victim] {
                EXPECT_EQ(me->disconnect(ctx.get(), victim), 0);
                v[1]->on_frame = nullptr;
            };
        }
        ASSERT_EQ(vcontext_provide_raw_frame(ctx.get(), 3, &k_rgb_2x2, k_rgb_pixels, nullptr, nullptr), 0);
        EXPECT_EQ(join(log), tc.expected);
        // what is left is released by the disconnects (or the context's end)
        log.clear();
        for (int i = 2; i >= 0; --i) {
            if ((target == "a" && i == 0) || (target == "b" && i == 1)) continue;
            EXPECT_EQ(me->disconnect(ctx.get(), v[i]), 0);
        }
        EXPECT_FALSE(vcontext_input_is_connected(ctx.get(), 3));
    }
}

TEST_F(fixture, ConnectRefusesBadIndicesAndSecondConnects) {
    std::vector<std::string> log;
    struct index_case {
        int32_t index;
        int32_t rc;
        const char* line;
    };
    const index_case cases[] = {
        {-1, 0, nullptr},
        {0, 0, nullptr},
        {10, 0, nullptr},
        {11, TDU_ERR_ILLEGAL_ARGUMENT, "input index 11 out of range"},
        {12, TDU_ERR_ILLEGAL_ARGUMENT, "input index 12 out of range"},
        {-2, TDU_ERR_ILLEGAL_ARGUMENT, "input index -2 out of range"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.index);
        auto v = c3_ref<rec_vinput>::adopt(new rec_vinput("v", nullptr, tc.index));
        tdu_log_capture_start();
        EXPECT_EQ(me->connect(ctx.get(), v.get()), tc.rc);
        auto lines = tdu_log_capture_lines();
        tdu_log_capture_take();
        if (tc.line != nullptr) {
            EXPECT_EQ(count_lines_with(lines, tc.line), 1);
            EXPECT_EQ(lines.size(), 1u);
            continue;
        }
        EXPECT_TRUE(lines.empty());
        // a second connect is refused and leaves one node
        tdu_log_capture_start();
        EXPECT_EQ(me->connect(ctx.get(), v.get()), TDU_ERR_ILLEGAL_ARGUMENT);
        EXPECT_EQ(count_lines_with(tdu_log_capture_lines(), "video input connected twice"), 1);
        tdu_log_capture_take();
        if (tc.index >= 0) {
            ASSERT_EQ(vcontext_provide_test_frame(ctx.get(), tc.index), 0);
            EXPECT_EQ(v->changes.size(), 1u);
        }
        EXPECT_EQ(me->disconnect(ctx.get(), v.get()), 0);
        EXPECT_EQ(me->disconnect(ctx.get(), v.get()), TDU_ERR_ILLEGAL_ARGUMENT);
    }
}

TEST_F(fixture, DummyChannelOnlyEverShowsTheBlackFrame) {
    auto v = c3_ref<rec_vinput>::adopt(new rec_vinput("d", nullptr, -1));
    ASSERT_EQ(me->connect(ctx.get(), v.get()), 0);
    EXPECT_EQ(v->input_tex->name[0], me->_black_frame_tex.name[0]);
    for (int32_t c = 0; c <= 10; ++c)
        ASSERT_EQ(vcontext_provide_test_frame(ctx.get(), c), 0);
    tdu_log_capture_start();
    EXPECT_EQ(vcontext_provide_raw_frame(ctx.get(), 11, &k_rgb_2x2, k_rgb_pixels, nullptr, nullptr),
              TDU_ERR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(vcontext_provide_black_frame(ctx.get(), 11), TDU_ERR_ILLEGAL_ARGUMENT);
    tdu_log_capture_take();
    EXPECT_TRUE(v->changes.empty());
    EXPECT_EQ(v->input_tex->mode, 0);
    EXPECT_EQ(v->input_tex->name[0], me->_black_frame_tex.name[0]);
    EXPECT_FALSE(vcontext_input_is_connected(ctx.get(), 11));
    vcontext_frame_params fp;
    vcontext_get_frame_params(ctx.get(), 11, &fp);
    EXPECT_EQ(fp.width, 16);
    EXPECT_EQ(fp.height, 9);
    EXPECT_EQ(me->disconnect(ctx.get(), v.get()), 0);
}

// Every entry point answers a channel outside its range with -1030 and one
// log line, and aborts nowhere.
TEST_F(fixture, BadChannelsGetAnErrorAndOneLineAtEveryEntryPoint) {
    auto bad12 = c3_ref<rec_vinput>::adopt(new rec_vinput("x", nullptr, 12));
    struct entry_case {
        const char* what;
        std::function<int32_t()> call;
        const char* text;
    };
    const entry_case cases[] = {
        {"frame 11",
         [&] {
             return vcontext_provide_raw_frame(ctx.get(), 11, &k_rgb_2x2, k_rgb_pixels, nullptr, nullptr);
         },
         "bad input index"},
        {"frame 12",
         [&] {
             return vcontext_provide_raw_frame(ctx.get(), 12, &k_rgb_2x2, k_rgb_pixels, nullptr, nullptr);
         },
         "input index out of range"},
        {"frame -1",
         [&] {
             return vcontext_provide_raw_frame(ctx.get(), -1, &k_rgb_2x2, k_rgb_pixels, nullptr, nullptr);
         },
         "input index out of range"},
        {"black 11", [&] { return vcontext_provide_black_frame(ctx.get(), 11); }, "input index out of range"},
        {"clear -3", [&] { return vcontext_clear_input(ctx.get(), -3); }, "input index out of range"},
        {"buffer 11",
         [&] { return vcontext_get_frame_buffer(ctx.get(), 11) == nullptr ? TDU_ERR_ILLEGAL_ARGUMENT : 0; },
         "dummy provider has no buffer"},
        {"buffer 12",
         [&] { return vcontext_get_frame_buffer(ctx.get(), 12) == nullptr ? TDU_ERR_ILLEGAL_ARGUMENT : 0; },
         "input index out of range"},
        {"disconnect 12", [&] { return me->disconnect(ctx.get(), bad12.get()); }, "input index out of range"},
        {"params 12",
         [&] {
             vcontext_frame_params fp{1, 1, 1.0f};
             vcontext_get_frame_params(ctx.get(), 12, &fp);
             EXPECT_EQ(fp.width, 0);
             EXPECT_EQ(fp.height, 0);
             EXPECT_EQ(fp.pixel_aspect_ratio, 0.0f);
             return TDU_ERR_ILLEGAL_ARGUMENT;
         },
         "input index out of range"},
        {"connected 12",
         [&] { return vcontext_input_is_connected(ctx.get(), 12) ? 0 : TDU_ERR_ILLEGAL_ARGUMENT; },
         "input index out of range"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        tdu_log_capture_start();
        EXPECT_EQ(tc.call(), TDU_ERR_ILLEGAL_ARGUMENT);
        auto lines = tdu_log_capture_lines();
        tdu_log_capture_take();
        EXPECT_EQ(lines.size(), 1u);
        EXPECT_EQ(count_lines_with(lines, tc.text), 1);
    }
    EXPECT_NE(vcontext_get_frame_buffer(ctx.get(), 10), nullptr);
}

TEST_F(fixture, FramesCarryTheHostTimeOnceSet) {
    auto v = c3_ref<rec_vinput>::adopt(new rec_vinput("t", nullptr, 2));
    ASSERT_EQ(me->connect(ctx.get(), v.get()), 0);
    vcontext_set_time(ctx.get(), 1234);
    ASSERT_EQ(vcontext_provide_test_frame(ctx.get(), 2), 0);
    ASSERT_EQ(vcontext_provide_black_frame(ctx.get(), 2), 0);
    vcontext_set_time(ctx.get(), 5678);
    ASSERT_EQ(vcontext_provide_raw_frame(ctx.get(), 2, nullptr, k_rgb_pixels, nullptr, nullptr), 0);
    EXPECT_EQ(v->frame_times, (std::vector<int32_t>{1234, 1234, 5678}));
    EXPECT_EQ(me->disconnect(ctx.get(), v.get()), 0);
}

// An output in sync mode paints on its own schedule: its vinputs are
// switched over, but handle_frame is not called.
TEST_F(fixture, SyncModeSwitchesWithoutHandleFrame) {
    c3_ref<voutput_image> out = voutput_image_create(ctx.get());
    ASSERT_TRUE(out->_sync_mode);
    auto v = c3_ref<rec_vinput>::adopt(new rec_vinput("s", nullptr, 4));
    v->vout = c3_retain(out.get());
    ASSERT_EQ(me->connect(ctx.get(), v.get()), 0);
    ASSERT_EQ(vcontext_provide_test_frame(ctx.get(), 4), 0);
    EXPECT_TRUE(v->changes.empty());
    EXPECT_TRUE(v->new_input_frame_params);
    EXPECT_EQ(v->input_frame_params->width, 320);
    EXPECT_EQ(me->disconnect(ctx.get(), v.get()), 0);
}

// ---- frame parameters and texture matrices ---------------------------------------------

TEST(vcontext_frame, ParamsAndTextureMatricesForEveryRotationAndAspect) {
    const float s0 = 1280.0f / 1536.0f;
    for (int32_t rot : {0, 90, 180, 270, 45}) {
        for (float par : {1.0f, 2.0f, 0.75f}) {
            SCOPED_TRACE(::testing::Message() << "rotation " << rot << " par " << par);
            const vcontext_frame_info info{VCONTEXT_BUFFER_YUV420P, par, 1536, 1280, 720, rot};
            vcontext_frame_params fp = vcontext_frame_params_of(&info);
            const bool turned = rot == 90 || rot == 270;
            EXPECT_EQ(fp.width, turned ? 720 : 1280);
            EXPECT_EQ(fp.height, turned ? 1280 : 720);
            EXPECT_FLOAT_EQ(fp.pixel_aspect_ratio, turned ? 1.0f / par : par);
            _TDU_GL_M3 m;
            vcontext_frame_tex_matrix(&info, &m);
            for (float u : {0.0f, 1.0f, 0.25f}) {
                for (float v : {0.0f, 1.0f, 0.5f}) {
                    const float s = m.m[0] * u + m.m[3] * v + m.m[6];
                    const float t = m.m[1] * u + m.m[4] * v + m.m[7];
                    float es, et;
                    switch (rot) {
                    case 90:
                        es = s0 * (1 - v), et = 1 - u;
                        break;
                    case 180:
                        es = s0 * (1 - u), et = v;
                        break;
                    case 270:
                        es = s0 * v, et = u;
                        break;
                    default:
                        es = s0 * u, et = 1 - v;
                        break;
                    }
                    EXPECT_FLOAT_EQ(s, es) << "u " << u << " v " << v;
                    EXPECT_FLOAT_EQ(t, et) << "u " << u << " v " << v;
                    EXPECT_FLOAT_EQ(m.m[2] * u + m.m[5] * v + m.m[8], 1.0f);
                }
            }
        }
    }
}

// Nearest sampling stands in for linear filtering only where both give
// every texel as it is: texels one to one on pixels, centre on centre.
// A 1080p frame quad (x in [-A, A], its texture coordinates 0 to 1) as the
// output paints it, then moved, scaled, turned or sampled from other sizes.
TEST(vcontext_sampling, TexelsMapToPixelsOnlyOneToOneCentreOnCentre) {
    constexpr float A = 16.0f / 9.0f;
    const float quad[6] = {2 * A, 0, 0, 2, -A, -1};
    const float same[6] = {1, 0, 0, 1, 0, 0}; // shapes that are their own texture coordinates
    const float frame_to_tex[9] = {1 / (2 * A), 0, 0, 0, 0.5f, 0, 0.5f, 0.5f, 1};
    const float upright[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const float flipped[9] = {1, 0, 0, 0, -1, 0, 0, 1, 1};
    const float mirrored[9] = {-1, 0, 0, 0, 1, 0, 1, 0, 1};
    const float turned[9] = {0, 1, 0, 1, 0, 0, 0, 0, 1}; // a picture turned a quarter (rotation 270)
    // A frame unit is 540 pixels: 1 / 540 moves by one pixel.
    const float px = 1.0f / 540.0f;
    const float slot_x = 2 * A / 4 + 0.02f; // a slot slice: 490.8 pixels
    float slot_tex[9];
    std::copy(std::begin(frame_to_tex), std::end(frame_to_tex), slot_tex);
    slot_tex[6] += slot_x * slot_tex[0];
    struct map_case {
        const char* what;
        float tx, ty, sx, sy, w3; // the painting matrix: translate, scale, clip w of x
        const float (*attr_to_pos)[6];
        const float* tex;
        int32_t tex_w, tex_h;
        bool exact;
    };
    const map_case cases[] = {
        {"the frame as the output paints it", 0, 0, 1, 1, 0, &quad, upright, 1920, 1080, true},
        {"rows top first (flipped)", 0, 0, 1, 1, 0, &quad, flipped, 1920, 1080, true},
        {"reversed output, flipped rows", 0, 0, 1, -1, 0, &quad, flipped, 1920, 1080, true},
        {"mirrored", 0, 0, 1, 1, 0, &quad, mirrored, 1920, 1080, true},
        {"moved by whole pixels", 3 * px, -7 * px, 1, 1, 0, &quad, upright, 1920, 1080, true},
        {"moved by half a pixel", 0.5f * px, 0, 1, 1, 0, &quad, upright, 1920, 1080, false},
        {"moved by a 30th of a pixel", 0, px / 30, 1, 1, 0, &quad, upright, 1920, 1080, false},
        {"a texture half the size", 0, 0, 1, 1, 0, &quad, upright, 960, 540, false},
        {"a texture one texel narrower", 0, 0, 1, 1, 0, &quad, upright, 1919, 1080, false},
        {"scaled to a third", 0, 0, 0.33f, 0.33f, 0, &quad, upright, 1920, 1080, false},
        {"in perspective", 0, 0, 1, 1, 0.01f, &quad, upright, 1920, 1080, false},
        {"turned a quarter", 0, 0, 1, 1, 0, &quad, turned, 1080, 1920, false},
        {"turned a quarter, one axis stretched twice", 0, 0, 1, 1, 0, &quad, turned, 540, 1920, false},
        {"a full-frame shape", 0, 0, 1, 1, 0, &same, frame_to_tex, 1920, 1080, true},
        {"a slice moved with its texture by 490.8 pixels", slot_x, 0, 1, 1, 0, &same, slot_tex, 1920, 1080,
         true},
        {"a slice moved without its texture", slot_x, 0, 1, 1, 0, &same, frame_to_tex, 1920, 1080, false},
    };
    for (const map_case& c : cases) {
        SCOPED_TRACE(c.what);
        float m[16] = {c.sx / A, 0, 0, c.w3, 0, c.sy, 0, 0, 0, 0, 1, 0, c.tx / A, c.ty, 0, 1};
        EXPECT_EQ(vcontext_maps_texels_to_pixels(m, *c.attr_to_pos, c.tex, 1920, 1080, c.tex_w, c.tex_h),
                  c.exact);
    }
}

// A copy stands in for an opaque one-to-one draw: the pixels the draw sets
// (its box on the viewport, clipped to it) and the texels they get, rows
// running the other way where the picture's rows come top first. No copy
// where the draw would stretch the edge texels (samples outside the
// texture), mirror left to right, or where a box edge lies on a pixel
// centre. 1080p, frame units of 540 pixels.
TEST(vcontext_sampling, CopyPlansGiveThePixelsAndTexelsOfTheDraw) {
    constexpr float A = 16.0f / 9.0f;
    const float quad[6] = {2 * A, 0, 0, 2, -A, -1};
    const float same[6] = {1, 0, 0, 1, 0, 0};
    const float frame_to_tex[9] = {1 / (2 * A), 0, 0, 0, 0.5f, 0, 0.5f, 0.5f, 1};
    const float upright[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const float flipped[9] = {1, 0, 0, 0, -1, 0, 0, 1, 1};
    const float mirrored[9] = {-1, 0, 0, 0, 1, 0, 1, 0, 1};
    const float px = 1.0f / 540.0f;
    const float unit_box[4] = {0, 0, 1, 1};
    // A slot slice: its quad from -A - b to A moved by x with its texture.
    const float b = 0.04f, slot_x = 2 * A / 4 + b / 2;
    const float slice_box[4] = {-A - b, -1, A, 1};
    float slot_tex[9], shifted_tex[9];
    std::copy(std::begin(frame_to_tex), std::end(frame_to_tex), slot_tex);
    std::copy(std::begin(frame_to_tex), std::end(frame_to_tex), shifted_tex);
    slot_tex[6] += slot_x * slot_tex[0];
    shifted_tex[6] += 3 * px * shifted_tex[0];
    // A box whose left edge falls on the centre of pixel 100.
    const float centre_box[4] = {(100.5f - 960.0f) / 540.0f, -1, A, 1};
    struct plan_case {
        const char* what;
        float tx, ty, sy;
        const float (*attr_to_pos)[6];
        const float* tex;
        const float (*box)[4];
        bool ok;
        vcontext_copy_plan want;
    };
    const plan_case cases[] = {
        {"the frame, rows top first",
         0,
         0,
         1,
         &quad,
         flipped,
         &unit_box,
         true,
         {0, 0, 1920, 1080, 0, 1079, true}},
        {"the frame on a reversed output",
         0,
         0,
         -1,
         &quad,
         flipped,
         &unit_box,
         true,
         {0, 0, 1920, 1080, 0, 0, false}},
        {"moved by whole pixels, clipped to the viewport",
         3 * px,
         -7 * px,
         1,
         &quad,
         upright,
         &unit_box,
         true,
         {3, 0, 1920, 1073, 0, 7, false}},
        {"a slot slice moved with its texture",
         slot_x,
         0,
         1,
         &same,
         slot_tex,
         &slice_box,
         true,
         {469, 0, 1920, 1080, 469, 0, false}},
        {"mirrored", 0, 0, 1, &quad, mirrored, &unit_box, false, {}},
        {"a picture moved under its shape: edge texels stretched",
         0,
         0,
         1,
         &same,
         shifted_tex,
         &slice_box,
         false,
         {}},
        {"a box edge on a pixel centre", 0, 0, 1, &same, frame_to_tex, &centre_box, false, {}},
        {"moved by half a pixel", 0.5f * px, 0, 1, &quad, upright, &unit_box, false, {}},
    };
    for (const plan_case& c : cases) {
        SCOPED_TRACE(c.what);
        const float m[16] = {1 / A, 0, 0, 0, 0, c.sy, 0, 0, 0, 0, 1, 0, c.tx / A, c.ty, 0, 1};
        vcontext_copy_plan p;
        ASSERT_EQ(vcontext_plan_texel_copy(m, *c.attr_to_pos, c.tex, *c.box, 1920, 1080, 1920, 1080, &p),
                  c.ok);
        if (!c.ok) continue;
        EXPECT_EQ((std::vector<int32_t>{p.x0, p.y0, p.x1, p.y1, p.src_x, p.src_y, p.flip_y}),
                  (std::vector<int32_t>{c.want.x0, c.want.y0, c.want.x1, c.want.y1, c.want.src_x,
                                        c.want.src_y, c.want.flip_y}));
    }
}

TEST_F(fixture, DescriptionsSwitchTheParameterSlotOnlyWhenGiven) {
    auto v = c3_ref<rec_vinput>::adopt(new rec_vinput("p", nullptr, 1));
    ASSERT_EQ(me->connect(ctx.get(), v.get()), 0);
    std::vector<uint8_t> y(1280 * 720, 16), c(640 * 360, 128);
    const vcontext_frame_info info{VCONTEXT_BUFFER_YUV420P, 2.0f, 1280, 1280, 720, 90};
    ASSERT_EQ(vcontext_provide_raw_frame(ctx.get(), 1, &info, y.data(), c.data(), c.data()), 0);
    ASSERT_EQ(vcontext_provide_raw_frame(ctx.get(), 1, nullptr, y.data(), c.data(), c.data()), 0);
    EXPECT_EQ(v->changes, (std::vector<bool>{true, false}));
    vcontext_frame_params fp;
    vcontext_get_frame_params(ctx.get(), 1, &fp);
    EXPECT_EQ(fp.width, 720);
    EXPECT_EQ(fp.height, 1280);
    EXPECT_FLOAT_EQ(fp.pixel_aspect_ratio, 0.5f);
    EXPECT_EQ(v->input_frame_params, &me->inputs[1]._params[me->inputs[1]._param_idx]);
    EXPECT_EQ(v->input_tex->mode, 2);
    EXPECT_EQ(v->input_tex->flags, 1);
    EXPECT_EQ(me->disconnect(ctx.get(), v.get()), 0);
}

// A NULL description on a channel that never had one: buffer type 0, the
// warning, nothing uploaded, the dispatch still runs.
TEST_F(fixture, NullInfoOnAFreshChannelWarnsAndStillDispatches) {
    auto v = c3_ref<rec_vinput>::adopt(new rec_vinput("n", nullptr, 6));
    ASSERT_EQ(me->connect(ctx.get(), v.get()), 0);
    tdu_log_capture_start();
    ASSERT_EQ(vcontext_provide_raw_frame(ctx.get(), 6, nullptr, k_rgb_pixels, nullptr, nullptr), 0);
    auto lines = tdu_log_capture_lines();
    tdu_log_capture_take();
    EXPECT_EQ(count_lines_with(lines, "vcontext: WARNING: unsupported buffer type 0"), 1);
    EXPECT_EQ(v->changes, (std::vector<bool>{false}));
    EXPECT_EQ(v->input_tex->name[0], me->_black_frame_tex.name[0]);
    EXPECT_EQ(me->disconnect(ctx.get(), v.get()), 0);
}

// ---- pictures, read back ------------------------------------------------------------------

struct rgb {
    int r, g, b;
};

rgb pixel_at(const std::vector<uint8_t>& img, int32_t w, int32_t x, int32_t y) {
    const uint8_t* p = &img[static_cast<size_t>((y * w + x) * 3)];
    return {p[0], p[1], p[2]};
}

::testing::AssertionResult near(rgb got, rgb want, int tol = 3) {
    if (std::abs(got.r - want.r) <= tol && std::abs(got.g - want.g) <= tol &&
        std::abs(got.b - want.b) <= tol) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "got (" << got.r << ", " << got.g << ", " << got.b << ") want ("
                                         << want.r << ", " << want.g << ", " << want.b << ")";
}

// BT.709 video range, written out independently of the program's matrix.
rgb ycbcr_709(int y, int cb, int cr) {
    const double yy = 255.0 / 219.0 * (y - 16), pb = 255.0 / 224.0 * (cb - 128),
                 pr = 255.0 / 224.0 * (cr - 128);
    auto clamp = [](double v) { return static_cast<int>(std::lround(std::fmin(255.0, std::fmax(0.0, v)))); };
    return {clamp(yy + 1.5748 * pr), clamp(yy - 0.1873 * pb - 0.4681 * pr), clamp(yy + 1.8556 * pb)};
}

class picture : public fixture {
  protected:
    // Draws the channel's current set as a vinput connected to it sees it.
    std::vector<uint8_t> render_channel(int32_t channel, int32_t w, int32_t h) {
        auto v = c3_ref<rec_vinput>::adopt(new rec_vinput("r", nullptr, channel));
        EXPECT_EQ(me->connect(ctx.get(), v.get()), 0);
        mixer_render::fbo target(w, h);
        mixer_render::draw_tex(me, target, v->input_tex, v->input_tex_matrix);
        EXPECT_EQ(me->disconnect(ctx.get(), v.get()), 0);
        return target.read_rgb();
    }
    // Draws it as the filters do (vcontext_use_tex_program: from the set's
    // RGBA copy when it has one).
    std::vector<uint8_t> render_channel_as_filters(int32_t channel, int32_t w, int32_t h) {
        auto v = c3_ref<rec_vinput>::adopt(new rec_vinput("f", nullptr, channel));
        EXPECT_EQ(me->connect(ctx.get(), v.get()), 0);
        mixer_render::fbo target(w, h);
        mixer_render::draw_tex_as_filters(me, target, v->input_tex, v->input_tex_matrix, w, h);
        EXPECT_EQ(me->disconnect(ctx.get(), v.get()), 0);
        return target.read_rgb();
    }
};

// A packed RGB frame shows its first `width` columns of `buffer_width`,
// upright.
TEST_F(picture, RgbFrameShowsOnlyTheVisibleColumnsUpright) {
    const int32_t bw = 8, w = 7, h = 5;
    std::vector<uint8_t> px(bw * h * 3);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < bw; ++x) {
            uint8_t* p = &px[static_cast<size_t>((y * bw + x) * 3)];
            if (x == bw - 1) {
                p[1] = 255; // hidden column: green
            } else if (y == 0) {
                p[0] = 255; // top row: red
            } else {
                p[2] = 255; // the rest: blue
            }
        }
    }
    const vcontext_frame_info info{VCONTEXT_BUFFER_RGB, 1.0f, bw, w, h, 0};
    ASSERT_EQ(vcontext_provide_raw_frame(ctx.get(), 0, &info, px.data(), nullptr, nullptr), 0);
    auto img = render_channel(0, w, h);
    for (int32_t x = 0; x < w; ++x) {
        EXPECT_TRUE(near(pixel_at(img, w, x, 0), {255, 0, 0})) << "x " << x;
        EXPECT_TRUE(near(pixel_at(img, w, x, h - 1), {0, 0, 255})) << "x " << x;
    }
}

// Odd 4:2:0 sizes: chroma planes are (n + 1) / 2 wide and high, so each
// chroma row stays under its luma rows.
TEST_F(picture, PlanarFrameOfOddSizeKeepsChromaRowsAligned) {
    const int32_t w = 33, h = 17, cw = 17, ch = 9;
    std::vector<uint8_t> y(w * h, 120), cb(cw * ch), cr(cw * ch);
    // the top half of the chroma rows reddish, the bottom half bluish; the
    // left half of each row differs from the right half
    for (int32_t r = 0; r < ch; ++r) {
        for (int32_t c = 0; c < cw; ++c) {
            const bool top = r < ch / 2;
            cb[r * cw + c] = top ? 100 : 200;
            cr[r * cw + c] = c < cw / 2 ? (top ? 200 : 60) : 128;
        }
    }
    const vcontext_frame_info info{VCONTEXT_BUFFER_YUV420P, 1.0f, w, w, h, 0};
    ASSERT_EQ(vcontext_provide_raw_frame(ctx.get(), 5, &info, y.data(), cb.data(), cr.data()), 0);
    auto img = render_channel(5, w, h);
    EXPECT_TRUE(near(pixel_at(img, w, 2, 1), ycbcr_709(120, 100, 200), 4));
    EXPECT_TRUE(near(pixel_at(img, w, 30, 1), ycbcr_709(120, 100, 128), 4));
    EXPECT_TRUE(near(pixel_at(img, w, 2, 15), ycbcr_709(120, 200, 60), 4));
    EXPECT_TRUE(near(pixel_at(img, w, 30, 15), ycbcr_709(120, 200, 128), 4));
}

// Packed 4:2:2 (Cb Y0 Cr Y1) is shown: converted to planes, video range.
TEST_F(picture, Packed422FrameIsShown) {
    const int32_t w = 32, h = 16;
    std::vector<uint8_t> px(w * 2 * h);
    for (int32_t r = 0; r < h; ++r) {
        for (int32_t c = 0; c < w / 2; ++c) {
            uint8_t* p = &px[static_cast<size_t>(r * w * 2 + c * 4)];
            const bool top = r < h / 2;
            p[0] = top ? 90 : 128;  // Cb
            p[1] = top ? 81 : 235;  // Y0
            p[2] = top ? 240 : 128; // Cr
            p[3] = top ? 81 : 235;  // Y1
        }
    }
    const vcontext_frame_info info{VCONTEXT_BUFFER_YUV422, 1.0f, w, w, h, 0};
    ASSERT_EQ(vcontext_provide_raw_frame(ctx.get(), 7, &info, px.data(), nullptr, nullptr), 0);
    auto img = render_channel(7, w, h);
    EXPECT_TRUE(near(pixel_at(img, w, 5, 2), ycbcr_709(81, 90, 240), 4));
    EXPECT_TRUE(near(pixel_at(img, w, 20, 13), {255, 255, 255}, 2));
    EXPECT_EQ(me->inputs[7]._tex[me->inputs[7]._tex_idx].mode, 2);
}

// 4:2:0 pictures of even size (three planes, packed 4:2:2 made planar, or
// two planes with Cb Cr pairs) also go up as one RGBA copy, which the
// filters paint in place of the planes: it must show the same picture as
// the planes through the "tex" program, colour order, matrix, chroma siting
// between samples and row lengths included. Chroma that changes from sample
// to sample shows any shift of the interpolation; 3 levels allow for the
// stretched chroma held in 8 bits (half a step, times a blue coefficient
// above 2). Odd sizes are painted from their planes. Two-plane pictures
// come as pixel buffers, whose rows are longer than the picture, in video
// or full range.
TEST_F(picture, PlanarFramesArePaintedFromAnRgbaCopyOfTheSamePicture) {
    struct frame_case {
        const char* what;
        int32_t type, w, h;
        bool copy;
        uint32_t two_planes = 0; // the pixel buffer format of a two-plane picture
    };
    const frame_case cases[] = {
        {"4:2:0 even size", VCONTEXT_BUFFER_YUV420P, 64, 36, true},
        {"4:2:0 even size, rows not a multiple of 8 pixels", VCONTEXT_BUFFER_YUV420P, 70, 36, true},
        {"4:2:0 odd size", VCONTEXT_BUFFER_YUV420P, 33, 17, false},
        {"packed 4:2:2", VCONTEXT_BUFFER_YUV422, 32, 16, true},
        {"two planes, video range", 0, 64, 36, true, PIXEL_FORMAT_420V},
        {"two planes, full range, rows not a multiple of 8 pixels", 0, 70, 36, true, PIXEL_FORMAT_420F},
        {"two planes, odd size", 0, 33, 17, false, PIXEL_FORMAT_420V},
    };
    for (const frame_case& c : cases) {
        SCOPED_TRACE(c.what);
        const int32_t cw = (c.w + 1) / 2, ch = (c.h + 1) / 2;
        std::vector<uint8_t> y(static_cast<size_t>(c.w) * c.h), cb(static_cast<size_t>(cw) * ch),
            cr(static_cast<size_t>(cw) * ch), packed(static_cast<size_t>(cw) * 4 * c.h);
        for (int32_t r = 0; r < c.h; ++r)
            for (int32_t x = 0; x < c.w; ++x)
                y[static_cast<size_t>(r * c.w + x)] = static_cast<uint8_t>(16 + (x * 7 + r * 3) % 220);
        for (int32_t r = 0; r < ch; ++r) {
            for (int32_t x = 0; x < cw; ++x) {
                cb[static_cast<size_t>(r * cw + x)] = static_cast<uint8_t>(16 + (x * 37 + r * 11) % 225);
                cr[static_cast<size_t>(r * cw + x)] = static_cast<uint8_t>(16 + (x * 53 + r * 29) % 225);
            }
        }
        for (int32_t r = 0; r < c.h; ++r) {
            for (int32_t x = 0; x < cw; ++x) {
                uint8_t* p = &packed[static_cast<size_t>((r * cw + x) * 4)];
                p[0] = cb[static_cast<size_t>((r / 2) * cw + x)];
                p[1] = y[static_cast<size_t>(r * c.w + 2 * x)];
                p[2] = cr[static_cast<size_t>((r / 2) * cw + x)];
                p[3] = y[static_cast<size_t>(r * c.w + std::min(2 * x + 1, c.w - 1))];
            }
        }
        if (c.two_planes != 0) {
            c3_ref<pixel_buffer> pb;
            ASSERT_EQ(pixel_buffer_create(c.two_planes, c.w, c.h, &pb), 0);
            pixel_buffer_lock_base_address(pb.get(), 0);
            uint8_t* yp = pixel_buffer_get_base_address_of_plane(pb.get(), 0);
            uint8_t* uv = pixel_buffer_get_base_address_of_plane(pb.get(), 1);
            const size_t y_row = pixel_buffer_get_bytes_per_row_of_plane(pb.get(), 0);
            const size_t uv_row = pixel_buffer_get_bytes_per_row_of_plane(pb.get(), 1);
            ASSERT_GE(uv_row, static_cast<size_t>(cw) * 2);
            for (int32_t r = 0; r < c.h; ++r)
                memcpy(yp + r * y_row, &y[static_cast<size_t>(r * c.w)], static_cast<size_t>(c.w));
            for (int32_t r = 0; r < ch; ++r) {
                for (int32_t x = 0; x < cw; ++x) {
                    uv[r * uv_row + 2 * x] = cb[static_cast<size_t>(r * cw + x)];
                    uv[r * uv_row + 2 * x + 1] = cr[static_cast<size_t>(r * cw + x)];
                }
            }
            pixel_buffer_unlock_base_address(pb.get(), 0);
            ASSERT_EQ(vcontext_provide_cv_frame(ctx.get(), 3, 0, pb.get(), c.w, c.h), 0);
        } else {
            const vcontext_frame_info info{c.type, 1.0f, c.w, c.w, c.h, 0};
            const bool planar = c.type == VCONTEXT_BUFFER_YUV420P;
            ASSERT_EQ(vcontext_provide_raw_frame(ctx.get(), 3, &info, planar ? y.data() : packed.data(),
                                                 cb.data(), cr.data()),
                      0);
        }
        const vcontext_tex& set = me->inputs[3]._tex[me->inputs[3]._tex_idx];
        EXPECT_EQ(set.mode, c.two_planes != 0 ? 1 : 2);
        EXPECT_EQ(set.flags, c.two_planes == PIXEL_FORMAT_420F ? 0 : 1);
        EXPECT_EQ(set.rgba_name != 0, c.copy);
        const std::vector<uint8_t> planes = render_channel(3, c.w, c.h);
        const std::vector<uint8_t> copy = render_channel_as_filters(3, c.w, c.h);
        ASSERT_EQ(planes.size(), copy.size());
        int worst = 0;
        size_t at = 0;
        for (size_t i = 0; i < planes.size(); ++i) {
            const int d = std::abs(planes[i] - copy[i]);
            if (d > worst) {
                worst = d;
                at = i;
            }
        }
        EXPECT_LE(worst, 3) << "pixel " << at / 3 % c.w << ", " << at / 3 / c.w << " channel " << at % 3;
    }
}

// A 4:2:0 picture waits in memory and is converted where a draw asks.
// Parts asked one after another (a band, the band above it, then the rest
// around them, at bounds of any parity) must hold, byte for byte, what the
// whole picture converted at once holds: the chroma stretch of a part sees
// the samples beside it, and every pixel goes through the wide and the
// narrow row conversion alike. The copy kept bottom row first holds the same
// rows the other way.
TEST_F(picture, PartsOfAWaitingPictureAreConvertedAsTheWhole) {
    const int32_t w = 150, h = 62, cw = 75, ch = 31;
    std::vector<uint8_t> px(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw) * ch);
    uint32_t seed = 12345;
    for (uint8_t& v : px) {
        seed = seed * 1103515245u + 12345u;
        v = static_cast<uint8_t>(seed >> 16);
    }
    const vcontext_frame_info info{VCONTEXT_BUFFER_YUV420P, 1.0f, w, w, h, 0};
    const uint8_t* y = px.data();
    for (int32_t c : {1, 2, 3})
        ASSERT_EQ(vcontext_provide_raw_frame(ctx.get(), c, &info, y, y + w * h, y + w * h + cw * ch), 0);
    auto set = [&](int32_t c) -> const vcontext_tex& { return me->inputs[c]._tex[me->inputs[c]._tex_idx]; };
    ASSERT_NE(set(1).picture, nullptr);
    auto read = [&](uint32_t name) {
        std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
        glBindTexture(GL_TEXTURE_2D, name);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        return rgba;
    };
    vcontext_tex_rgba_ready(&set(1), 0, 0, w, h);
    const std::vector<uint8_t> whole = read(set(1).rgba_name);
    struct rect {
        int32_t x0, y0, x1, y1;
    };
    const rect asked[] = {{41, 21, 101, 40}, {40, 3, 100, 21}, {0, 0, w, h}};
    uint32_t up = 0;
    for (const rect& r : asked) {
        vcontext_tex_rgba_ready(&set(2), r.x0, r.y0, r.x1, r.y1);
        up = vcontext_tex_rgba_bottom_up_ready(&set(3), r.x0, r.y0, r.x1, r.y1);
    }
    ASSERT_NE(up, 0u);
    const std::vector<uint8_t> parts = read(set(2).rgba_name);
    const std::vector<uint8_t> bottom_up = read(up);
    for (int32_t r = 0; r < h; ++r) {
        for (int32_t x = 0; x < w; ++x) {
            const size_t at = (static_cast<size_t>(r) * w + x) * 4;
            const size_t turned = (static_cast<size_t>(h - 1 - r) * w + x) * 4;
            ASSERT_TRUE(std::equal(&whole[at], &whole[at + 4], &parts[at])) << "pixel " << x << ", " << r;
            ASSERT_TRUE(std::equal(&whole[at], &whole[at + 4], &bottom_up[turned]))
                << "pixel " << x << ", " << r;
        }
    }
}

// Outputs paint on threads and contexts of their own, and may ask for the
// same waiting picture at once: each gets the whole picture, as a draw on
// the test's own context does.
TEST_F(picture, OutputsOnSeveralThreadsPaintOneWaitingPicture) {
    const int32_t w = 64, h = 36;
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3 / 2);
    for (size_t i = 0; i < px.size(); ++i)
        px[i] = static_cast<uint8_t>(16 + (i * 37) % 220);
    const vcontext_frame_info info{VCONTEXT_BUFFER_YUV420P, 1.0f, w, w, h, 0};
    const uint8_t* y = px.data();
    for (int32_t c : {4, 5})
        ASSERT_EQ(vcontext_provide_raw_frame(ctx.get(), c, &info, y, y + w * h, y + w * h * 5 / 4), 0);
    constexpr int k_threads = 4;
    std::vector<std::vector<uint8_t>> seen(k_threads);
    std::vector<std::thread> threads;
    for (int i = 0; i < k_threads; ++i) {
        threads.emplace_back([&, i] {
            vgl_context own = vgl_context_create(me->gl_context_factory, me->native_context);
            {
                vgl_scope scope(own);
                seen[i] = render_channel_as_filters(4, w, h);
            }
            vgl_context_release(own);
        });
    }
    for (std::thread& t : threads)
        t.join();
    const std::vector<uint8_t> want = render_channel_as_filters(5, w, h);
    for (int i = 0; i < k_threads; ++i)
        EXPECT_EQ(seen[i], want) << "thread " << i;
}

TEST_F(picture, TestPictureHasItsCornerMarksAndTheL) {
    ASSERT_EQ(vcontext_provide_test_frame(ctx.get(), 9), 0);
    auto img = render_channel(9, 320, 180);
    struct px_case {
        int32_t x, y;
        bool white;
    };
    const px_case cases[] = {
        {0, 0, true},     {9, 0, true},      {0, 9, true},    {9, 9, true},     {5, 5, true},
        {4, 5, true},     {2, 5, false},     {10, 10, false}, {310, 170, true}, {319, 179, true},
        {315, 175, true}, {312, 175, false}, {5, 166, true},  {5, 175, true},   {34, 175, true},
        {35, 175, false}, {20, 174, false},  {5, 165, false}, {160, 90, false}, {319, 0, false},
        {0, 179, false},
    };
    for (const auto& tc : cases) {
        const rgb want = tc.white ? rgb{255, 255, 255} : rgb{0, 0, 0};
        EXPECT_TRUE(near(pixel_at(img, 320, tc.x, tc.y), want, 1)) << tc.x << "," << tc.y;
    }
    vcontext_frame_params fp;
    vcontext_get_frame_params(ctx.get(), 9, &fp);
    EXPECT_EQ(fp.width, 320);
    EXPECT_EQ(fp.height, 180);
}

TEST_F(picture, BlackFrameReplacesAPicture) {
    ASSERT_EQ(vcontext_provide_test_frame(ctx.get(), 8), 0);
    ASSERT_EQ(vcontext_clear_input(ctx.get(), 8), 0);
    auto img = render_channel(8, 32, 18);
    EXPECT_TRUE(near(pixel_at(img, 32, 0, 0), {0, 0, 0}, 0));
    vcontext_frame_params fp;
    vcontext_get_frame_params(ctx.get(), 8, &fp);
    EXPECT_EQ(fp.width, 16);
    EXPECT_EQ(fp.height, 9);
    EXPECT_FLOAT_EQ(fp.pixel_aspect_ratio, 1.0f);
}

// Line width 3 is legal in the contexts made here (no forward-compatible
// bit); the debug callback would fail the test otherwise.
TEST_F(picture, TestOverlayDrawsWideLinesWithoutErrors) {
    mixer_render::fbo target(320, 180);
    vcontext_draw_test_overlay(ctx.get(), mixer_render::k_identity4, 1.0f);
    auto img = target.read_rgb();
    const rgb orange{255, 128, 0};
    EXPECT_TRUE(near(pixel_at(img, 320, 100, 0), orange, 2));     // the frame's top edge
    EXPECT_TRUE(near(pixel_at(img, 320, 100, 1), orange, 2));     // three pixels wide
    EXPECT_TRUE(near(pixel_at(img, 320, 24, 166), orange, 2));    // inside the triangle
    EXPECT_TRUE(near(pixel_at(img, 320, 160, 60), {0, 0, 0}, 0)); // inside the diamond
    EXPECT_TRUE(near(pixel_at(img, 320, 80, 45), orange, 2));     // on the diamond
}

// Frames for different channels arrive on different threads at once, while
// the test thread keeps a context of its own current.
TEST_F(picture, ChannelsTakeFramesFromSeveralThreads) {
    auto feed = [&](int32_t channel, uint8_t level) {
        std::vector<uint8_t> px(64 * 36 * 3, level);
        const vcontext_frame_info info{VCONTEXT_BUFFER_RGB, 1.0f, 64, 64, 36, 0};
        for (int i = 0; i < 30; ++i) {
            EXPECT_EQ(vcontext_provide_raw_frame(ctx.get(), channel, i == 0 ? &info : nullptr, px.data(),
                                                 nullptr, nullptr),
                      0);
        }
        EXPECT_EQ(vgl_context_get_current(), nullptr);
    };
    std::thread a(feed, 0, 60);
    std::thread b(feed, 1, 200);
    a.join();
    b.join();
    EXPECT_EQ(vgl_context_get_current(), render);
    EXPECT_TRUE(near(pixel_at(render_channel(0, 64, 36), 64, 10, 10), {60, 60, 60}, 1));
    EXPECT_TRUE(near(pixel_at(render_channel(1, 64, 36), 64, 10, 10), {200, 200, 200}, 1));
}

// ---- GL checks and matrices -------------------------------------------------------------------

TEST_F(fixture, GlChecksPrintTheirTexts) {
    mixer_gl::g_expect_errors.store(true);
    const int seen_before = mixer_gl::g_errors_seen.load();
    tdu_log_capture_start();
    EXPECT_FALSE(vcontext_gl_check("a.cpp", 1));
    glEnable(0x1234);
    EXPECT_TRUE(vcontext_gl_check("a.cpp", 12));
    glBindTexture(GL_TEXTURE_2D, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB8, -1, 1, 0, GL_RGB, GL_UNSIGNED_BYTE, nullptr);
    EXPECT_TRUE(vcontext_gl_check("b.cpp", 7));
    GLuint fb = 0;
    glGenFramebuffers(1, &fb);
    glBindFramebuffer(GL_FRAMEBUFFER, fb);
    vcontext_fb_check("c.cpp", 3);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fb);
    auto text = tdu_log_capture_take();
    EXPECT_EQ(text, "OpenGL error in a.cpp (12): GL_INVALID_ENUM\n"
                    "OpenGL error in b.cpp (7): GL_INVALID_VALUE\n"
                    "OpenGL error in c.cpp (3): missing attachment in frame buffer\n");
    // the debug callback that guards every other test saw both errors
    EXPECT_EQ(mixer_gl::g_errors_seen.load() - seen_before, 2);
}

TEST(vcontext_matrix, PerspectiveStep) {
    float m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = static_cast<float>(i + 1);
    vcontext_perspective(m, 4.0f, 0.5f);
    for (int c = 0; c < 4; ++c) {
        const float row3 = static_cast<float>(4 * c + 3), row4 = static_cast<float>(4 * c + 4);
        EXPECT_FLOAT_EQ(m[4 * c + 2], row3 * 0.5f);
        EXPECT_FLOAT_EQ(m[4 * c + 3], row4 - row3 / 4.0f);
        EXPECT_FLOAT_EQ(m[4 * c], static_cast<float>(4 * c + 1));
    }
}

// The hand-over as the decoders below the mixer call it: through the slot
// of the plain vcontext.
TEST_F(fixture, DecodersReachTheChannelsThroughTheSlot) {
    auto v = c3_ref<rec_vinput>::adopt(new rec_vinput("s", nullptr, 10));
    ASSERT_EQ(me->connect(ctx.get(), v.get()), 0);
    std::vector<uint8_t> y(16 * 16, 200), c(8 * 8, 128);
    const vcontext_frame_info info{VCONTEXT_BUFFER_YUV420P, 1.0f, 16, 16, 16, 0};
    vcontext* plain = ctx.get();
    vcontext_provide_frame(plain, 10, &info, y.data(), c.data(), c.data());
    vcontext_provide_frame(plain, 10, nullptr, y.data(), c.data(), c.data());
    EXPECT_EQ(v->changes, (std::vector<bool>{true, false}));
    EXPECT_EQ(me->disconnect(ctx.get(), v.get()), 0);
}

// ---- pixel buffers ------------------------------------------------------------------------

// A top half and a bottom half, each one YCbCr triple (or, for BGRA, the
// three bytes R, G, B).
struct halves {
    uint8_t top[3];
    uint8_t bottom[3];
};

// A pixel buffer of the format whose rows are longer than the picture (the
// buffers' rows are 64-byte aligned), filled with two halves.
c3_ref<pixel_buffer> two_halves(uint32_t format, int32_t w, int32_t h, const halves& c) {
    c3_ref<pixel_buffer> pb;
    EXPECT_EQ(pixel_buffer_create(format, w, h, &pb), 0);
    auto at = [&](int32_t plane) { return pixel_buffer_get_base_address_of_plane(pb.get(), plane); };
    auto bpr = [&](int32_t plane) { return pixel_buffer_get_bytes_per_row_of_plane(pb.get(), plane); };
    for (int32_t r = 0; r < h; ++r) {
        const uint8_t* v = r < h / 2 ? c.top : c.bottom;
        const bool chroma_row = r % 2 == 0;
        switch (format) {
        case PIXEL_FORMAT_420V:
        case PIXEL_FORMAT_420F:
            memset(at(0) + r * bpr(0), v[0], static_cast<size_t>(w));
            for (int32_t x = 0; chroma_row && x < (w + 1) / 2; ++x) {
                at(1)[r / 2 * bpr(1) + 2 * x] = v[1];
                at(1)[r / 2 * bpr(1) + 2 * x + 1] = v[2];
            }
            break;
        case PIXEL_FORMAT_Y420:
            memset(at(0) + r * bpr(0), v[0], static_cast<size_t>(w));
            if (chroma_row) {
                memset(at(1) + r / 2 * bpr(1), v[1], static_cast<size_t>((w + 1) / 2));
                memset(at(2) + r / 2 * bpr(2), v[2], static_cast<size_t>((w + 1) / 2));
            }
            break;
        case PIXEL_FORMAT_2VUY:
            for (int32_t x = 0; x < w / 2; ++x) {
                uint8_t* p = pixel_buffer_get_base_address(pb.get()) +
                             r * pixel_buffer_get_bytes_per_row(pb.get()) + 4 * x;
                p[0] = v[1];
                p[1] = v[0];
                p[2] = v[2];
                p[3] = v[0];
            }
            break;
        default: // BGRA
            for (int32_t x = 0; x < w; ++x) {
                uint8_t* p = pixel_buffer_get_base_address(pb.get()) +
                             r * pixel_buffer_get_bytes_per_row(pb.get()) + 4 * x;
                p[0] = v[2];
                p[1] = v[1];
                p[2] = v[0];
                p[3] = 255;
            }
            break;
        }
    }
    return pb;
}

// Every pixel format a pixel buffer can have reaches the picture upright,
// in its range, whatever the rows' length in memory.
TEST_F(picture, PixelBuffersOfEveryFormatAreShownUpright) {
    struct format_case {
        const char* what;
        uint32_t format;
        halves colours;
        rgb top, bottom;
        int32_t mode, flags;
    };
    const format_case cases[] = {
        {"420v",
         PIXEL_FORMAT_420V,
         {{81, 90, 240}, {235, 128, 128}},
         ycbcr_709(81, 90, 240),
         {255, 255, 255},
         1,
         1},
        // full range: luma 16 stays dark grey (video range would make it black)
        {"420f", PIXEL_FORMAT_420F, {{16, 128, 128}, {255, 128, 128}}, {16, 16, 16}, {255, 255, 255}, 1, 0},
        {"y420",
         PIXEL_FORMAT_Y420,
         {{81, 90, 240}, {235, 128, 128}},
         ycbcr_709(81, 90, 240),
         {255, 255, 255},
         2,
         1},
        {"2vuy", PIXEL_FORMAT_2VUY, {{81, 90, 240}, {16, 128, 128}}, ycbcr_709(81, 90, 240), {0, 0, 0}, 2, 1},
        {"BGRA", PIXEL_FORMAT_BGRA, {{255, 0, 0}, {0, 0, 255}}, {255, 0, 0}, {0, 0, 255}, 0, 0},
    };
    const int32_t w = 22, h = 12;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c3_ref<pixel_buffer> pb = two_halves(c.format, w, h, c.colours);
        ASSERT_GT(pixel_buffer_is_planar(pb.get()) ? pixel_buffer_get_bytes_per_row_of_plane(pb.get(), 0)
                                                   : pixel_buffer_get_bytes_per_row(pb.get()),
                  static_cast<size_t>(w) * (c.format == PIXEL_FORMAT_BGRA ? 4 : 1));
        ASSERT_EQ(vcontext_provide_cv_frame(ctx.get(), 4, 0, pb.get(), w, h), 0);
        const vcontext_tex& set = me->inputs[4]._tex[me->inputs[4]._tex_idx];
        EXPECT_EQ(set.mode, c.mode);
        EXPECT_EQ(set.flags, c.flags);
        auto img = render_channel(4, w, h);
        EXPECT_TRUE(near(pixel_at(img, w, 3, 2), c.top, 4));
        EXPECT_TRUE(near(pixel_at(img, w, w - 2, 2), c.top, 4));
        EXPECT_TRUE(near(pixel_at(img, w, 3, h - 2), c.bottom, 4));
        EXPECT_TRUE(near(pixel_at(img, w, w - 2, h - 2), c.bottom, 4));
    }
}

// The frame parameters follow from the display size and the rotation; the
// same geometry again keeps the parameter slot, so the vinputs hear of a
// change only when there is one.
TEST_F(fixture, PixelBufferGeometryComesFromTheDisplaySizeAndRotation) {
    auto v = c3_ref<rec_vinput>::adopt(new rec_vinput("g", nullptr, 2));
    ASSERT_EQ(me->connect(ctx.get(), v.get()), 0);
    c3_ref<pixel_buffer> pb;
    ASSERT_EQ(pixel_buffer_create(PIXEL_FORMAT_BGRA, 64, 48, &pb), 0);
    struct geometry_case {
        int32_t rotation;
        float width, height;
        vcontext_frame_params want;
        bool changed;
    };
    const geometry_case cases[] = {
        {0, 64, 48, {48, 64, 1.0f}, true},   {0, 64, 48, {48, 64, 1.0f}, false}, // nothing new
        {0, 128, 48, {48, 64, 2.0f}, true}, // pixels twice as wide as high
        {90, 128, 48, {64, 48, 0.5f}, true}, {45, 64, 48, {48, 64, 1.0f}, true}, // drawn as 0
        {0, 0, 0, {48, 64, 1.0f}, false}, // no display size: square pixels
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rotation << " " << c.width << "x" << c.height);
        ASSERT_EQ(vcontext_provide_cv_frame(ctx.get(), 2, c.rotation, pb.get(), c.width, c.height), 0);
        vcontext_frame_params got;
        vcontext_get_frame_params(ctx.get(), 2, &got);
        EXPECT_EQ(got.width, c.want.width);
        EXPECT_EQ(got.height, c.want.height);
        EXPECT_FLOAT_EQ(got.pixel_aspect_ratio, c.want.pixel_aspect_ratio);
        EXPECT_EQ(v->changes.back(), c.changed);
    }
    // A raw frame without a description after pixel buffers: the platform
    // frames are copied, so nothing is held and the raw frame goes up.
    const vcontext_frame_info info{VCONTEXT_BUFFER_RGB, 1.0f, 2, 2, 2, 0};
    ASSERT_EQ(vcontext_provide_raw_frame(ctx.get(), 2, &info, k_rgb_pixels, nullptr, nullptr), 0);
    ASSERT_EQ(vcontext_provide_cv_frame(ctx.get(), 2, 0, pb.get(), 64, 48), 0);
    EXPECT_EQ(vcontext_provide_raw_frame(ctx.get(), 2, nullptr, k_rgb_pixels, nullptr, nullptr), 0);
    EXPECT_FALSE(me->inputs[2]._cm_data[0].in_use || me->inputs[2]._cm_data[1].in_use);
    EXPECT_EQ(me->disconnect(ctx.get(), v.get()), 0);
}

// A decoded picture as a sample buffer: its presentation size applies the
// pixel aspect ratio of its format.
TEST_F(fixture, SampleBuffersGoUpWithTheirPresentationSize) {
    c3_ref<pixel_buffer> pb;
    ASSERT_EQ(pixel_buffer_create(PIXEL_FORMAT_420V, 48, 32, &pb), 0);
    pixel_buffer_set_attachment(pb.get(), PIXEL_BUFFER_ATTACHMENT_PIXEL_ASPECT_RATIO,
                                pixel_aspect_ratio{4, 3}, PIXEL_BUFFER_ATTACHMENT_SHOULD_PROPAGATE);
    c3_ref<format_description> fd;
    ASSERT_EQ(format_description_create_for_image_buffer(pb.get(), &fd), 0);
    c3_ref<sample_buffer> sb;
    ASSERT_EQ(sample_buffer_create_for_image_buffer(pb.get(), fd.get(), nullptr, &sb), 0);
    vcontext* plain = ctx.get();
    vcontext_provide_cm_frame(plain, 6, 270, sb.get());
    vcontext_frame_params got;
    vcontext_get_frame_params(ctx.get(), 6, &got);
    EXPECT_EQ(got.width, 32);
    EXPECT_EQ(got.height, 48);
    EXPECT_FLOAT_EQ(got.pixel_aspect_ratio, 0.75f);
    EXPECT_EQ(me->inputs[6]._tex[me->inputs[6]._tex_idx].mode, 1);
}

// What the upload cannot take is refused with an error and one line, and
// the channel keeps what it shows.
TEST_F(fixture, PixelBuffersThatCannotGoUpAreRefused) {
    c3_ref<pixel_buffer> ok;
    ASSERT_EQ(pixel_buffer_create(PIXEL_FORMAT_BGRA, 8, 8, &ok), 0);
    auto odd = c3_ref<pixel_buffer>::adopt(new pixel_buffer());
    odd->format = pixel_fourcc("RGBA");
    odd->width = odd->height = 8;
    std::vector<uint8_t> bytes(8 * 8 * 4 + 2);
    c3_ref<pixel_buffer> ragged; // rows of 8 pixels and 2 bytes
    ASSERT_EQ(
        pixel_buffer_create_with_bytes(PIXEL_FORMAT_BGRA, 8, 8, bytes.data(), 34, nullptr, nullptr, &ragged),
        0);
    // a 4:2:2 buffer whose rows claim less than the picture needs
    auto short_rows = c3_ref<pixel_buffer>::adopt(new pixel_buffer());
    short_rows->format = PIXEL_FORMAT_2VUY;
    short_rows->width = short_rows->height = 8;
    short_rows->planes[0] = {bytes.data(), 8, 8, 12};
    struct refused_case {
        const char* what;
        int32_t channel;
        pixel_buffer* pb;
        const char* line;
    };
    const refused_case cases[] = {
        {"dummy channel", 11, ok.get(), "bad input index"},
        {"channel 12", 12, ok.get(), "input index out of range"},
        {"no buffer", 3, nullptr, "no pixel buffer"},
        {"unknown format", 3, odd.get(), "unsupported pixel format"},
        {"rows of part pixels", 3, ragged.get(), "rows are not whole pixels"},
        {"rows too short", 3, short_rows.get(), "rows shorter than the picture"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int32_t next = me->inputs[3]._tex_idx_next, pnext = me->inputs[3]._param_idx_next;
        tdu_log_capture_start();
        EXPECT_EQ(vcontext_provide_cv_frame(ctx.get(), c.channel, 0, c.pb, 8, 8), -1030);
        auto lines = tdu_log_capture_lines();
        tdu_log_capture_take();
        EXPECT_EQ(count_lines_with(lines, c.line), 1) << join(lines);
        EXPECT_EQ(me->inputs[3]._tex_idx_next, next);
        EXPECT_EQ(me->inputs[3]._param_idx_next, pnext);
    }
}

} // namespace
