// Death checks for objects that belong to a queue: each public entry point,
// called from a thread that is not its queue's, stops the program with an
// assertion that names the queue and the entry point.
#pragma once

#include "foundation/dispatch.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace queue_owner_test {

struct entry_case {
    const char* entry; // as the assertion names it, e.g. "Agent::closeConnection"
    std::function<void()> call;
};

// Runs call on a serial queue of its own: off the main thread, while the
// main thread waits.
inline void call_off_main(const std::function<void()>& call) {
    c3_ref<dispatch_queue> q = dispatch_queue_create("not the owner");
    dispatch_sync(q.get(), call);
}

// Every case, called from another queue, dies naming `queue` and its entry.
// The death tests run in a child started afresh ("threadsafe"), so the
// objects the cases use are made again there by the test's own setup.
inline void expect_owned_by(const char* queue, const std::vector<entry_case>& cases) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const entry_case& c : cases) {
        std::string pattern = std::string("called on queue \"") + queue + "\" in .*" + c.entry;
        EXPECT_DEATH(call_off_main(c.call), pattern) << c.entry;
    }
}

inline void expect_main_queue_owned(const std::vector<entry_case>& cases) {
    expect_owned_by("main", cases);
}

} // namespace queue_owner_test
