#include "foundation/tdu_log.hpp"

#include "foundation/tdu_err.hpp"
#include "support/tdu_log_capture.hpp"
#include "support/tdu_manual_clock.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

void flood_line(int i) {
    TDU_LOG_LIMITED("udp_con", TDU_LOG_INFO, "udp_connector: connection from 192.0.2.1:%d", i);
}

// Restores the filter, the clock and the prefix after each test. The lines
// a test cut at the flood's call site are counted there until the site's
// next line, which reports them: that line comes here, in a window of its
// own, so that the next test (or the same one run again) starts with
// nothing pending at the site.
class tdu_log_test : public ::testing::Test {
  protected:
    void TearDown() override {
        tdu_log_set_filter("info");
        tdu_manual_clock clock;
        tdu_log_set_clock(&clock);
        tdu_log_capture_start();
        flood_line(-1);
        tdu_log_capture_take();
        tdu_log_set_clock(nullptr);
        tdu_log_set_priority_prefix(false);
    }
};

TEST_F(tdu_log_test, FloodFromOneCallSiteIsCutToABurstAndSummed) {
    tdu_manual_clock clock;
    tdu_log_set_clock(&clock);
    tdu_log_capture_start();
    for (int i = 0; i < 100000; i++)
        flood_line(i);
    std::vector<std::string> lines = tdu_log_capture_lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(TDU_LOG_BURST));
    EXPECT_EQ(lines.front(), "udp_connector: connection from 192.0.2.1:0");
    EXPECT_EQ(lines.back(), "udp_connector: connection from 192.0.2.1:9");
    // A second later the next line passes, after the count of what was cut.
    tdu_manual_clock_advance(&clock, TDU_LOG_WINDOW_NS);
    flood_line(100000);
    std::string text = tdu_log_capture_take();
    EXPECT_NE(text.find("udp_con: 99990 lines suppressed\nudp_connector: connection from 192.0.2.1:100000\n"),
              std::string::npos)
        << text;
    // Another call site has a limit of its own.
    tdu_log_capture_start();
    TDU_LOG_LIMITED("rtph", TDU_LOG_WARNING,
                    "WARNING: unconsistent rtp header size: pkt_size=%d head_size=%d", 3, 12);
    EXPECT_EQ(tdu_log_capture_take(), "WARNING: unconsistent rtp header size: pkt_size=3 head_size=12\n");
}

// A window belongs to the clock it was opened on: a test that sets a clock
// of its own starts with every call site's full burst, whatever earlier
// tests of the program logged there (here: a cut window at the same time of
// an earlier clock).
TEST_F(tdu_log_test, AnotherClockOpensANewWindow) {
    for (int run = 0; run < 2; run++) {
        SCOPED_TRACE(run);
        tdu_manual_clock clock;
        tdu_log_set_clock(&clock);
        tdu_log_capture_start();
        for (int i = 0; i < 2 * TDU_LOG_BURST; i++)
            flood_line(i);
        std::vector<std::string> lines = tdu_log_capture_lines();
        tdu_log_capture_take();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.size(), size_t(TDU_LOG_BURST) + (run == 0 ? 0 : 1));
        EXPECT_EQ(lines.back(),
                  "udp_connector: connection from 192.0.2.1:" + std::to_string(TDU_LOG_BURST - 1));
    }
}

TEST_F(tdu_log_test, OutsideTextIsEscaped) {
    const struct {
        std::string in;
        const char* out;
    } cases[] = {
        {"plain text", "plain text"},
        {"two\nlines", "two\\nlines"},
        {"cr\rtab\tdel\x7f", "cr\\rtab\\tdel\\x7F"},
        {std::string("nul\0bell\a", 9), "nul\\x00bell\\x07"},
        {"back\\slash", "back\\\\slash"},
        {"caf\xc3\xa9", "caf\xc3\xa9"}, // UTF-8 stays
    };
    for (const auto& c : cases)
        EXPECT_EQ(tdu_log_escape(c.in.data(), static_cast<ptrdiff_t>(c.in.size())), c.out) << c.out;
    EXPECT_EQ(tdu_log_escape(nullptr), "(null)");
    // The sink itself never lets a control character end a line early.
    tdu_log_capture_start();
    tdu_log("peer", TDU_LOG_WARNING, "peer: REMOTE ERROR %d: %s", 7, "x\nFATAL ERROR: forged");
    EXPECT_EQ(tdu_log_capture_take(), "peer: REMOTE ERROR 7: x\\nFATAL ERROR: forged\n");
}

TEST_F(tdu_log_test, LevelFilterPerProcessAndPerModule) {
    tdu_log_set_filter("warning,udp_con=debug,svr=error");
    EXPECT_TRUE(tdu_log_enabled("qtf_writer", TDU_LOG_ERROR));
    EXPECT_TRUE(tdu_log_enabled("qtf_writer", TDU_LOG_WARNING));
    EXPECT_FALSE(tdu_log_enabled("qtf_writer", TDU_LOG_INFO));
    EXPECT_TRUE(tdu_log_enabled("udp_con", TDU_LOG_DEBUG));
    EXPECT_FALSE(tdu_log_enabled("svr", TDU_LOG_WARNING));
    tdu_log_capture_start();
    tdu_log("avc", TDU_LOG_INFO, "generating chunk %d", 0);
    tdu_log("avc", TDU_LOG_WARNING, "%s", "WARNING: missing avc start code at the file begin");
    tdu_log("udp_con", TDU_LOG_DEBUG, "udp_con: connect to %s", "::1");
    tdu_log("svr", TDU_LOG_WARNING, "svr: WARNING: %s", "dropped by its module's level");
    EXPECT_EQ(tdu_log_capture_take(), "WARNING: missing avc start code at the file begin\n"
                                      "udp_con: connect to ::1\n");
    // Unknown words are ignored, the default is info, and one line says
    // what was ignored, even under a filter that passes errors only.
    const struct {
        const char* filter;
        const char* said;
        int avc_level; // the highest level that passes for "avc"
    } cases[] = {
        {"loud,svr=7", "log: WARNING: MIREVO_LOG_LEVEL: ignored \"loud\"", TDU_LOG_INFO},
        {"error,avc=chatty,,svr=7,x=", "log: WARNING: MIREVO_LOG_LEVEL: ignored \"avc=chatty\", \"x=\"",
         TDU_LOG_ERROR},
        {"debug,svr=7", nullptr, TDU_LOG_DEBUG},
    };
    for (const auto& c : cases) {
        tdu_log_capture_start();
        tdu_log_set_filter(c.filter);
        EXPECT_EQ(tdu_log_capture_take(),
                  c.said ? std::string(c.said) + " (levels: error, warning, notice, info, debug, 0-7)\n" : "")
            << c.filter;
        EXPECT_TRUE(tdu_log_enabled("avc", c.avc_level)) << c.filter;
        if (c.avc_level < TDU_LOG_DEBUG) {
            EXPECT_FALSE(tdu_log_enabled("avc", c.avc_level + 1)) << c.filter;
        }
        EXPECT_TRUE(tdu_log_enabled("svr", TDU_LOG_DEBUG)) << c.filter;
    }
}

// What the sink writes to standard error, read back from a file put in
// its place.
std::string stderr_of(void (*fn)()) {
    std::string path;
    int fd = make_temp_file("tdu_log_test.", &path);
    EXPECT_GE(fd, 0);
    int saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    fn();
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    char buf[512];
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    unlink(path.c_str());
    return text;
}

TEST_F(tdu_log_test, LinesReachStandardErrorCompleteWithOrWithoutPriority) {
    // Written at once (no buffer to flush), so a crash loses no line.
    EXPECT_EQ(stderr_of([] {
                  tdu_log("svr", TDU_LOG_NOTICE, "svr: refused controller of protocol version %d.%d", 2, 0);
              }),
              "svr: refused controller of protocol version 2.0\n");
    tdu_log_set_priority_prefix(true);
    EXPECT_EQ(stderr_of([] {
                  tdu_log("com", TDU_LOG_WARNING, "com: WARNING: pkt pool empty (all entries tested once)");
                  tdu_log_fatal("tdu_err", "FATAL ERROR: %s", "x");
              }),
              "<4>com: WARNING: pkt pool empty (all entries tested once)\n<2>FATAL ERROR: x\n");
}

TEST(tdu_logDeathTest, FatalLinesAreWrittenEvenWhileCaptured) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            tdu_log_capture_start();
            TDU_FATAL(TDU_ERR_ILLEGAL_STATE, "%s", "two\nlines");
        },
        "FATAL ERROR: main error -1032: illegal state \\[two\\\\nlines\\]");
}

} // namespace
