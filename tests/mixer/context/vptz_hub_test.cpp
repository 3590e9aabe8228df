// The virtual pan-tilt-zoom hub: the order of the writer's stores, what a
// reader takes, and the cover scale.
#include "mixer/context/vptz_hub.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A field that notes its name at every store.
template <typename T> struct noted {
    const char* name;
    std::vector<std::string>* log;
    T value{};
    void store(T v) {
        value = v;
        log->push_back(name);
    }
};

struct store_recorder {
    std::vector<std::string> log;
    noted<bool> enabled{"enabled", &log};
    noted<int32_t> scale_basis{"scale_basis", &log};
    noted<float> scale{"scale", &log};
    noted<int32_t> out_width{"out_width", &log};
    noted<int32_t> out_height{"out_height", &log};
};

// `enabled` is stored last, so a reader that sees it set sees the size and
// scale of the same switch; a switch to off stores nothing else.
TEST(vptz_hub, WriterStoresEnabledLastAndOnlyItWhenOff) {
    store_recorder on;
    vptz_hub_store_conf(&on, true, 1280, 720);
    EXPECT_EQ(on.log,
              (std::vector<std::string>{"scale", "scale_basis", "out_width", "out_height", "enabled"}));
    EXPECT_EQ(on.out_width.value, 1280);
    EXPECT_EQ(on.out_height.value, 720);
    EXPECT_EQ(on.scale.value, 1.0f);
    EXPECT_EQ(on.scale_basis.value, 1);

    store_recorder off;
    vptz_hub_store_conf(&off, false, 640, 480);
    EXPECT_EQ(off.log, std::vector<std::string>{"enabled"});
}

TEST(vptz_hub, OffKeepsTheRestAndReadersSeeItOnlyWhileOn) {
    auto hub = vptz_hub_create();
    vptz_hub_view v = vptz_hub_read(hub.get());
    EXPECT_FALSE(v.enabled);
    EXPECT_EQ(hub->scale.load(), 0.0f);
    EXPECT_EQ(hub->out_width.load(), 0);

    vptz_hub_store_conf(hub.get(), true, 1920, 1080);
    v = vptz_hub_read(hub.get());
    EXPECT_TRUE(v.enabled);
    EXPECT_EQ(v.scale_basis, 1);
    EXPECT_EQ(v.scale, 1.0f);
    EXPECT_EQ(v.out_width, 1920);
    EXPECT_EQ(v.out_height, 1080);

    vptz_hub_store_conf(hub.get(), false, 0, 0);
    EXPECT_FALSE(hub->enabled.load());
    EXPECT_EQ(hub->out_width.load(), 1920);
    EXPECT_EQ(hub->out_height.load(), 1080);
    EXPECT_EQ(hub->scale_basis.load(), 1);
    v = vptz_hub_read(hub.get());
    EXPECT_FALSE(v.enabled);
    EXPECT_EQ(v.out_width, 0);
}

TEST(vptz_hub, CoverScale) {
    struct cover_case {
        int32_t basis, w, h;
        float aspect;
        float want;
    };
    const cover_case cases[] = {
        {1, 1920, 1080, 4.0f / 3.0f, 4.0f / 3.0f}, // 4:3 picture in 16:9
        {1, 1920, 1080, 16.0f / 9.0f, 1.0f},
        {1, 1920, 1080, 21.0f / 9.0f, 1.0f}, // quotient below 1
        {0, 1920, 1080, 4.0f / 3.0f, 1.0f},  // no cover scaling
        {2, 1920, 1080, 4.0f / 3.0f, 1.0f},
        {1, 1920, 0, 4.0f / 3.0f, 1.0f}, // not a number
        {1, 1920, 1080, 0.0f, 1.0f},
    };
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(vptz_hub_cover_scale(c.basis, c.w, c.h, c.aspect), c.want)
            << c.basis << " " << c.w << "x" << c.h << " " << c.aspect;
    }
}

} // namespace
