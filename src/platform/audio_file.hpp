// audio_file: what the system reads of Core Audio Format files beyond their
// samples: the information chunk, the text pairs that describe a recording.
// The file is outside input: sizes are checked against the file before
// anything is read or allocated.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The pairs of the file's information chunk ("info": a 32-bit big-endian
// count, then each key and value zero-terminated), in file order: 1 and *out
// filled, 0 when the file has no such chunk, or an error ("bad format" for a
// file that is not CAF or whose chunks do not fit it; *out untouched then).
int32_t audio_file_read_info(const char* path, std::vector<std::pair<std::string, std::string>>* out);
