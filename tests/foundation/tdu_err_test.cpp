/*
 * Checks how error codes are packed, how their messages are found, and what the trace of recent
 * reports shows, up to the output of a fatal error. Reports from all threads go into one ring of
 * 64 records, and a trace picks out those of the calling thread, newest first, back to the last
 * one marked as an origin. The ring tests therefore start threads of their own. Tests that end the
 * process or register domains run in a child process, because the domain table is shared by the
 * whole process.
 */
#include "foundation/tdu_err.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The message is a heap string owned by the caller. Copying and freeing it here lets the tests
// compare plain values.
std::string msg(int32_t code) {
    char* m = tdu_err_message(code);
    std::string s(m);
    free(m);
    return s;
}

std::string trace() {
    return err_trace();
}

// Splits at newlines without adding an empty last entry, so the size is the number of trace lines.
// The text must end in a newline, as a trace does.
std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    size_t p = 0;
    while (p < s.size()) {
        size_t e = s.find('\n', p);
        out.push_back(s.substr(p, e - p));
        p = e + 1;
    }
    return out;
}

TEST(tdu_err, Messages) {
    struct row {
        int32_t code;
        std::string text;
    };
    // 0xFFE10002 is code 2 in domain 1, errno, so strerror supplies the text. 0xFFE20194 is domain
    // 2 with 0x194 = 404, an HTTP status, which has no text of its own.
    const row rows[] = {
        {-1025, "domain specific"},
        {-1026, "system error"},
        {-1030, "illegal argument"},
        {-1039, "assertion"},
        {-1045, "unknown"},
        {-1050, "bad url scheme"},
        {-1057, "addr in use"},
        {-1024, "unknown"},
        {static_cast<int32_t>(0xFFE10002u), strerror(ENOENT)},
        {static_cast<int32_t>(0xFFE20194u), "unknown"},
        {tdu_err_make(7, 1), "unknown"}, // unregistered domain
    };
    for (const auto& r : rows)
        EXPECT_EQ(msg(r.code), r.text) << r.code;
}

TEST(tdu_err, ValueLayoutAndSystemMapping) {
    // The low 16 bits hold the code and the five bits above them the domain. -1030 is 0xFFFFFBFA:
    // the domain bits are all ones, 31, and 0xFBFA extended by its sign is -1030 again. Codes of
    // the main domain are thus equal to their packed values.
    EXPECT_EQ(tdu_err_make(31, -1030), -1030);
    EXPECT_EQ(tdu_err_domain_of(-1030), 31);
    EXPECT_EQ(tdu_err_code_of(-1030), -1030);
    EXPECT_EQ(tdu_err_http(404), static_cast<int32_t>(0xFFE20194u));
    EXPECT_STREQ(tdu_err_domain_name(-1030), "main");
    EXPECT_STREQ(tdu_err_domain_name(static_cast<int32_t>(0xFFE10002u)), "errno");
    EXPECT_STREQ(tdu_err_domain_name(tdu_err_http(500)), "http-status");
    EXPECT_EQ(tdu_err_domain_name(tdu_err_make(9, 1)), nullptr);

    struct row {
        int number;
        int32_t code;
    };
    // Some errno numbers have a counterpart in the main domain; the others keep their number and
    // are wrapped in domain 1.
    const row rows[] = {
        {EIO, TDU_ERR_IO},
        {ENOMEM, TDU_ERR_SYSTEM},
        {EEXIST, TDU_ERR_FILE_EXISTS},
        {EADDRINUSE, TDU_ERR_ADDR_IN_USE},
        {ENOENT, static_cast<int32_t>(0xFFE10000u | ENOENT)},
        {EINVAL, static_cast<int32_t>(0xFFE10000u | EINVAL)},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(tdu_err_from_sys(r.number), r.code) << r.number;
        // Set right before the call that reads it, since the check above may change errno.
        errno = r.number;
        EXPECT_EQ(tdu_err_from_errno(), r.code);
    }
}

// Each test runs the ring in a thread of its own, so other tests' records
// never show in its trace.
template <typename F> void in_thread(F f) {
    // Joining at once keeps everything the function refers to alive, and its checks are finished
    // before the test goes on.
    std::thread(f).join();
}

TEST(tdu_err, ReportZeroRecordsNothing) {
    in_thread([] {
        // Zero means success: it is passed through and leaves no record.
        EXPECT_EQ(tdu_err_report(0, "f", "x.cpp", 1, 1, "nothing"), 0);
        EXPECT_EQ(trace(), "");
    });
}

TEST(tdu_err, TraceStopsAtOriginNewestFirst) {
    in_thread([] {
        // The fifth argument marks an origin. The outer report passes 0, so the trace goes on from
        // it to the inner one and stops there.
        EXPECT_EQ(tdu_err_report(-1030, "inner", "src/a.cpp", 10, 1, "bad %s", "thing"), -1030);
        // The text is an argument of "%s", so its percent sign is not taken for a format.
        EXPECT_EQ(tdu_err_report(0xFFE10002, "outer", "src/b.cpp", 20, 0, "%s", "passed 100%"),
                  static_cast<int32_t>(0xFFE10002));
        auto l = lines(trace());
        ASSERT_EQ(l.size(), 2u);
        EXPECT_EQ(l[0], std::string("    src/b.cpp:20 outer() errno error 2: ") + strerror(ENOENT) +
                            " [passed 100%]");
        EXPECT_EQ(l[1], "    src/a.cpp:10 inner() main error -1030: illegal argument [bad thing]");
        // A newer origin report ends the trace there.
        tdu_err_report(-1027, "later", "src/c.cpp", 30, 1, "t");
        l = lines(trace());
        ASSERT_EQ(l.size(), 1u);
        EXPECT_EQ(l[0], "    src/c.cpp:30 later() main error -1027: timeout error [t]");
    });
}

TEST(tdu_err, TraceAfterManyReportsShowsAtMost64AndEllipsis) {
    in_thread([] {
        // 71 reports go through 64 slots, so the origin and the first six passes are lost. What is
        // left runs from n=69 down to n=6, and the ellipsis says that no origin was reached.
        tdu_err_report(-1030, "origin", "o.cpp", 1, 1, "origin");
        for (int i = 0; i < 70; i++)
            tdu_err_report(-1029, "pass", "p.cpp", i, 0, "n=%d", i);
        auto l = lines(trace());
        ASSERT_EQ(l.size(), 65u);
        EXPECT_EQ(l[0], "    p.cpp:69 pass() main error -1029: i/o error [n=69]");
        EXPECT_EQ(l[63], "    p.cpp:6 pass() main error -1029: i/o error [n=6]");
        EXPECT_EQ(l[64], "    ...");
    });
}

TEST(tdu_err, TraceSkipsOtherThreadsAndOverwrittenRecords) {
    in_thread([] {
        // The other thread's record is newer and an origin, yet it must neither appear in this
        // trace nor end it.
        tdu_err_report(-1030, "mine", "m.cpp", 1, 1, "mine");
        std::thread([] { tdu_err_report(-1031, "theirs", "t.cpp", 2, 1, "theirs"); }).join();
        auto l = lines(trace());
        ASSERT_EQ(l.size(), 1u);
        EXPECT_NE(l[0].find("mine()"), std::string::npos);
    });
    in_thread([] {
        tdu_err_report(-1030, "overwritten", "m.cpp", 1, 1, "old");
        // 64 reports of another thread overwrite every slot.
        std::thread([] {
            for (int i = 0; i < 64; i++)
                tdu_err_report(-1031, "other", "t.cpp", 2, 0, "x");
        }).join();
        EXPECT_EQ(trace(), "    ...\n");
    });
}

TEST(tdu_err, LongMessageIsCutTo255) {
    in_thread([] {
        std::string big(400, 'x');
        // The closing bracket right after 255 characters shows where the cut is; the last check
        // rules out a longer run.
        tdu_err_report(-1030, "f", "f.cpp", 1, 1, "%s", big.c_str());
        auto l = lines(trace());
        ASSERT_EQ(l.size(), 1u);
        EXPECT_NE(l[0].find("[" + std::string(255, 'x') + "]"), std::string::npos);
        EXPECT_EQ(l[0].find(std::string(256, 'x')), std::string::npos);
    });
}

TEST(tdu_err, ConcurrentReportersDoNotCorruptTheRing) {
    // 160000 reports compete for 64 slots. The thread number is used as the line number, so a
    // record mixed from two threads, or taken from another one, fails the prefix check. Others may
    // overwrite this thread's records before it reads them, hence the ellipsis is accepted.
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++) {
        ts.emplace_back([t] {
            for (int i = 0; i < 20000; i++)
                tdu_err_report(-1029, "c", "c.cpp", t, i == 0, "t%d i%d", t, i);
            // Every line of the trace is one of this thread's own records.
            for (const auto& l : lines(trace())) {
                if (l == "    ...") continue;
                EXPECT_EQ(l.rfind("    c.cpp:" + std::to_string(t) + " c()", 0), 0u) << l;
            }
        });
    }
    for (auto& t : ts)
        t.join();
}

TEST(tdu_errDeathTest, FatalPrintsDomainCodeTextMessageAndTrace) {
    EXPECT_DEATH(
        {
            tdu_err_report(-1026, "c3_string_create", "src/foundation/c3_obj.cpp", 5, 1, "%s",
                           "cannot alloc c3_string object");
            tdu_err_fatal(-1026, "c3_string_create", "src/foundation/c3_obj.cpp", 5, "%s",
                          "cannot alloc c3_string object");
        },
        "FATAL ERROR: main error -1026: system error \\[cannot alloc c3_string object\\]\n"
        "    src/foundation/c3_obj.cpp:5 c3_string_create\\(\\) main error -1026: system error "
        "\\[cannot alloc c3_string object\\]");
    EXPECT_DEATH(TDU_FATAL(tdu_err_from_sys(ENOENT), "%s", "gone 100%"),
                 "FATAL ERROR: errno error 2: .* \\[gone 100%\\]");
    // Domain 9 is not registered, so a question mark stands in for its name.
    EXPECT_DEATH(TDU_FATAL(tdu_err_make(9, 3), "%s", "x"), "FATAL ERROR: \\? error 3: unknown \\[x\\]");
}

TEST(tdu_errDeathTest, AssertionsStayOn) {
    int two = 2;
    // The message quotes the failed expression. If assertions were compiled out, the child would
    // live on and the test would fail.
    EXPECT_DEATH(TDU_ASSERT(two == 3), "two == 3");
}

// Registration hands out 3 to 30, which makes 28 domains, and the next call is fatal. The line
// printed in between shows that the child died there and not from the abort in the loop.
void register_29_domains() {
    static const tdu_err_domain d = {"test", nullptr};
    for (int i = 3; i <= 30; i++) {
        if (tdu_err_register_domain(&d) != i) abort();
    }
    fprintf(stderr, "registered 28\n");
    tdu_err_register_domain(&d);
}

TEST(tdu_errDeathTest, TooManyDomainsIsFatal) {
    EXPECT_DEATH(register_29_domains(),
                 "registered 28\nFATAL ERROR: main error -1026: system error \\[too many error domains\\]");
}

// The callback is given the packed code and has to extract the domain's own part. Its result is
// allocated because the receiver of the message frees it.
char* custom_message(int32_t c) {
    return strdup(tdu_err_code_of(c) == 5 ? "five" : "other");
}

// Number 3 is only right if nothing was registered earlier in this process. The exit status
// carries the result to the parent.
void register_custom_and_exit() {
    static const tdu_err_domain d = {"custom", custom_message};
    int n = tdu_err_register_domain(&d);
    char* m = tdu_err_message(tdu_err_make(n, 5));
    bool ok =
        n == 3 && strcmp(m, "five") == 0 && strcmp(tdu_err_domain_name(tdu_err_make(n, 5)), "custom") == 0;
    free(m);
    exit(ok ? 0 : 1);
}

TEST(tdu_err, RegisteredDomainMessages) {
    // Runs in a child so the process-wide table stays untouched for others.
    EXPECT_EXIT(register_custom_and_exit(), ::testing::ExitedWithCode(0), "");
}

} // namespace
