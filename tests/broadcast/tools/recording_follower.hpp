// When a recording that is still being written is complete, judged from
// what is on disk: a segmented recording when its "info.json" is there and
// no track holds its "rec-lock", a movie file when its size has not changed
// for 2 s and no process holds it open for writing. A writer may leave its
// file alone for longer than that (a fragmented movie written in real time
// grows by one fragment per key-frame interval), so stillness alone does
// not tell. For the test programs that follow a growing recording.
#pragma once

#include "foundation/tdu_file.hpp"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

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
        return size > 0 && now_ms - last_change_ms >= STILL_MS && !_open_for_writing(path);
    }
};
