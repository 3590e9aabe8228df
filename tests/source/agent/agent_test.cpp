#include "source/agent/agent.hpp"

#include <gtest/gtest.h>

namespace {

struct plan_row {
    const char* what;
    int32_t sw, sh, lw, lh, ds, codec;
    bool scaling;
    agent_chain chain;
    int32_t w, h, factor;
};

// Source size, limits (already swapped for a rotation), factor and codec
// against the chain, the announced size and the VP8 factor.
const plan_row plan_rows[] = {
    {"no limits, no factor: factor 4", 1920, 1080, 0, 0, 0, 1, true, AGENT_CHAIN_VP8_SCALED, 480, 270, 1},
    {"no limits, H.264 at factor 4", 1920, 1080, 0, 0, 0, 2, true, AGENT_CHAIN_H264, 480, 270, 1},
    {"640x360 box on 1080p: factor 3 scaled", 1920, 1080, 640, 360, 0, 1, true, AGENT_CHAIN_VP8_SCALED, 640,
     360, 1},
    {"640x360 box without scaler: whole factor 3", 1920, 1080, 640, 360, 0, 1, false, AGENT_CHAIN_VP8_FACTOR,
     640, 360, 3},
    {"1080p box on 720p: enlarged", 1280, 720, 1920, 1080, 0, 1, true, AGENT_CHAIN_VP8_SCALED, 1920, 1080, 1},
    {"1080p box on 720p, H.264", 1280, 720, 1920, 1080, 0, 2, true, AGENT_CHAIN_H264, 1920, 1080, 1},
    {"portrait box: limits 1080 wide, 1920 high", 1920, 1080, 720, 1280, 0, 2, true, AGENT_CHAIN_H264, 720,
     404, 1},
    {"factor 3 not dividing 1280: factor 4", 1280, 720, 0, 0, 3, 1, true, AGENT_CHAIN_VP8_SCALED, 320, 180,
     1},
    {"factor above 4 without limits: 4", 1280, 720, 0, 0, 9, 2, true, AGENT_CHAIN_H264, 320, 180, 1},
    {"H.264 keeps even sides", 1920, 1080, 641, 361, 0, 2, true, AGENT_CHAIN_H264, 640, 360, 1},
    {"H.264 1280x720 box", 1920, 1080, 1280, 720, 0, 2, true, AGENT_CHAIN_H264, 1280, 720, 1},
    {"same size: whole factor 1", 1280, 720, 1280, 720, 0, 1, true, AGENT_CHAIN_VP8_FACTOR, 1280, 720, 1},
    // Mends: the announced size is the size the chain produces.
    {"factor 5 with limits: the encoder's 4", 1920, 1080, 1920, 1080, 5, 1, true, AGENT_CHAIN_VP8_FACTOR, 480,
     270, 4},
    {"factor 3 not dividing, with limits: 4", 1280, 720, 1280, 720, 3, 1, true, AGENT_CHAIN_VP8_FACTOR, 320,
     180, 4},
    {"factor 2 with limits: divides", 1280, 720, 1280, 720, 2, 1, true, AGENT_CHAIN_VP8_FACTOR, 640, 360, 2},
    {"tiny box below the scaler window: moved inside", 1920, 1080, 10, 10, 0, 1, true, AGENT_CHAIN_VP8_SCALED,
     87, 49, 1},
    {"tiny box, H.264 scales anything", 1920, 1080, 10, 10, 0, 2, true, AGENT_CHAIN_H264, 64, 36, 1},
    {"same size portrait: whole factor 1", 1080, 1920, 1080, 1920, 1, 1, true, AGENT_CHAIN_VP8_FACTOR, 1080,
     1920, 1},
    {"portrait source into a tall box", 720, 1280, 1080, 1920, 0, 1, true, AGENT_CHAIN_VP8_SCALED, 608, 1080,
     1},
    {"negative factor with limits", 1920, 1080, 640, 360, -7, 1, true, AGENT_CHAIN_VP8_SCALED, 640, 360, 1},
    {"unknown codec goes VP8", 1920, 1080, 960, 540, 0, 0, true, AGENT_CHAIN_VP8_SCALED, 960, 540, 1},
};

class agent_plan_test : public testing::TestWithParam<plan_row> {};

TEST_P(agent_plan_test, chain_and_announced_size) {
    const plan_row& r = GetParam();
    agent_stream_plan p = agent_stream_plan_make(r.sw, r.sh, r.lw, r.lh, r.ds, r.codec, r.scaling);
    EXPECT_EQ(p.chain, r.chain) << r.what;
    EXPECT_EQ(p.w, r.w) << r.what;
    EXPECT_EQ(p.h, r.h) << r.what;
    EXPECT_EQ(p.factor, r.factor) << r.what;
    if (p.chain == AGENT_CHAIN_VP8_FACTOR) {
        EXPECT_EQ(p.w * p.factor, r.sw) << r.what;
        EXPECT_EQ(p.h * p.factor, r.sh) << r.what;
    } else {
        EXPECT_EQ(p.w, p.tw) << r.what;
        EXPECT_EQ(p.h, p.th) << r.what;
    }
}

INSTANTIATE_TEST_SUITE_P(rows, agent_plan_test, testing::ValuesIn(plan_rows));

TEST(agent_h264_bitrate, examples) {
    struct {
        int32_t w, h;
        bool hq;
        int32_t rate;
    } rows[] = {
        {1280, 720, true, 3000000},
        {1280, 720, false, 2000000},
        {1920, 1080, true, 4000000},
        {1920, 1080, false, 2666666},
        {640, 360, true, 1050000},
        {640, 360, false, 700000},
        // 64-bit area: no overflow for the largest box.
        {1920, 1920, true, 4000000},
    };
    for (const auto& r : rows)
        EXPECT_EQ(agent_h264_bitrate(r.w, r.h, r.hq), r.rate) << r.w << "x" << r.h << " hq=" << r.hq;
}

} // namespace
