// The files of the media folder as the media library loads them: the first
// byte picks the kind, the rest is the file. Link files, journals and
// bundle files (XML), CAF files (their information chunk), movies (their
// metadata items), XMP packets, which come wrapped in a minimal movie here
// so that the packet reader gets them as it does from a real one, and the
// user-dirs file that names the videos and documents folders. Images are
// left out: their XMP is read by the toolkit, not by us.
#include "library/mlib.hpp"
#include "library/mlib_dir.hpp"
#include "support/qtf_test_tools.hpp"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// A folder of this process, in memory where the system offers it; the
// user-dirs file is looked for in it.
std::string folder() {
    std::string dir = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                      "/mirevo-mlib-fuzz-" + std::to_string(getpid());
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    unsetenv("XDG_VIDEOS_DIR");
    unsetenv("XDG_DOCUMENTS_DIR");
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 20)) return 0;
    static const std::string dir = folder();
    static const char* const names[] = {"#L.tdlink", "#J.tdjrnl", "#A.tdart",      "#C.caf",
                                        "#M.mov",    "#X.mov",    "user-dirs.dirs"};
    const int kind = data[0] % 7;
    const std::string path = dir + "/" + names[kind];
    std::vector<uint8_t> bytes =
        kind == 5 ? qtf_test::xmp_movie(data + 1, size - 1) : std::vector<uint8_t>(data + 1, data + size);
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    if (kind == 6) {
        free(_mlib_videos_dir());
        free(_mlib_documents_dir());
    } else {
        mlib_media_free(mlib_media_load(path.c_str()));
    }
    unlink(path.c_str());
    return 0;
}
