// Linked into every test program: after each test, the process runtime stops
// every process-wide service and the main queue's thread is given back, as
// the end of a process of its own would; the test fails when it left a
// thread or an object alive (named by class). So a test program run whole
// gives each test the state it has when ctest runs it alone, and a test that
// leaves something behind is named, not the later test that trips over it.
//
// The program also owns the folder in which the processes its tests start
// make their temporary items ("support/test_support.hpp"): a death test's
// child ends without removing what it made, so the folder is emptied after
// each test and removed after the last.
//
// A program that is interrupted (SIGINT, SIGTERM, SIGHUP) removes the
// temporary items its tests and it still own (support/test_support.hpp)
// before it dies of the signal, as it would have at its end.
//
// The GL driver keeps the shaders it compiled in a cache below the home
// folder of whoever runs the tests. The program gives it a folder of its own
// instead, which the processes its tests start use too, removed after the
// last test.
#include "foundation/c3_dq.hpp"
#include "foundation/c3_obj.hpp"
#include "foundation/dispatch.hpp"
#include "foundation/tdu_runtime.hpp"
#include "foundation/tdu_thread.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace {

using class_counts = std::map<const c3_class*, int64_t>;

class_counts _live_now() {
    class_counts m;
    c3_obj_live_each(
        [](const c3_class* cls, int64_t n, void* ctx) { (*static_cast<class_counts*>(ctx))[cls] = n; }, &m);
    return m;
}

// The objects alive when the first test starts (static markers, the main
// queue and its c3_dq wrapper, which stay for the whole process) are not
// counted as left. After each test the count starts again from what is
// alive then, so that what one test left is reported once, against it.
class_counts _before;

// Stops the runtime and reports, against `who`, what is still running or
// alive that was not before.
void _stop_and_check(const std::string& who) {
    EXPECT_TRUE(tdu_runtime_stop()) << who << ": the process runtime did not stop clean (see above)";
    EXPECT_EQ(tdu_thread_live_count(), 0) << who << ": threads left running";
    std::string left;
    class_counts now = _live_now();
    for (auto [cls, n] : now) {
        int64_t extra = n - _before[cls];
        if (extra != 0) left += std::string(" ") + cls->name + " x" + std::to_string(extra);
    }
    EXPECT_EQ(left, "") << who << ": objects left alive";
    _before = std::move(now);
}

// The folder of this program's children; "" in a child (the child of a
// death test runs the program's start again, and uses its parent's).
std::string _child_temp;

void _make_child_temp() {
    if (!test_child_temp_dir().empty()) return;
    _child_temp = make_temp_dir("mirevo-test-children.");
    if (_child_temp.empty()) return;
    setenv(TEST_CHILD_TEMP_ENV, (std::to_string(getpid()) + " " + _child_temp).c_str(), 1);
}

void _empty_child_temp() {
    if (_child_temp.empty()) return;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(_child_temp, ec))
        remove_tree(e.path().string());
}

void _remove_child_temp() {
    if (_child_temp.empty()) return;
    unsetenv(TEST_CHILD_TEMP_ENV);
    remove_tree(_child_temp);
    _child_temp.clear();
}

// The driver's shader cache of this program and its children; "" when the
// environment names one already (a child, or a runner that chose one).
constexpr const char* GL_CACHE_ENV = "MESA_SHADER_CACHE_DIR";
std::string _gl_cache;

void _make_gl_cache() {
    if (getenv(GL_CACHE_ENV)) return;
    _gl_cache = make_temp_dir("mirevo-test-gl-cache.");
    if (!_gl_cache.empty()) setenv(GL_CACHE_ENV, _gl_cache.c_str(), 1);
}

void _remove_gl_cache() {
    if (_gl_cache.empty()) return;
    unsetenv(GL_CACHE_ENV);
    remove_tree(_gl_cache);
    _gl_cache.clear();
}

// The process whose interrupt removes the noted items: a forked child (a
// death test's, a test's helper) inherits the handler and the notes, but
// what they name is its parent's.
pid_t _interrupt_owner = 0;

// Only async-signal-safe calls: rm is started with _Fork, which runs no
// handler of the process's own (fork's would take the allocator's locks,
// which the interrupted thread may hold).
void _on_interrupt(int sig) {
    int saved = errno;
    if (getpid() == _interrupt_owner) {
        using namespace test_temp_notes;
        const char* argv[3 + SLOTS + 1] = {"rm", "-rf", "--"};
        int n = 3;
        for (int i = 0; i < SLOTS; i++)
            if (states[i].load() == NOTED) argv[n++] = paths[i];
        argv[n] = nullptr;
        pid_t pid = n > 3 ? _Fork() : -1;
        if (pid == 0) {
            execv("/bin/rm", const_cast<char* const*>(argv));
            _exit(127);
        }
        while (pid > 0 && waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    errno = saved;
    // SA_RESETHAND put the default action back: the signal, blocked while
    // this runs, ends the process as it would have without the handler.
    raise(sig);
}

// Only where the signal would have ended the program: a handler that a
// runner or a test installed stays.
void _catch_interrupts() {
    _interrupt_owner = getpid();
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old = {};
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
        struct sigaction sa = {};
        sa.sa_handler = _on_interrupt;
        sa.sa_flags = SA_RESETHAND;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

class per_test_check : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo& t) override {
        _stop_and_check(std::string(t.test_suite_name()) + "." + t.name());
        _empty_child_temp();
        // The thread of the test (or the one it made the main thread) stops
        // being the main thread: a later test that must not run on the main
        // thread, or that makes another thread the main one, is not bound
        // by what this one chose.
        dispatch_main_fini();
    }
};

class runtime_check : public ::testing::Environment {
  public:
    void SetUp() override {
        _make_child_temp();
        _make_gl_cache();
        if (!_child_temp.empty()) _catch_interrupts();
        dispatch_get_main_queue();
        c3_dq_main_queue();
        _before = _live_now();
        // Appended here, after the result printers: a listener's test end is
        // seen before theirs, so they print the failures it adds.
        ::testing::UnitTest::GetInstance()->listeners().Append(new per_test_check);
    }

    void TearDown() override {
        _stop_and_check("after the last test");
        _remove_child_temp();
        _remove_gl_cache();
    }
};

[[maybe_unused]] ::testing::Environment* const _env = ::testing::AddGlobalTestEnvironment(new runtime_check);

} // namespace
