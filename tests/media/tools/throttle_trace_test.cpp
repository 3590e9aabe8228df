// throttle_trace as a program: its output lines and exit status (standard
// error is read with standard output).
#include "support/media_test_tools.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs the tool through the shell with input redirected from a temporary file. args goes in
// unquoted, so it may hold several options or none. Returns the exit status, or -1 if there is no
// folder or the tool did not exit normally.
int trace(const std::string& args, const std::string& input, std::string* out) {
    temp_folder dir("throttle_trace.");
    if (dir.path.empty()) return -1;
    const std::string path = dir / "input.txt";
    write_file(path, input);
    int rc = media_test::run(shell_quote(THROTTLE_TRACE) + " " + args + " < " + shell_quote(path), out);
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

} // namespace

TEST(throttle_trace, prints_one_line_per_call_of_the_throttle) {
    std::string out;
    EXPECT_EQ(
        trace("", "attach\nframe 900000\nframe 950000\nframe 990000\ntick 1000000 33000\nevent 4\n", &out),
        0);
    // Lateness is the tick time less the due time: 1000000 - 900000 = 100000 for the first frame.
    EXPECT_EQ(out, "enable ts=1000000 period=33000\n"
                   "deliver due=900000 lateness=100000\n"
                   "discard due=950000 value=43000\n"
                   "deliver due=990000 lateness=10000\n"
                   "disable\n");
    // With --fake the earlier tick supplies ts=5000, frames are delivered at once with lateness 0,
    // and detach prints nothing.
    EXPECT_EQ(trace("--fake", "tick 5000 33000\nattach\nframe 1\nframe 2\ndetach\n", &out), 0);
    EXPECT_EQ(out, "enable ts=5000 period=0\ndeliver due=1 lateness=0\ndeliver due=2 lateness=0\n");
}

TEST(throttle_trace, a_malformed_line_ends_it_with_status_2) {
    std::string out;
    // Each input is refused by itself; 2147483648 is one more than a signed 32-bit integer holds.
    for (const char* bad : {"tick 1\n", "tick 1 0\n", "frame x\n", "frame 12a\n", "event\n", "jump 3\n",
                            "detach\n", "attach\nattach\n", "tick 1 2147483648\n"})
        EXPECT_EQ(trace("", std::string(bad), &out), 2) << bad;
    // Zero is accepted as a due time and a tick time, though not as a period above.
    EXPECT_EQ(trace("", "attach\nframe 0\ntick 0 1000\nframe\n", &out), 2);
    // What came before is printed; the reason goes to standard error.
    EXPECT_EQ(
        out,
        "enable ts=0 period=1000\ndeliver due=0 lateness=0\nthrottle_trace: line 4: not a command: frame\n");
    EXPECT_EQ(trace("--slow", "", &out), 2);
}
