// A segmented recording as a folder on disk brings it: info.json,
// metadata.json, a track's seg-index and its segment movies, read by the
// reader (tracks, samples across segments, metadata), by the multiplexer of
// the uploader and by the media library. The input holds the files in that
// order, each ended by QTF_SEG_FUZZ_SEPARATOR; the movie takes the rest and
// stands for every segment of every track.
#include "library/mlib.hpp"
#include "qtf_fuzz_read.hpp"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#define QTF_SEG_FUZZ_SEPARATOR "\n--next-file--\n"

namespace {

std::string g_dir; // the recording folder

void put(const std::string& path, std::string_view bytes) {
    if (FILE* f = fopen(path.c_str(), "wb")) {
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
}

// The folder, once per process, in memory where the system offers it: both
// tracks share one folder, both segments one file.
bool prepare() {
    std::string top = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                      "/mirevo-qtf-seg-fuzz-" + std::to_string(getpid());
    g_dir = top + "/rec.tdvideo";
    std::string track = g_dir + "/track-0";
    std::error_code ec;
    std::filesystem::create_directories(track, ec);
    put(track + "/seg-0.mov", "");
    unlink((track + "/seg-1.mov").c_str());
    unlink((g_dir + "/track-1").c_str());
    return link((track + "/seg-0.mov").c_str(), (track + "/seg-1.mov").c_str()) == 0 &&
           symlink("track-0", (g_dir + "/track-1").c_str()) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = prepare();
    if (!ready) abort();
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string_view parts[4];
    constexpr std::string_view sep = QTF_SEG_FUZZ_SEPARATOR;
    for (int i = 0; i < 3; i++) {
        size_t at = in.find(sep);
        parts[i] = in.substr(0, at);
        in = at == std::string_view::npos ? std::string_view() : in.substr(at + sep.size());
    }
    parts[3] = in;
    put(g_dir + "/info.json", parts[0]);
    put(g_dir + "/metadata.json", parts[1]);
    put(g_dir + "/track-0/seg-index", parts[2]);
    put(g_dir + "/track-0/seg-0.mov", parts[3]);
    qtf_fuzz::read_tracks(g_dir, false);
    qtf_fuzz::read_tracks(g_dir, true);
    qtf_fuzz::multiplex(g_dir);
    mlib_media_free(mlib_media_load(g_dir.c_str()));
    return 0;
}
