/*
 * Turns a controller's name into a free path in the media folder. The byte budget comes first; the
 * name is then made safe and cut to it, because the media library may still append its counter
 * afterwards. Every failure returns before *path is touched, so the caller's string changes only
 * on success.
 */
#include "source/rec/vx_rec_name.hpp"

#include "foundation/tdu_err.hpp"
#include "library/mlib.hpp"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

// Room kept for the media library's counter: " (" INT_MAX ")".
constexpr size_t _COUNTER_ROOM = 13;
constexpr const char* _COUNTER_FORMAT = " (%d)";

// The longest prefix of s of at most n bytes that does not end inside a
// UTF-8 sequence.
std::string _cut(const std::string& s, size_t n) {
    if (s.size() <= n) return s;
    // s[end] is the first byte dropped; while it is a continuation byte, the cut would split a
    // character. With n = 2, the bytes 61 C3 A9 step back from A9 to C3 and leave just 61.
    size_t end = n;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80)
        end--;
    return s.substr(0, end);
}

} // namespace

std::string vx_rec_safe_name(const std::string& name) {
    std::string s = name;
    for (char& c : s)
        if (c == '/' || c == '\0') c = '_';
    if (!s.empty() && s[0] == '.') s[0] = '_';
    return s;
}

int32_t vx_rec_path_make(const std::string& name, const std::string& ext, std::string* path) {
    if (name.empty()) return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "recording: no name");
    const size_t dir = strlen(mlib_media_dir());
    const size_t fixed = 1 + ext.size() + _COUNTER_ROOM; // ".ext" and the counter
    size_t room = NAME_MAX > fixed ? NAME_MAX - fixed : 0;
    size_t around = dir + 1 + fixed;
    // The tighter of two limits wins. For "tdvideo" fixed is 1 + 7 + 13 = 21, so a NAME_MAX of 255
    // leaves 234 bytes; a 900-byte folder path leaves 1023 - 922 = 101, and 101 is used.
    room = std::min(room, VX_REC_PATH_MAX > around ? VX_REC_PATH_MAX - around : 0);
    std::string base = _cut(vx_rec_safe_name(name), room);
    if (base.empty())
        return TDU_ERR(TDU_ERR_OVERFLOW, "recording: no room for a name in '%s'", mlib_media_dir());
    char unique[VX_REC_PATH_MAX + 1];
    int32_t rv = mlib_make_unique_name(unique, sizeof unique, (base + "." + ext).c_str(), _COUNTER_FORMAT);
    if (rv < 0) return TDU_ERR_PASS(rv, "recording: no free name like '%s'", base.c_str());
    char full[VX_REC_PATH_MAX + 1];
    rv = mlib_get_media_path(full, sizeof full, unique);
    if (rv < 0) return TDU_ERR_PASS(rv, "recording: no path for '%s'", unique);
    if (rv >= static_cast<int32_t>(sizeof full))
        return TDU_ERR(TDU_ERR_OVERFLOW, "recording: the path of '%s' is too long", unique);
    *path = full;
    return 0;
}
