// The media folder path, made once per process.
#include "library/mlib_dir.hpp"

#include "foundation/tdu_apl.hpp"
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_file.hpp"
#include "foundation/tdu_log.hpp"
#include "foundation/tdu_thread.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace {

constexpr const char* MEDIA_DIR_COMPONENT = "Tandrel";
constexpr const char* MEDIA_DIR_FALLBACK = "/tmp";

std::string _home() {
    const char* env = getenv("HOME");
    if (env && env[0] == '/') return env;
    const char* pw = tdu_home_dir();
    return pw ? pw : "";
}

// The value of one user-dirs line for key ("XDG_VIDEOS_DIR"), with $HOME
// expanded; "" when the line is not that key or its value is not a path
// that the user-dirs format allows (absolute, or below $HOME).
std::string _user_dirs_value(const std::string& line, const char* key, const std::string& home) {
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line.compare(i, strlen(key), key) != 0) return "";
    i += strlen(key);
    if (i >= line.size() || line[i] != '=') return "";
    ++i;
    if (i >= line.size() || line[i] != '"') return "";
    ++i;
    std::string value;
    bool closed = false;
    for (; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\\' && i + 1 < line.size()) {
            value += line[++i];
        } else if (c == '"') {
            closed = true;
            break;
        } else {
            value += c;
        }
    }
    if (!closed) return "";
    if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/')) {
        if (home.empty()) return "";
        return home + value.substr(5);
    }
    if (!value.empty() && value[0] == '/') return value;
    return "";
}

// One of the user's folders: the environment variable key when it holds an
// absolute path, else key in the user-dirs file, else $HOME/fallback.
std::string _user_dir(const char* key, const char* fallback) {
    const char* env = getenv(key);
    if (env && env[0] == '/') return env;
    std::string home = _home();
    std::string config;
    const char* config_home = getenv("XDG_CONFIG_HOME");
    if (config_home && config_home[0] == '/')
        config = config_home;
    else if (!home.empty())
        config = home + "/.config";
    if (!config.empty()) {
        std::ifstream in(config + "/user-dirs.dirs");
        std::string line, found;
        // The file is sourced by shells: the last assignment wins.
        while (std::getline(in, line)) {
            std::string v = _user_dirs_value(line, key, home);
            if (!v.empty()) found = v;
        }
        if (!found.empty()) return found;
    }
    if (home.empty()) return "";
    return home + "/" + fallback;
}

std::string _videos_dir() {
    return _user_dir("XDG_VIDEOS_DIR", "Videos");
}

// mkdir -p; errors are left for the folder test that follows. The errno of
// the step that failed, else 0.
int _make_dirs(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            std::string part = path.substr(0, i);
            if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return errno;
        }
    }
    return 0;
}

tdu_once _media_dir_once;
const char* _media_dir = nullptr;

} // namespace

char* _mlib_videos_dir() {
    return strdup(_videos_dir().c_str());
}

char* _mlib_documents_dir() {
    return strdup(_user_dir("XDG_DOCUMENTS_DIR", "Documents").c_str());
}

const char* mlib_media_dir() {
    tdu_once_run(_media_dir_once, [] {
        std::string videos = _videos_dir();
        std::string dir;
        int e = 0;
        if (!videos.empty()) {
            while (videos.size() > 1 && videos.back() == '/')
                videos.pop_back();
            dir = videos + "/" + MEDIA_DIR_COMPONENT;
            e = _make_dirs(dir);
        }
        if (dir.empty() || !tdu_is_dir(dir.c_str())) {
            TDU_ERR(TDU_ERR_FILE_NOT_FOUND, "cannot use the media folder '%s', using %s", dir.c_str(),
                    MEDIA_DIR_FALLBACK);
            // Recordings and fetched files then land in a folder that every
            // user shares: say so once.
            std::string why = dir.empty() ? "no home folder" : e ? strerror(e) : "not a folder";
            tdu_log("mlib", TDU_LOG_WARNING, "mlib: WARNING: cannot use the media folder %s (%s): using %s",
                    dir.empty() ? "-" : tdu_log_escape(dir.c_str()).c_str(), why.c_str(), MEDIA_DIR_FALLBACK);
            dir = MEDIA_DIR_FALLBACK;
        }
        char* copy = strdup(dir.c_str());
        if (!copy) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "out of memory");
        _media_dir = copy;
    });
    return _media_dir;
}

int32_t mlib_get_media_dir(char* buf, int32_t size) {
    if (size < 0 || (!buf && size > 0))
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "bad media folder buffer (%d bytes)", size);
    const char* dir = mlib_media_dir();
    size_t len = strlen(dir);
    if (size > 0) {
        size_t n = len < static_cast<size_t>(size) - 1 ? len : static_cast<size_t>(size) - 1;
        memcpy(buf, dir, n);
        buf[n] = 0;
    }
    return static_cast<int32_t>(len);
}
