#include "source/rec/vx_rec_name.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_file.hpp"

#include <climits>
#include <sys/stat.h>

namespace {

// Room kept for "-<counter>".
constexpr size_t _COUNTER_ROOM = 6;
constexpr int32_t _COUNTER_MAX = 9999;

// The longest prefix of s of at most n bytes that does not end inside a
// UTF-8 sequence.
std::string _cut(const std::string& s, size_t n) {
    if (s.size() <= n) return s;
    size_t end = n;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80)
        end--;
    return s.substr(0, end);
}

bool _taken(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

} // namespace

std::string vx_rec_safe_name(const std::string& name) {
    std::string s = name;
    for (char& c : s)
        if (c == '/' || c == '\0') c = '_';
    if (!s.empty() && s[0] == '.') s[0] = '_';
    return s;
}

int32_t vx_rec_path_make(const std::string& dir, const std::string& name, const std::string& ext,
                         std::string* path) {
    if (name.empty()) return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "recording: no name");
    const std::string sep = tdu_path_separator();
    const size_t fixed = 1 + ext.size() + _COUNTER_ROOM; // ".ext" and the counter
    size_t room = NAME_MAX > fixed ? NAME_MAX - fixed : 0;
    size_t around = dir.size() + sep.size() + fixed;
    room = std::min(room, VX_REC_PATH_MAX > around ? VX_REC_PATH_MAX - around : 0);
    std::string base = _cut(vx_rec_safe_name(name), room);
    if (base.empty()) return TDU_ERR(TDU_ERR_OVERFLOW, "recording: no room for a name in '%s'", dir.c_str());
    std::string p = dir + sep + base + "." + ext;
    for (int32_t n = 2; _taken(p); n++) {
        if (n > _COUNTER_MAX)
            return TDU_ERR(TDU_ERR_FILE_EXISTS, "recording: every name like '%s' is taken", base.c_str());
        p = dir + sep + base + "-" + std::to_string(n) + "." + ext;
    }
    *path = std::move(p);
    return 0;
}
