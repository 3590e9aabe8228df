// The path of a new recording in the media folder, built from the name a
// controller gave. The name is outside input: it becomes one file-name
// component ("/" and NUL become "_", a leading "." becomes "_", so that it
// is neither hidden nor "." or ".."), cut on a UTF-8 character boundary so
// that the extension and the media library's counter still fit both the
// file-name limit and the 1023 bytes of a recording path. A name that is
// taken in the media folder gets the media library's next free form
// ("name (1).tdvideo", ...) instead of replacing the recording there.
//
// Any thread.
#pragma once

#include <cstdint>
#include <string>

// The longest path a recording may have, in bytes.
inline constexpr size_t VX_REC_PATH_MAX = 1023;

// The name as it goes into a file name, before the length cut.
std::string vx_rec_safe_name(const std::string& name);

// Fills *path with the media folder's free path for name.ext. 0,
// TDU_ERR_ILLEGAL_ARGUMENT for an empty name, or TDU_ERR_OVERFLOW when the
// media folder's path leaves no room for a name.
int32_t vx_rec_path_make(const std::string& name, const std::string& ext, std::string* path);
