// When a recording that is still being written is complete, judged from
// what is on disk: a segmented recording when its "info.json" is there and
// no track holds its "rec-lock", a movie file when its size has not changed
// for 2 s. For the test programs that follow a growing recording.
#pragma once

#include "foundation/tdu_file.hpp"

#include <cstdint>
#include <cstring>
#include <string>

struct recording_follower {
    static constexpr int64_t STILL_MS = 2000; // a movie file unchanged this long is complete

    std::string path;
    int64_t last_size = -2;
    int64_t last_change_ms = 0;

    static int32_t _lock_held(const char* name, void* ctx) {
        auto* self = static_cast<recording_follower*>(ctx);
        if (strncmp(name, "track-", 6) != 0) return 0;
        std::string lock = self->path + "/" + name + "/rec-lock";
        return tdu_lock_file_test(lock.c_str()) != 0 ? 1 : 0;
    }
    bool complete(int64_t now_ms) {
        if (tdu_is_dir(path.c_str())) {
            if (!tdu_file_exists((path + "/info.json").c_str())) return false;
            return tdu_enum_files(path.c_str(), _lock_held, this) == 0;
        }
        int64_t size = tdu_file_exists(path.c_str()) ? tdu_get_file_size(path.c_str()) : -1;
        if (size != last_size) {
            last_size = size;
            last_change_ms = now_ms;
            return false;
        }
        return size > 0 && now_ms - last_change_ms >= STILL_MS;
    }
};
