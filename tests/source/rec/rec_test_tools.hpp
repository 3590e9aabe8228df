// The media folder of a test process: below a temporary folder (removed at
// exit) unless the environment already points elsewhere.
#pragma once

#include "library/mlib_dir.hpp"

#include <cstdlib>
#include <string>

namespace rec_test {

// The media folder, or "" when it was made outside the test folder (a test
// then skips rather than write into the user's folder).
inline std::string test_media_dir() {
    static const bool own = [] {
        if (getenv("XDG_VIDEOS_DIR")) return false;
        char tmpl[] = "/tmp/mirevo_rec.XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        setenv("XDG_VIDEOS_DIR", tmpl, 1);
        atexit([] { std::system(("rm -rf '" + std::string(getenv("XDG_VIDEOS_DIR")) + "'").c_str()); });
        return true;
    }();
    (void)own;
    std::string media = mlib_media_dir();
    const char* videos = getenv("XDG_VIDEOS_DIR");
    return videos && media == std::string(videos) + "/Tandrel" ? media : "";
}

} // namespace rec_test
