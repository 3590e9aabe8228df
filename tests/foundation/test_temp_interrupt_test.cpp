// A test program that a signal ends in the middle of a test (Ctrl-C, a runner
// that gives up) removes the temporary items that it and its tests still own,
// as it does at its normal end. The program ended is this one, started again
// on this test with the environment of a program of its own.
#include "support/child_process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* PROBE_ENV = "MIREVO_TEST_INTERRUPT_PROBE";
constexpr const char* GL_CACHE_ENV = "MESA_SHADER_CACHE_DIR";

std::string entries(const std::string& dir) {
    std::string names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        names += e.path().filename().string() + " ";
    return names;
}

// The started program: makes a folder with content and a file, says so, and
// waits to be ended (the bound only keeps a lost parent from leaving it).
void probe() {
    temp_folder dir("interrupted.");
    std::string file;
    int fd = make_temp_file("interrupted-file.", &file);
    ASSERT_FALSE(dir.path.empty());
    ASSERT_GE(fd, 0);
    write_file(dir / "inside", "x");
    printf("ready\n");
    fflush(stdout);
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    close(fd);
    remove_tree(file);
    FAIL() << "not ended within 60 s";
}

TEST(test_temp, a_program_ended_by_a_signal_removes_what_it_made) {
    if (getenv(PROBE_ENV)) return probe();
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    const std::string filter = std::string("--gtest_filter=") +
                               ::testing::UnitTest::GetInstance()->current_test_suite()->name() + "." +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        temp_folder top("interrupt-run.");
        ASSERT_FALSE(top.path.empty());
        std::optional<child_process> run;
        {
            // A program of its own: its temporary folder is top, and it owns
            // its folders instead of using this program's.
            env_var probe_on(PROBE_ENV, "1"), tmp("TMPDIR", top.path.c_str()),
                own_children(TEST_CHILD_TEMP_ENV, nullptr), own_cache(GL_CACHE_ENV, nullptr);
            // With the signals' default actions, as from a terminal: a
            // signal ignored here (SIGINT in a shell's background job) would
            // stay ignored across exec, and the program would keep running.
            run.emplace("/usr/bin/env",
                        std::vector<std::string>{"--default-signal=INT,TERM,HUP", self, filter});
        }
        ASSERT_TRUE(run->wait_line("ready"));
        // The test's folder and file, the program's folders for its children
        // and for the GL driver's cache.
        EXPECT_NE(entries(top.path), "");
        kill(run->pid, sig);
        int status = run->wait_exit();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
        EXPECT_EQ(entries(top.path), "");
    }
}

} // namespace
