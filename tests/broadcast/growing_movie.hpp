// A fragmented movie (ftyp, a moov without samples, then a moof and its mdat
// per key frame) made by ffmpeg, and written to another path in steps by a
// thread of the test as a writer that records in real time does: the file
// appears late, its header comes first, then one fragment at a time, each
// after a pause longer than a follower's 2 s of stillness; the file stays
// open for writing until the last byte is in.
#pragma once

#include "support/media_test_tools.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace growing_test {

using bytes = std::vector<uint8_t>;

struct growing_movie {
    std::string source; // the finished movie
    bytes content;
    std::vector<size_t> step_ends; // where each step ends: the header, then each fragment
    std::thread writer;
    std::atomic<bool> written{false};
    struct timespec written_mtime = {};

    ~growing_movie() {
        if (writer.joinable()) writer.join();
    }
    // seconds of 160x120 video at 25 frames per second with a key frame every
    // 2 s, and AAC; false when ffmpeg failed.
    bool make(const std::string& dir, int seconds) {
        source = dir + "/fragmented.mov";
        std::string out;
        if (media_test::run("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
                            "sine=f=440:r=44100 -t " +
                                std::to_string(seconds) +
                                " -c:v libx264 -preset veryfast -g 50 -sc_threshold 0 -bf 0 -c:a aac "
                                "-movflags frag_keyframe+empty_moov -f mov " +
                                shell_quote(source),
                            &out) != 0) {
            ADD_FAILURE() << "ffmpeg: " << out;
            return false;
        }
        content = media_test::read_bytes(source);
        // Top-level atoms: the header ends at the first moof, each fragment at
        // the next one (the last step takes whatever follows).
        for (size_t at = 0; at + 8 <= content.size();) {
            uint64_t size = uint64_t(content[at]) << 24 | uint64_t(content[at + 1]) << 16 |
                            uint64_t(content[at + 2]) << 8 | content[at + 3];
            if (size < 8) return false;
            if (std::string(content.begin() + long(at + 4), content.begin() + long(at + 8)) == "moof" &&
                at > 0)
                step_ends.push_back(at);
            at += size_t(size);
        }
        step_ends.push_back(content.size());
        return step_ends.size() >= 3;
    }
    // The header alone: a movie whose tracks hold no sample.
    bytes header() const { return bytes(content.begin(), content.begin() + long(step_ends[0])); }
    // Writes the movie to path in steps, pause_ms before the file appears and
    // between the steps.
    void start(const std::string& path, int pause_ms) {
        writer = std::thread([this, path, pause_ms] {
            auto pause = [&] { std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms)); };
            pause();
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            size_t from = 0;
            for (size_t i = 0; i < step_ends.size(); i++) {
                if (i > 0) pause();
                ASSERT_EQ(write(fd, content.data() + from, step_ends[i] - from),
                          ssize_t(step_ends[i] - from));
                from = step_ends[i];
            }
            close(fd);
            struct stat st;
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            written_mtime = st.st_mtim;
            written.store(true);
        });
    }
    void join() {
        if (writer.joinable()) writer.join();
    }
    // The file at path is the movie as written, untouched since.
    void expect_untouched(const std::string& path) {
        ASSERT_TRUE(written.load());
        EXPECT_TRUE(media_test::read_bytes(path) == content) << "the recording was modified";
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, written_mtime.tv_sec);
        EXPECT_EQ(st.st_mtim.tv_nsec, written_mtime.tv_nsec);
    }
};

} // namespace growing_test
