// The test support's child-program runner (support/child_process.hpp), here
// because the foundation's tests are the first program that links it: a
// program that ends is waited for; one that never ends fails the test by the
// wait's own bound, with a line that names it, and is killed.
#include "support/child_process.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

// The failures that fn adds, taken instead of failing this test.
std::vector<std::string> failures_of(const std::function<void()>& fn) {
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        fn();
    }
    std::vector<std::string> out;
    for (int i = 0; i < results.size(); i++)
        out.push_back(results.GetTestPartResult(i).message());
    return out;
}

bool has_text(const std::vector<std::string>& v, const std::string& text) {
    for (const std::string& s : v)
        if (s.find(text) != std::string::npos) return true;
    return false;
}

TEST(child_process, a_program_that_ends_is_waited_for) {
    child_process p("/bin/sh", {"-c", "echo one; echo two; exit 3"});
    std::vector<std::string> lines;
    int status = 0;
    std::vector<std::string> failed = failures_of([&] {
        lines = p.all_lines(30);
        status = p.wait_exit(30);
    });
    EXPECT_EQ(failed, std::vector<std::string>{});
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST(child_process, a_program_that_never_ends_fails_by_the_bound_and_is_killed) {
    child_process p("/bin/sh", {"-c", "echo started; exec sleep 600"});
    // Started first, within the bound that any start gets (a loaded machine
    // takes seconds to start even a shell): the short bounds below are then
    // only ever passed by a program that runs on.
    ASSERT_TRUE(p.wait_line("started"));
    std::vector<std::string> lines;
    std::vector<std::string> failed = failures_of([&] { lines = p.all_lines(1); });
    EXPECT_EQ(lines, std::vector<std::string>{"started"});
    EXPECT_TRUE(
        has_text(failed, "/bin/sh -c echo started; exec sleep 600 did not close its output within 1 s"))
        << testing::PrintToString(failed);
    int status = 0;
    failed = failures_of([&] { status = p.wait_exit(1); });
    EXPECT_TRUE(has_text(failed, "/bin/sh -c echo started; exec sleep 600 did not exit within 1 s: killed"))
        << testing::PrintToString(failed);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

} // namespace
