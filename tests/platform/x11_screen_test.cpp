#include "platform/x11_screen.hpp"

#include "platform/pixel_buffer_pool.hpp"
#include "support/xvfb_server.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

namespace {

#define NEED_XVFB(x)                                                                                         \
    if (!(x).available()) GTEST_SKIP() << "no private X server: " << (x).why_not()

// The BGRA pixel at (x, y) as 0xRRGGBB.
uint32_t rgb_at(pixel_buffer* pb, int x, int y) {
    const uint8_t* p = pixel_buffer_get_base_address(pb) + y * pixel_buffer_get_bytes_per_row(pb) + x * 4;
    return (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}

// Xvfb's default colour map rounds some channel values by a step or two.
::testing::AssertionResult near_rgb(uint32_t got, uint32_t want) {
    for (int shift : {0, 8, 16}) {
        int a = (got >> shift) & 0xff, b = (want >> shift) & 0xff;
        if (std::abs(a - b) > 3)
            return ::testing::AssertionFailure() << std::hex << got << " is not " << want;
    }
    return ::testing::AssertionSuccess();
}

// What `xrandr --listmonitors` says: "name WxH+X+Y" per monitor.
std::vector<std::string> xrandr_monitors(const xvfb_server& x) {
    std::vector<std::string> out;
    std::istringstream in(x.output("xrandr --listmonitors"));
    std::string line;
    std::getline(in, line); // "Monitors: N"
    while (std::getline(in, line)) {
        // " 0: +*MON-L 960/254x1080/286+0+0  none"
        std::istringstream ls(line);
        std::string idx, name, geo;
        ls >> idx >> name >> geo;
        while (!name.empty() && (name[0] == '+' || name[0] == '*'))
            name.erase(0, 1);
        std::string w = geo.substr(0, geo.find('/'));
        std::string rest = geo.substr(geo.find('x') + 1);
        std::string h = rest.substr(0, rest.find('/'));
        std::string pos = rest.substr(rest.find('+'));
        out.push_back(name + " " + w + "x" + h + pos);
    }
    return out;
}

std::vector<std::string> ours(const std::vector<x11_monitor>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms)
        out.push_back(m.name + " " + std::to_string(m.width) + "x" + std::to_string(m.height) + "+" +
                      std::to_string(m.x) + "+" + std::to_string(m.y));
    return out;
}

TEST(x11_screen, no_server_gives_no_monitors_and_no_grabber) {
    std::vector<x11_monitor> ms{x11_monitor{}};
    EXPECT_EQ(x11_list_monitors("", &ms), TDU_ERR_NO_CONNECTION);
    EXPECT_TRUE(ms.empty());
    // A display number nobody serves.
    EXPECT_EQ(x11_list_monitors(":987", &ms), TDU_ERR_NO_CONNECTION);
    c3_ref<x11_grabber> g;
    x11_monitor m;
    m.width = 64;
    m.height = 64;
    EXPECT_EQ(x11_grabber_create(":987", m, &g), TDU_ERR_NO_CONNECTION);
    EXPECT_FALSE(g);
}

TEST(x11_screen, monitors_match_xrandr_for_one_and_two_monitors) {
    xvfb_server x;
    NEED_XVFB(x);
    std::vector<x11_monitor> ms;
    ASSERT_EQ(x11_list_monitors(x.display().c_str(), &ms), 0);
    ASSERT_EQ(ms.size(), 1u);
    EXPECT_EQ(ms[0].width, 1920);
    EXPECT_EQ(ms[0].height, 1080);
    EXPECT_EQ(ours(ms), xrandr_monitors(x));

    ASSERT_EQ(x.run("xrandr --setmonitor MON-L 960/254x1080/286+0+0 screen"), 0);
    ASSERT_EQ(x.run("xrandr --setmonitor MON-R 960/254x1080/286+960+0 none"), 0);
    ASSERT_EQ(x11_list_monitors(x.display().c_str(), &ms), 0);
    ASSERT_EQ(ms.size(), 2u);
    auto theirs = xrandr_monitors(x);
    auto mine = ours(ms);
    std::sort(theirs.begin(), theirs.end());
    std::sort(mine.begin(), mine.end());
    EXPECT_EQ(mine, theirs);
    EXPECT_NE(ms[0].id, ms[1].id);
}

TEST(x11_screen, grab_sees_the_root_colour_at_full_and_scaled_sizes) {
    xvfb_server x;
    NEED_XVFB(x);
    ASSERT_EQ(x.run("xsetroot -solid '#3366cc'"), 0);
    std::vector<x11_monitor> ms;
    ASSERT_EQ(x11_list_monitors(x.display().c_str(), &ms), 0);
    c3_ref<x11_grabber> g;
    ASSERT_EQ(x11_grabber_create(x.display().c_str(), ms[0], &g), 0);

    struct {
        int w, h, want_w, want_h;
    } cases[] = {{0, 0, 1920, 1080}, {1280, 720, 1280, 720}, {640, 360, 640, 360}, {1920, 1080, 1920, 1080}};
    for (const auto& c : cases) {
        c3_ref<pixel_buffer> pb;
        ASSERT_EQ(x11_grabber_grab(g.get(), c.w, c.h, &pb), 0) << c.w;
        EXPECT_EQ(pixel_buffer_get_pixel_format_type(pb.get()), PIXEL_FORMAT_BGRA);
        EXPECT_EQ(pixel_buffer_get_width(pb.get()), c.want_w);
        EXPECT_EQ(pixel_buffer_get_height(pb.get()), c.want_h);
        EXPECT_TRUE(near_rgb(rgb_at(pb.get(), 0, 0), 0x3366ccu));
        EXPECT_TRUE(near_rgb(rgb_at(pb.get(), c.want_w / 2, c.want_h / 2), 0x3366ccu));
        EXPECT_TRUE(near_rgb(rgb_at(pb.get(), c.want_w - 1, c.want_h - 1), 0x3366ccu));
    }
    // A new colour shows in the next grab.
    ASSERT_EQ(x.run("xsetroot -solid '#10e020'"), 0);
    c3_ref<pixel_buffer> pb;
    ASSERT_EQ(x11_grabber_grab(g.get(), 0, 0, &pb), 0);
    EXPECT_TRUE(near_rgb(rgb_at(pb.get(), 100, 100), 0x10e020u));
}

TEST(x11_screen, grab_of_the_right_monitor_takes_its_rectangle) {
    xvfb_server x;
    NEED_XVFB(x);
    ASSERT_EQ(x.run("xrandr --setmonitor MON-L 960/254x1080/286+0+0 screen"), 0);
    ASSERT_EQ(x.run("xrandr --setmonitor MON-R 960/254x1080/286+960+0 none"), 0);
    // A root pattern of 8x8 tiles, alternating; its left column is known.
    ASSERT_EQ(x.run("xsetroot -mod 8 8 -fg '#ff0000' -bg '#0000ff'"), 0);
    std::vector<x11_monitor> ms;
    ASSERT_EQ(x11_list_monitors(x.display().c_str(), &ms), 0);
    const x11_monitor* right = nullptr;
    for (const auto& m : ms)
        if (m.name == "MON-R") right = &m;
    ASSERT_NE(right, nullptr);
    c3_ref<x11_grabber> g;
    ASSERT_EQ(x11_grabber_create(x.display().c_str(), *right, &g), 0);
    c3_ref<pixel_buffer> pb;
    ASSERT_EQ(x11_grabber_grab(g.get(), 0, 0, &pb), 0);
    EXPECT_EQ(pixel_buffer_get_width(pb.get()), 960);
    // Only the two pattern colours, and both of them.
    bool red = false, blue = false, other = false;
    for (int y = 0; y < 64; y++)
        for (int xx = 0; xx < 64; xx++) {
            uint32_t c = rgb_at(pb.get(), xx, y);
            red |= c == 0xff0000u;
            blue |= c == 0x0000ffu;
            other |= c != 0xff0000u && c != 0x0000ffu;
        }
    EXPECT_TRUE(red && blue && !other);
}

// Full-size grabs are the server's shared-memory images themselves: a held
// picture keeps what it showed while later grabs go to other images, the
// pool grows only while the consumer holds every image, and a picture may
// outlive its grabber.
TEST(x11_screen, full_size_grabs_are_pooled_images_that_outlive_the_grabber) {
    xvfb_server x("640x480x24");
    NEED_XVFB(x);
    ASSERT_EQ(x.run("xsetroot -solid '#ff0000'"), 0);
    std::vector<x11_monitor> ms;
    ASSERT_EQ(x11_list_monitors(x.display().c_str(), &ms), 0);
    c3_ref<x11_grabber> g;
    ASSERT_EQ(x11_grabber_create(x.display().c_str(), ms[0], &g), 0);

    c3_ref<pixel_buffer> red;
    ASSERT_EQ(x11_grabber_grab(g.get(), 0, 0, &red), 0);
    ASSERT_EQ(x.run("xsetroot -solid '#0000ff'"), 0);
    c3_ref<pixel_buffer> blue;
    ASSERT_EQ(x11_grabber_grab(g.get(), 0, 0, &blue), 0);
    EXPECT_NE(pixel_buffer_get_base_address(red.get()), pixel_buffer_get_base_address(blue.get()));
    EXPECT_TRUE(near_rgb(rgb_at(red.get(), 10, 10), 0xff0000u));
    EXPECT_TRUE(near_rgb(rgb_at(blue.get(), 10, 10), 0x0000ffu));
    EXPECT_EQ(x11_grabber_buffers_made(g.get()), 2);

    // A let-go image is taken again; none is made while one is idle.
    uint8_t* red_memory = pixel_buffer_get_base_address(red.get());
    red.reset();
    c3_ref<pixel_buffer> again;
    ASSERT_EQ(x11_grabber_grab(g.get(), 0, 0, &again), 0);
    EXPECT_EQ(pixel_buffer_get_base_address(again.get()), red_memory);
    EXPECT_TRUE(near_rgb(rgb_at(again.get(), 10, 10), 0x0000ffu));
    again.reset();
    // A consumer that holds three while the next is grabbed: the pool grows
    // to four images and stays there.
    std::vector<c3_ref<pixel_buffer>> held(3);
    blue.reset();
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(x11_grabber_grab(g.get(), 0, 0, &held[i % 3]), 0);
    EXPECT_EQ(x11_grabber_buffers_made(g.get()), 4);
    for (int i = 0; i < 30; i++)
        ASSERT_EQ(x11_grabber_grab(g.get(), 0, 0, &held[i % 3]), 0);
    EXPECT_EQ(x11_grabber_buffers_made(g.get()), 4);

    // The grabber goes first; the held pictures stay readable and go later.
    g.reset();
    EXPECT_TRUE(near_rgb(rgb_at(held[0].get(), 639, 479), 0x0000ffu));
    held.clear();
}

TEST(x11_screen, pool_is_reused_and_a_lost_server_is_reported) {
    auto x = std::make_unique<xvfb_server>("640x480x24");
    NEED_XVFB(*x);
    std::vector<x11_monitor> ms;
    ASSERT_EQ(x11_list_monitors(x->display().c_str(), &ms), 0);
    c3_ref<x11_grabber> g;
    ASSERT_EQ(x11_grabber_create(x->display().c_str(), ms[0], &g), 0);
    // Warm-up: the consumer holds up to three frames at a time.
    std::vector<c3_ref<pixel_buffer>> held(3);
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(x11_grabber_grab(g.get(), 320, 240, &held[i % 3]), 0);
    int64_t warm = x11_grabber_buffers_made(g.get());
    EXPECT_LE(warm, 4);
    for (int i = 0; i < 50; i++)
        ASSERT_EQ(x11_grabber_grab(g.get(), 320, 240, &held[i % 3]), 0);
    EXPECT_EQ(x11_grabber_buffers_made(g.get()), warm); // no buffer made once warm
    held.clear();
    ASSERT_EQ(x11_grabber_suspend_screensaver(g.get(), true), 0);
    ASSERT_EQ(x11_grabber_suspend_screensaver(g.get(), false), 0);

    x->stop();
    c3_ref<pixel_buffer> pb;
    int32_t st = 0;
    for (int i = 0; i < 40 && st == 0; i++) // the monitor check runs once in 30 grabs
        st = x11_grabber_grab(g.get(), 320, 240, &pb);
    EXPECT_EQ(st, TDU_ERR_NO_CONNECTION);
    EXPECT_EQ(x11_grabber_grab(g.get(), 320, 240, &pb), TDU_ERR_NO_CONNECTION);
}

TEST(x11_screen, a_resized_screen_stops_the_grab) {
    xvfb_server x;
    NEED_XVFB(x);
    std::vector<x11_monitor> ms;
    ASSERT_EQ(x11_list_monitors(x.display().c_str(), &ms), 0);
    c3_ref<x11_grabber> g;
    ASSERT_EQ(x11_grabber_create(x.display().c_str(), ms[0], &g), 0);
    c3_ref<pixel_buffer> pb;
    ASSERT_EQ(x11_grabber_grab(g.get(), 0, 0, &pb), 0);
    // Shrink the screen (a smaller mode than the start size is allowed).
    ASSERT_EQ(x.run("xrandr --newmode small 10 800 801 802 803 600 601 602 603"), 0);
    ASSERT_EQ(x.run("xrandr --addmode screen small"), 0);
    ASSERT_EQ(x.run("xrandr --output screen --mode small"), 0);
    int32_t st = 0;
    for (int i = 0; i < 40 && st == 0; i++)
        st = x11_grabber_grab(g.get(), 0, 0, &pb);
    EXPECT_EQ(st, TDU_ERR_ILLEGAL_STATE);
}

} // namespace

// The X connection is a socket: requests written after the server went away,
// before anything has read the loss (here the release of a grabber that still
// holds the screen saver), must never end the program, not even with the
// default disposition of SIGPIPE (set in the child).
TEST(x11_screen_death, a_server_gone_while_requests_are_written_never_ends_the_process) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    {
        xvfb_server probe("320x240x24");
        NEED_XVFB(probe);
    }
    EXPECT_EXIT(
        {
            signal(SIGPIPE, SIG_DFL);
            auto x = std::make_unique<xvfb_server>("320x240x24");
            std::vector<x11_monitor> ms;
            if (x11_list_monitors(x->display().c_str(), &ms) != 0 || ms.empty()) _exit(2);
            c3_ref<x11_grabber> g;
            if (x11_grabber_create(x->display().c_str(), ms[0], &g) != 0) _exit(3);
            c3_ref<pixel_buffer> pb;
            if (x11_grabber_grab(g.get(), 160, 120, &pb) != 0) _exit(4);
            x11_grabber_suspend_screensaver(g.get(), true);
            x->stop();
            // Nothing has read from the connection since: the grabber does not
            // know yet, and its release still writes (release of the screen
            // saver, close).
            g.reset();
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
