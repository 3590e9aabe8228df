// The file library on real folders: files created, grown, renamed and deleted
// while it watches; rescans; the writers' announcements, also while a check
// is in flight; filters; replacing the folders; waiting for idle. Everything
// the library reports is recorded on the main queue, which the test thread
// runs until the state it waits for has been reached.
#include "library/flib.hpp"

#include "foundation/dispatch.hpp"
#include "foundation/tdu_file.hpp"
#include "support/queue_owner.hpp"
#include "support/tdu_log_capture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int64_t kLimitNs = 30 * NSEC_PER_SEC;

struct event {
    char kind; // '+' added, '-' removed
    std::string name;
    int64_t size; // size when loaded ('+')
};

// A library whose slots record what happens; load_entry notes the size it
// saw and may be held up by a gate to keep a check in flight; is_busy (never
// busy) lets a test act in each check, after the check has read the size.
struct recording_lib : _flib {
    std::vector<event> events; // main queue
    std::atomic<int32_t> loads{0};
    std::mutex mu;
    std::condition_variable cv;
    bool gate_closed = false;            // under mu
    bool in_gate = false;                // under mu
    std::vector<std::string> load_fails; // names that give no entry
    // "file library" queue; set before the library runs.
    std::function<void(const std::string& name)> on_check;

    explicit recording_lib(const char* const* paths) : _flib(paths, 1) {
        is_busy = [](_flib* me, const char* path) {
            auto* lib = static_cast<recording_lib*>(me);
            if (lib->on_check) lib->on_check(tdu_path_basename(path));
            return false;
        };
        entry_added = [](_flib* me, int32_t, _flib_entry* e) {
            auto* lib = static_cast<recording_lib*>(me);
            lib->events.push_back({'+', tdu_path_basename(e->path), lib->sizes_seen(e)});
        };
        entry_removed = [](_flib* me, int32_t, _flib_entry* e) {
            static_cast<recording_lib*>(me)->events.push_back({'-', tdu_path_basename(e->path), -1});
        };
        create_entry = [](_flib*, const char* path) -> _flib_entry* {
            auto* e = new sized_entry();
            e->path = strdup(path);
            return e;
        };
        free_entry = [](_flib*, _flib_entry* e) {
            free(e->path);
            delete static_cast<sized_entry*>(e);
        };
        load_entry = [](_flib* me, _flib_entry* e) -> int32_t {
            auto* lib = static_cast<recording_lib*>(me);
            {
                std::unique_lock<std::mutex> lock(lib->mu);
                lib->in_gate = true;
                lib->cv.notify_all();
                lib->cv.wait(lock, [lib] { return !lib->gate_closed; });
                lib->in_gate = false;
            }
            lib->loads++;
            static_cast<sized_entry*>(e)->size = tdu_is_dir(e->path) ? 0 : tdu_get_file_size(e->path);
            for (const std::string& name : lib->load_fails)
                if (name == tdu_path_basename(e->path)) return -1;
            return 0;
        };
    }
    struct sized_entry : _flib_entry {
        int64_t size = -1;
    };
    int64_t sizes_seen(_flib_entry* e) { return static_cast<sized_entry*>(e)->size; }

    void close_gate() {
        std::lock_guard<std::mutex> lock(mu);
        gate_closed = true;
    }
    void wait_in_gate() {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [this] { return in_gate; });
    }
    void open_gate() {
        std::lock_guard<std::mutex> lock(mu);
        gate_closed = false;
        cv.notify_all();
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        flib_enum_entries(
            this,
            [](_flib_entry* e, void* ctx) {
                static_cast<std::vector<std::string>*>(ctx)->push_back(e->path);
            },
            &out);
        for (std::string& p : out)
            p = tdu_path_basename(p.c_str());
        return out;
    }
};

class flib_test : public ::testing::Test {
  protected:
    void SetUp() override {
        dispatch_main_init();
        dir_ = make_temp_dir("mirevo_flib.");
        ASSERT_FALSE(dir_.empty());
        const char* paths[] = {dir_.c_str()};
        lib_ = c3_ref<recording_lib>::adopt(new recording_lib(paths));
    }
    void TearDown() override {
        if (lib_) {
            flib_set_auto_detection_enabled(lib_.get(), false);
            // Deliveries still in flight keep the library until they arrive.
            run_until([&] { return !flib_is_processing(lib_.get()); });
            lib_.reset();
        }
        remove_tree(dir_);
    }
    static bool run_until(const std::function<bool()>& done) {
        return dispatch_main_run_until(done, kLimitNs);
    }
    bool idle() {
        bool called = false;
        flib_invoke_when_idle(
            lib_.get(), [](void* ctx) { *static_cast<bool*>(ctx) = true; }, &called);
        if (!run_until([&] { return called; })) return false;
        return true;
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    void write(const std::string& name, const std::string& data) {
        std::ofstream(path(name), std::ios::binary) << data;
    }
    bool has_entry(const std::string& name) {
        for (const std::string& n : lib_->names())
            if (n == name) return true;
        return false;
    }
    int count(char kind, const std::string& name) {
        int n = 0;
        for (const event& e : lib_->events)
            n += e.kind == kind && e.name == name;
        return n;
    }

    std::string dir_;
    c3_ref<recording_lib> lib_;
};

// A file that grows in a watched folder, between each two of the first 31
// checks of it (some 3 s), is loaded once, after it stopped growing, at its
// final size; each check that saw it grow printed one line. The file grows
// in step with the checks, from inside them, so that however a loaded
// machine runs a writer, no pause of the growth looks like the end of it.
TEST_F(flib_test, growing_file_is_loaded_once_after_it_settles) {
    // Shared with the checks, which may outlive the test's body.
    auto grown = std::make_shared<std::atomic<int>>(0);
    lib_->on_check = [this, grown](const std::string& name) {
        if (name != "clip.mov" || grown->load() == 30) return;
        std::ofstream(path(name), std::ios::binary | std::ios::app) << std::string(1000, 'x');
        ++*grown;
    };
    flib_set_auto_detection_enabled(lib_.get(), true);
    ASSERT_TRUE(flib_is_auto_detection_enabled(lib_.get()));
    tdu_log_capture_start();
    write("clip.mov", "");
    // The entry appears only after the file has stopped growing.
    bool appeared = run_until([&] { return has_entry("clip.mov"); });
    bool done_growing_first = grown->load() == 30;
    std::string out = tdu_log_capture_take();
    ASSERT_TRUE(appeared);
    EXPECT_TRUE(done_growing_first);
    ASSERT_EQ(count('+', "clip.mov"), 1);
    EXPECT_EQ(lib_->events[0].size, 30 * 1000);
    EXPECT_NE(out.find("flib: busy/growing size="), std::string::npos);
    EXPECT_NE(out.find(" busy=0 fn=clip.mov\n"), std::string::npos);
    EXPECT_EQ(out.find("fn=" + dir_), std::string::npos) << "the line names the file, not its path";
    ASSERT_TRUE(idle());
    EXPECT_EQ(lib_->loads.load(), 1);
}

// Renames and deletions in a watched folder remove the old entry and add the
// new one; a file that disappears is removed by the next scan.
TEST_F(flib_test, watched_renames_and_deletions) {
    write("a.mov", "aaaa");
    flib_rescan(lib_.get());
    ASSERT_TRUE(idle());
    ASSERT_TRUE(has_entry("a.mov"));
    flib_set_auto_detection_enabled(lib_.get(), true);

    std::filesystem::rename(path("a.mov"), path("b.mov"));
    ASSERT_TRUE(run_until([&] { return has_entry("b.mov"); }));
    EXPECT_FALSE(has_entry("a.mov"));
    EXPECT_EQ(count('-', "a.mov"), 1);

    std::filesystem::remove(path("b.mov"));
    ASSERT_TRUE(run_until([&] { return count('-', "b.mov") == 1; }));
    EXPECT_TRUE(lib_->names().empty());

    // Without a watch, a deletion is seen by the next rescan.
    flib_set_auto_detection_enabled(lib_.get(), false);
    write("c.mov", "c");
    flib_rescan(lib_.get());
    ASSERT_TRUE(idle());
    std::filesystem::remove(path("c.mov"));
    flib_rescan(lib_.get());
    EXPECT_EQ(count('-', "c.mov"), 1);
}

// A rescan loads at the first check, without growth lines; a failed load
// leaves an ignored path that is neither an entry nor checked again until it
// disappears; filters skip names and paths; a folder counts as size 0.
TEST_F(flib_test, rescan_filters_folders_and_failed_loads) {
    write("keep.mov", "1234");
    write("skip.txt", "x");
    write("bad.mov", "zz");
    std::filesystem::create_directory(path("rec.tdvideo"));
    std::filesystem::create_directory(path("other.dir"));
    lib_->load_fails = {"bad.mov"};
    lib_->name_filter = [](_flib*, const char* name) { return strstr(name, ".txt") == nullptr; };
    lib_->path_filter = [](_flib*, const char* p) { return strstr(p, "other.dir") == nullptr; };
    tdu_log_capture_start();
    flib_rescan(lib_.get());
    ASSERT_TRUE(idle());
    std::string out = tdu_log_capture_take();
    EXPECT_EQ(out, "");
    std::vector<std::string> names = lib_->names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"keep.mov", "rec.tdvideo"}));
    EXPECT_EQ(lib_->loads.load(), 3);
    ASSERT_EQ(lib_->_ignored_list.size(), 1u);

    flib_rescan(lib_.get()); // nothing new: nothing checked again
    ASSERT_TRUE(idle());
    EXPECT_EQ(lib_->loads.load(), 3);
    std::filesystem::remove(path("bad.mov"));
    flib_rescan(lib_.get());
    EXPECT_TRUE(lib_->_ignored_list.empty());
}

// Writers' announcements: start adding hides the file at once (its entry is
// removed) and from scans; finish adding loads it at its first check.
TEST_F(flib_test, announced_file_is_invisible_until_finished) {
    write("rec.mov", "1");
    flib_rescan(lib_.get());
    ASSERT_TRUE(idle());
    ASSERT_TRUE(has_entry("rec.mov"));

    flib_start_adding_file(lib_.get(), path("rec.mov").c_str());
    EXPECT_EQ(count('-', "rec.mov"), 1);
    write("rec.mov", "12345");
    flib_rescan(lib_.get());
    ASSERT_TRUE(idle());
    EXPECT_FALSE(has_entry("rec.mov"));

    flib_finish_adding_file(lib_.get(), path("rec.mov").c_str());
    ASSERT_TRUE(idle());
    ASSERT_TRUE(has_entry("rec.mov"));
    EXPECT_EQ(lib_->events.back().size, 5);

    flib_notify_removed_file(lib_.get(), path("rec.mov").c_str());
    EXPECT_EQ(count('-', "rec.mov"), 2);
    EXPECT_TRUE(lib_->_proc_entry_list.empty());
}

// Announcements that arrive while a check of the same path is in flight.
TEST_F(flib_test, announcements_during_a_check) {
    struct row {
        const char* what;
        bool remove; // start removing (else start adding)
        int loads;   // loads in all
        bool entry;  // an entry at the end
    };
    const row rows[] = {
        {"start removing: the loaded entry is thrown away, the path stays locked", true, 1, false},
        {"start and finish adding: the check's result is thrown away, checked again", false, 2, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string name = r.remove ? "gone.mov" : "again.mov";
        write(name, "abc");
        lib_->loads = 0;
        lib_->close_gate();
        flib_rescan(lib_.get());
        lib_->wait_in_gate();
        if (r.remove) {
            flib_start_removing_file(lib_.get(), path(name).c_str());
        } else {
            flib_start_adding_file(lib_.get(), path(name).c_str());
            flib_finish_adding_file(lib_.get(), path(name).c_str());
        }
        lib_->open_gate();
        ASSERT_TRUE(idle());
        if (r.remove) {
            ASSERT_EQ(lib_->_proc_entry_list.size(), 1u);
            EXPECT_EQ(lib_->_proc_entry_list[0]->state, FLIB_PROC_LOCKED);
            std::filesystem::remove(path(name));
            flib_finish_removing_file(lib_.get(), path(name).c_str());
        }
        EXPECT_TRUE(lib_->_proc_entry_list.empty());
        EXPECT_EQ(lib_->loads.load(), r.loads);
        EXPECT_EQ(has_entry(name), r.entry);
    }
}

// A custom-processed file: the caller fills the entry; it is appended only
// when the file exists.
TEST_F(flib_test, custom_processed_files) {
    _flib_entry* made = flib_start_adding_custom_processed_file(lib_.get(), path("made.tdvideo").c_str());
    std::filesystem::create_directory(path("made.tdvideo"));
    flib_finish_adding_custom_processed_file(lib_.get(), made);
    _flib_entry* lost = flib_start_adding_custom_processed_file(lib_.get(), path("lost.mov").c_str());
    flib_finish_adding_custom_processed_file(lib_.get(), lost);
    EXPECT_EQ(lib_->names(), std::vector<std::string>{"made.tdvideo"});
    EXPECT_EQ(lib_->loads.load(), 0);
    EXPECT_TRUE(lib_->_proc_entry_list.empty());
}

// Replacing the folders removes every entry; waiting for idle on an idle
// library runs at once.
TEST_F(flib_test, set_path_list_and_idle_waiters) {
    for (int i = 0; i < 5; i++)
        write("f" + std::to_string(i) + ".mov", "x");
    bool called = false;
    flib_invoke_when_idle(
        lib_.get(), [](void* ctx) { *static_cast<bool*>(ctx) = true; }, &called);
    EXPECT_TRUE(called);
    flib_rescan(lib_.get());
    EXPECT_TRUE(flib_is_processing(lib_.get()));
    ASSERT_TRUE(idle());
    ASSERT_EQ(lib_->names().size(), 5u);
    std::string other = dir_ + "/sub";
    std::filesystem::create_directory(other);
    const char* paths[] = {other.c_str()};
    flib_set_path_list(lib_.get(), paths, 1);
    int removed = 0;
    for (const event& e : lib_->events)
        removed += e.kind == '-';
    EXPECT_EQ(removed, 5);
    EXPECT_TRUE(lib_->names().empty());
    EXPECT_FALSE(flib_is_auto_detection_enabled(lib_.get()));
}

// A file that keeps growing does not hold up the when-idle waiters: they run
// once every other check has been delivered, while the file still grows;
// the file becomes an entry when it stops. It grows in each check of it, so
// that it never looks settled before the test stops it.
TEST_F(flib_test, growing_file_does_not_hold_up_idle_waiters) {
    auto stop = std::make_shared<std::atomic<bool>>(false); // shared with the checks
    lib_->on_check = [this, stop](const std::string& name) {
        if (name == "download.mp4" && !stop->load())
            std::ofstream(path(name), std::ios::binary | std::ios::app) << "0123456789";
    };
    flib_set_auto_detection_enabled(lib_.get(), true);
    write("download.mp4", "0123456789");
    ASSERT_TRUE(run_until([&] { return lib_->_growing_count == 1; }));
    write("settled.mov", "x");
    flib_rescan(lib_.get());
    bool idle_reached = idle();
    bool still_growing = !stop->load();
    EXPECT_TRUE(idle_reached);
    EXPECT_TRUE(still_growing);
    EXPECT_TRUE(has_entry("settled.mov"));
    EXPECT_FALSE(has_entry("download.mp4"));
    EXPECT_TRUE(flib_is_processing(lib_.get()));
    stop->store(true);
    ASSERT_TRUE(run_until([&] { return has_entry("download.mp4"); }));
    EXPECT_EQ(lib_->_growing_count, 0);
}

class flib_DeathTest : public flib_test {};

// The library belongs to its delivery queue: the main queue unless replaced.
TEST_F(flib_DeathTest, entry_points_refuse_other_queues_than_the_delivery_queue) {
    _flib* lib = lib_.get();
    queue_owner_test::expect_main_queue_owned({
        {"flib_rescan", [&] { flib_rescan(lib); }},
        {"flib_is_processing", [&] { flib_is_processing(lib); }},
        {"flib_set_auto_detection_enabled", [&] { flib_set_auto_detection_enabled(lib, true); }},
        {"flib_start_adding_file", [&] { flib_start_adding_file(lib, (dir_ + "/a.mov").c_str()); }},
        {"flib_invoke_when_idle",
         [&] {
             flib_invoke_when_idle(
                 lib, [](void*) {}, nullptr);
         }},
    });
    c3_ref<dispatch_queue> delivery = dispatch_queue_create("delivery");
    const char* paths[] = {dir_.c_str()};
    auto other = c3_ref<recording_lib>::adopt(new recording_lib(paths));
    flib_set_main_queue(other.get(), delivery.get());
    queue_owner_test::expect_owned_by("delivery", {{"flib_rescan", [&] { flib_rescan(other.get()); }}});
}

} // namespace
