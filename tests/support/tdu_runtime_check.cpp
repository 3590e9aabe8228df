// Linked into every test program: after the last test, the process runtime
// stops every process-wide service, and the program fails when a thread or
// an object is left alive (named by class) that was not there before the
// first test.
#include "foundation/c3_dq.hpp"
#include "foundation/c3_obj.hpp"
#include "foundation/dispatch.hpp"
#include "foundation/tdu_runtime.hpp"
#include "foundation/tdu_thread.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using class_counts = std::map<const c3_class*, int64_t>;

class_counts _live_now() {
    class_counts m;
    c3_obj_live_each(
        [](const c3_class* cls, int64_t n, void* ctx) { (*static_cast<class_counts*>(ctx))[cls] = n; }, &m);
    return m;
}

class runtime_check : public ::testing::Environment {
  public:
    // Objects built before the first test (static markers) live for the
    // whole program and are not counted as left.
    // So are the main queue and its c3_dq wrapper, which stay for the whole
    // process (the runtime's stop only drops the items waiting on them).
    void SetUp() override {
        dispatch_get_main_queue();
        c3_dq_main_queue();
        before_ = _live_now();
    }

    void TearDown() override {
        EXPECT_TRUE(tdu_runtime_stop()) << "the process runtime did not stop clean (see above)";
        EXPECT_EQ(tdu_thread_live_count(), 0) << "threads left running";
        std::string left;
        for (auto [cls, n] : _live_now()) {
            int64_t extra = n - before_[cls];
            if (extra != 0) left += std::string(" ") + cls->name + " x" + std::to_string(extra);
        }
        EXPECT_EQ(left, "") << "objects left alive";
    }

  private:
    class_counts before_;
};

[[maybe_unused]] ::testing::Environment* const _env = ::testing::AddGlobalTestEnvironment(new runtime_check);

} // namespace
