// A recording that runs out of room: the process goes on, the recording
// stops with an error that reaches the caller, what was written in full stays
// readable, and the lock is released.
//
// The room runs out on a small tmpfs when this process may mount one (root);
// otherwise a file-size limit (RLIMIT_FSIZE, with SIGXFSZ ignored) set in the
// middle of the recording makes the next writes fail the same way
// (MIREVO_QTF_NO_TMPFS=1 chooses it even as root).
#include "media/qtf/qtf_input.hpp"
#include "media/qtf/qtf_writer.hpp"
#include "support/h264_stream.hpp"
#include "support/qtf_test_tools.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/resource.h>
#include <unistd.h>

using namespace qtf_test;

namespace {

// A folder with little room: a tmpfs of the given size when it can be
// mounted, else a plain folder.
struct small_volume {
    media_test::temp_dir base;
    std::string path = base / "vol";
    bool tmpfs = false;

    explicit small_volume(int kib) {
        std::filesystem::create_directory(path);
        // MIREVO_QTF_NO_TMPFS=1 takes the file-size limit even as root.
        if (geteuid() == 0 && !getenv("MIREVO_QTF_NO_TMPFS")) {
            tmpfs = media_test::run("mount -t tmpfs -o size=" + std::to_string(kib) + "k tmpfs " +
                                    shell_quote(path)) == 0;
        }
    }
    ~small_volume() {
        if (tmpfs) media_test::run("umount " + shell_quote(path));
    }
};

// RLIMIT_FSIZE for this process until destruction; writes beyond it fail
// with EFBIG instead of raising SIGXFSZ.
struct file_size_limit {
    rlimit old{};
    void (*old_handler)(int) = nullptr;
    bool set = false;
    void limit(off_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old);
        old_handler = signal(SIGXFSZ, SIG_IGN);
        rlimit r = old;
        r.rlim_cur = rlim_t(bytes);
        set = setrlimit(RLIMIT_FSIZE, &r) == 0;
    }
    ~file_size_limit() {
        if (!set) return;
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, old_handler);
    }
};

class qtf_disk_full : public testing::Test {
  protected:
    media_test::temp_dir dir;
    h264_stream stream;

    void SetUp() override {
        if (!have_stream_tools()) GTEST_SKIP() << "ffmpeg with libx264, or ffprobe, is missing";
        ASSERT_TRUE(make_test_stream(dir.path.string(), 320, 240, 150, 10, 0, &stream));
    }

    struct outcome {
        int failed_at = -1;   // frame whose push stopped the recording
        int32_t error = 0;    // qtf_writer_get_error after it
        int lock_after = -1;  // the lock right after the failure (mode 1)
        int32_t close_rv = 0; // qtf_writer_close
    };

    // Records until the room runs out. Without a tmpfs, the file-size limit
    // is set at frame limit_at to the open file's size plus slack bytes. The
    // recording must stop with an error that close gives again.
    outcome record(int32_t mode, const std::string& path, const small_volume& vol, int limit_at,
                   off_t slack) {
        bool tmpfs = vol.tmpfs;
        std::cout << (tmpfs ? "[ disk full: small tmpfs ]\n" : "[ disk full: file-size limit ]\n");
        outcome o;
        c3_ref<qtf_input_avc> v = qtf_input_avc_create();
        c3_ref<qtf_writer> w = make_writer(mode, {v.get()});
        EXPECT_EQ(qtf_writer_open(w.get(), path.c_str()), 0);
        file_size_limit limit;
        auto before = [&](size_t i) {
            if (!tmpfs && int(i) == limit_at) {
                auto* dest = static_cast<qtf_dest*>(w->_dests->items[0]);
                limit.limit(off_t(dest->file ? tdu_ftell(dest->file) : 0) + slack);
            }
        };
        auto after = [&](size_t i) {
            if (o.failed_at >= 0 || qtf_writer_get_error(w.get()) == 0) return;
            o.failed_at = int(i);
            o.error = qtf_writer_get_error(w.get());
            if (mode == QTF_WRITER_MODE_SEGMENTED) {
                o.lock_after = tdu_lock_file_test((path + "/track-0/rec-lock").c_str());
            }
        };
        feed_stream(qtf_input_avc_create_pushable(v.get()).get(), stream, 0, 0, before, after);
        o.close_rv = qtf_writer_close(w.get());
        EXPECT_GE(o.failed_at, 0) << "the room never ran out";
        EXPECT_LT(o.error, 0);
        EXPECT_EQ(o.close_rv, o.error);
        return o;
    }
};

void expect_decodes_cleanly(const std::string& path) {
    std::string out;
    EXPECT_EQ(media_test::run("ffmpeg -v error -i " + shell_quote(path) + " -f null -", &out), 0) << path;
    EXPECT_EQ(out, "") << path;
}

} // namespace

TEST_F(qtf_disk_full, segmented_recording_stops_and_stays_readable) {
    small_volume vol(56);
    std::string path = vol.path + "/rec.tdvideo";
    outcome o = record(QTF_WRITER_MODE_SEGMENTED, path, vol, 50, 3000);
    if (o.failed_at < 0) return;
    EXPECT_EQ(o.lock_after, 0) << "the lock is released when the recording stops";
    // Every listed segment is whole; nothing unlisted is left behind.
    std::string index = text_of(path + "/track-0/seg-index");
    ASSERT_FALSE(index.empty());
    EXPECT_EQ(index.back(), '\n');
    EXPECT_EQ(index.rfind("timescale=600;pts=0;d2p=0\n", 0), 0u);
    int listed = 0, frames = 0;
    for (size_t at = index.find("seg="); at != std::string::npos; at = index.find("seg=", at + 1)) {
        std::string seg = path + "/track-0/seg-" + std::to_string(listed) + ".mov";
        EXPECT_EQ(index.substr(at, index.find(';', at) - at), "seg=seg-" + std::to_string(listed) + ".mov");
        expect_decodes_cleanly(seg);
        std::string out;
        media_test::run(
            "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
            "-of csv=p=0 " +
                shell_quote(seg),
            &out);
        frames += atoi(out.c_str());
        listed++;
    }
    std::cout << "[ failed at frame " << o.failed_at << "; " << listed << " segments of " << frames
              << " frames kept ]\n";
    EXPECT_GE(listed, 1);
    EXPECT_FALSE(tdu_file_exists((path + "/track-0/seg-" + std::to_string(listed) + ".mov").c_str()));
    // The frames kept are the ones before the failure, whole groups of
    // pictures first, then what the last segment could keep.
    EXPECT_GE(frames, 20);
    EXPECT_LE(frames, o.failed_at);
}

TEST_F(qtf_disk_full, plain_movie_stops_with_an_error) {
    small_volume vol(40);
    std::string path = vol.path + "/movie.mov";
    outcome o = record(QTF_WRITER_MODE_PLAIN, path, vol, 60, 2000);
    if (o.failed_at < 0) return;
    // The movie keeps the samples written in full when its moov still fits;
    // otherwise it ends after them, without a moov.
    bytes movie = media_test::read_bytes(path);
    std::vector<std::string> types;
    for (const atom& a : atoms_in(movie, 0, movie.size()))
        types.push_back(a.type);
    std::cout << "[ failed at frame " << o.failed_at << "; "
              << (types.size() == 4 ? "movie finished" : "no moov") << " ]\n";
    if (types.size() == 4) {
        EXPECT_EQ(types, (std::vector<std::string>{"ftyp", "wide", "mdat", "moov"}));
        expect_decodes_cleanly(path);
    } else {
        EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 2),
                  (std::vector<std::string>{"ftyp", "wide"}));
    }
}
