// The judge of the test programs' --follow, looking at what a writer leaves
// on disk at times the test chooses: a recording that never appears, or
// stops changing before it is complete, is given up 60 s after its last
// change and not before; one that changes within every 60 s is followed to
// its completion however long it takes.
#include "tools/recording_follower.hpp"

#include "support/media_test_tools.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// What the writer does at a time of the test (ms).
enum action_kind {
    OPEN,      // creates the file and keeps it open for writing
    APPEND,    // appends 100 bytes to the file held open
    CLOSE,     // closes the file
    TOUCH,     // creates an empty file, not kept open
    MKDIR,     // creates the recording directory
    ADD_FILE,  // adds a 100-byte file to the recording directory's track
    INFO_JSON, // writes the recording directory's info.json
};

struct action {
    int64_t at_ms;
    action_kind kind;
};

TEST(recording_follower, stalls_after_60_s_without_a_change_and_only_then) {
    struct row {
        const char* name;
        std::vector<action> script;
        recording_follower::verdict end; // the first verdict other than FOLLOWING
        int64_t end_ms;                  // when it comes
    } rows[] = {
        {"a movie that never appears", {}, recording_follower::STALLED, 60000},
        {"a movie that appears late and is held open without growth",
         {{10000, OPEN}, {10000, APPEND}},
         recording_follower::STALLED,
         70000},
        {"a movie held open that grows every 50 s, then is closed",
         {{5000, OPEN}, {5000, APPEND}, {55000, APPEND}, {105000, APPEND}, {155000, APPEND}, {180000, CLOSE}},
         recording_follower::COMPLETE,
         180000},
        {"an empty movie nobody writes", {{0, TOUCH}}, recording_follower::STALLED, 60000},
        {"a segmented recording whose writer stops",
         {{0, MKDIR}, {1000, ADD_FILE}},
         recording_follower::STALLED,
         61000},
        {"a segmented recording that grows every 40 s, then is finished",
         {{0, MKDIR}, {40000, ADD_FILE}, {80000, ADD_FILE}, {120000, ADD_FILE}, {150000, INFO_JSON}},
         recording_follower::COMPLETE,
         150000},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        media_test::temp_dir dir;
        bool is_dir = false;
        for (const action& a : r.script)
            is_dir = is_dir || a.kind == MKDIR;
        std::string path = dir / (is_dir ? "rec" : "rec.mov");
        recording_follower f{path};
        int fd = -1, files = 0;
        size_t next = 0;
        recording_follower::verdict v = recording_follower::FOLLOWING;
        int64_t now = 0;
        for (; now <= 400000 && v == recording_follower::FOLLOWING; now += 500) {
            for (; next < r.script.size() && r.script[next].at_ms <= now; next++) {
                const std::vector<uint8_t> bytes(100, 7);
                switch (r.script[next].kind) {
                case OPEN:
                    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                    ASSERT_GE(fd, 0);
                    break;
                case APPEND:
                    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
                    break;
                case CLOSE:
                    close(fd);
                    fd = -1;
                    break;
                case TOUCH:
                    media_test::write_bytes(path, {});
                    break;
                case MKDIR:
                    std::filesystem::create_directories(path + "/track-0");
                    break;
                case ADD_FILE:
                    media_test::write_bytes(path + "/track-0/" + std::to_string(files++) + ".mov", bytes);
                    break;
                case INFO_JSON:
                    media_test::write_bytes(path + "/info.json", {'{', '}'});
                    break;
                }
            }
            v = f.look(now);
        }
        if (fd >= 0) close(fd);
        EXPECT_EQ(v, r.end);
        EXPECT_EQ(now - 500, r.end_ms);
    }
}

} // namespace
