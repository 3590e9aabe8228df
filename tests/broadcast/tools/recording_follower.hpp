// When a recording that is still being written is complete, judged from
// what is on disk: a segmented recording when its "info.json" is there and
// no track holds its "rec-lock", a movie file when its size has not changed
// for 2 s and no process holds it open for writing. A writer may leave its
// file alone for longer than that (a fragmented movie written in real time
// grows by one fragment per key-frame interval), so stillness alone does
// not tell. A recording that is not there, or that has not changed, for
// stall_ms (60 s unless set) without being complete is given up: its writer
// is gone or stuck. For the test programs that follow a growing recording.
#pragma once

#include "foundation/dispatch.hpp"
#include "foundation/tdu_clock.hpp"
#include "foundation/tdu_file.hpp"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

struct recording_follower {
    static constexpr int64_t STILL_MS = 2000;  // a movie file unchanged this long is complete
    static constexpr int64_t STALL_MS = 60000; // no file, or no change, this long: given up

    enum verdict { FOLLOWING, COMPLETE, STALLED };

    std::string path;
    int64_t stall_ms = STALL_MS;
    int64_t last_size = -2; // of the file, or of every file in the directory; -1 none
    int64_t last_change_ms = 0;

    static int32_t _lock_held(const char* name, void* ctx) {
        auto* self = static_cast<recording_follower*>(ctx);
        if (strncmp(name, "track-", 6) != 0) return 0;
        std::string lock = self->path + "/" + name + "/rec-lock";
        return tdu_lock_file_test(lock.c_str()) != 0 ? 1 : 0;
    }
    // True when a process that /proc lets us see has path open for writing.
    static bool _open_for_writing(const std::string& path) {
        struct stat want;
        if (stat(path.c_str(), &want) != 0) return false;
        DIR* procs = opendir("/proc");
        if (!procs) return false;
        bool found = false;
        while (dirent* p = readdir(procs)) {
            if (found || !isdigit(static_cast<unsigned char>(p->d_name[0]))) continue;
            std::string fds = std::string("/proc/") + p->d_name + "/fd";
            DIR* dir = opendir(fds.c_str());
            if (!dir) continue; // gone, or another user's
            while (dirent* f = readdir(dir)) {
                if (!isdigit(static_cast<unsigned char>(f->d_name[0]))) continue;
                struct stat st;
                if (stat((fds + "/" + f->d_name).c_str(), &st) != 0 || st.st_dev != want.st_dev ||
                    st.st_ino != want.st_ino)
                    continue;
                std::string info = std::string("/proc/") + p->d_name + "/fdinfo/" + f->d_name;
                FILE* in = fopen(info.c_str(), "r");
                if (!in) continue;
                char line[128];
                unsigned int flags = 0;
                while (fgets(line, sizeof line, in))
                    if (sscanf(line, "flags: %o", &flags) == 1) break;
                fclose(in);
                if ((flags & O_ACCMODE) != O_RDONLY) found = true;
            }
            closedir(dir);
        }
        closedir(procs);
        return found;
    }
    // The bytes of the file, or of every file under the directory (each file
    // counted as one byte more, so that a new empty file is a change too); -1
    // when nothing is there.
    static int64_t _size(const std::string& path) {
        if (!tdu_is_dir(path.c_str()))
            return tdu_file_exists(path.c_str()) ? tdu_get_file_size(path.c_str()) : -1;
        int64_t total = 0;
        std::error_code ec;
        for (std::filesystem::recursive_directory_iterator it(path, ec), end; !ec && it != end;
             it.increment(ec)) {
            std::error_code fe;
            if (!it->is_regular_file(fe)) continue;
            uintmax_t n = it->file_size(fe);
            total += int64_t(fe ? 0 : n) + 1;
        }
        return total;
    }
    // One look at now_ms (milliseconds on any steady clock; the first look
    // starts the count).
    verdict look(int64_t now_ms) {
        int64_t size = _size(path);
        if (size != last_size) {
            last_size = size;
            last_change_ms = now_ms;
        }
        bool still = now_ms - last_change_ms >= STILL_MS;
        if (tdu_is_dir(path.c_str())) {
            if (tdu_file_exists((path + "/info.json").c_str()) &&
                tdu_enum_files(path.c_str(), _lock_held, this) == 0)
                return COMPLETE;
        } else if (size > 0 && still && !_open_for_writing(path)) {
            return COMPLETE;
        }
        return now_ms - last_change_ms >= stall_ms ? STALLED : FOLLOWING;
    }
};

// Looks at f's recording on q every 250 ms of clock (NULL: the monotonic
// clock), the first look at once, until it is complete or given up; then
// the looks end and fn (the verdict) runs once, on q. The caller keeps f
// alive and cancels the timer returned when it is done with it.
inline c3_ref<dispatch_source> recording_follow(recording_follower* f, dispatch_queue* q, tdu_clock* clock,
                                                std::function<void(recording_follower::verdict)> fn) {
    c3_ref<dispatch_source> timer = dispatch_source_create_timer(q, clock);
    dispatch_source* t = timer.get();
    dispatch_source_set_event_handler(t, [f, t, clock, fn] {
        recording_follower::verdict v = f->look(tdu_clock_now(clock) / NSEC_PER_MSEC);
        if (v == recording_follower::FOLLOWING) return;
        dispatch_source_cancel(t);
        fn(v);
    });
    dispatch_source_set_timer(t, 0, 250 * NSEC_PER_MSEC, 0);
    dispatch_resume(t);
    return timer;
}
