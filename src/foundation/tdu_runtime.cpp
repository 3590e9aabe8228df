/*
 * Keeps a linked list of service records, starts them in rank order and stops them in reverse.
 * Both walks use a sorted snapshot taken under the lock, so the callbacks run with the lock free.
 * A stop raises _stopping for its whole length, which makes tdu_runtime_assert_may_start fatal,
 * and after the services it waits for the remaining threads.
 */
#include "foundation/tdu_runtime.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"
#include "foundation/tdu_thread.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

std::mutex& _lock() {
    static std::mutex m; // registrations come from static initialisers
    return m;
}
tdu_runtime_service* _services = nullptr; // guarded by _lock()
std::atomic<bool> _stopping{false};

// The registered services sorted by rank, lowest first.
std::vector<tdu_runtime_service*> _sorted() {
    std::vector<tdu_runtime_service*> v;
    {
        std::lock_guard<std::mutex> l(_lock());
        for (tdu_runtime_service* s = _services; s; s = s->_next)
            v.push_back(s);
    }
    // Equal ranks keep the list order, newest registration first: A then B, both of rank 100,
    // start as B, A and stop as A, B.
    std::stable_sort(v.begin(), v.end(), [](const tdu_runtime_service* a, const tdu_runtime_service* b) {
        return a->rank < b->rank;
    });
    return v;
}

// The OS names of the process's threads but the calling one.
std::string _thread_names() {
    std::string names;
    DIR* d = opendir("/proc/self/task");
    if (!d) return names;
    std::string self = std::to_string(gettid());
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' || self == e->d_name) continue;
        // A thread may end before its file is opened; it is then listed with an empty name.
        char name[64] = {0};
        if (FILE* f = fopen(("/proc/self/task/" + std::string(e->d_name) + "/comm").c_str(), "r")) {
            if (fgets(name, sizeof name, f)) name[strcspn(name, "\n")] = 0;
            fclose(f);
        }
        names += names.empty() ? "" : ", ";
        names += std::string("\"") + name + "\"";
    }
    closedir(d);
    return names;
}

} // namespace

void tdu_runtime_register(tdu_runtime_service* s) {
    std::lock_guard<std::mutex> l(_lock());
    // Linking a record a second time would make the list circular, and the walks over it would not
    // end.
    for (tdu_runtime_service* r = _services; r; r = r->_next)
        if (r == s) return;
    s->_next = _services;
    _services = s;
}

void tdu_runtime_start() {
    for (tdu_runtime_service* s : _sorted())
        if (s->start) s->start();
}

void tdu_runtime_assert_may_start(const char* service) {
    if (_stopping.load())
        TDU_FATAL(TDU_ERR_ILLEGAL_STATE, "%s started while the process runtime stops", service);
}

bool tdu_runtime_stop(int64_t limit_ns) {
    _stopping.store(true);
    // The destructor lowers the flag on both return paths, so that services can start again after
    // the stop.
    struct stopped {
        ~stopped() { _stopping.store(false); }
    } stopped;
    bool clean = true;
    auto v = _sorted();
    for (auto it = v.rbegin(); it != v.rend(); ++it) {
        if ((*it)->stop && !(*it)->stop()) {
            tdu_log("runtime", TDU_LOG_ERROR, "runtime: %s: still in use at stop", (*it)->name);
            clean = false;
        }
    }
    int64_t end = tdu_mtime_us() + limit_ns / 1000;
    // The count is tested before the deadline, so a limit of 0 still succeeds when no thread is
    // left.
    while (tdu_thread_live_count() > 0) {
        if (tdu_mtime_us() > end) {
            tdu_log("runtime", TDU_LOG_ERROR, "runtime: %d threads still running at stop: %s",
                    tdu_thread_live_count(), _thread_names().c_str());
            return false;
        }
        tdu_sleep_ms(1);
    }
    return clean;
}
