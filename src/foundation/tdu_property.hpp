// Property files: text files of lines "key=value".
//
// Names and values are trimmed of bytes <= 0x20 when read; lines without a
// name are dropped when a file is rewritten. Setting a key rewrites the file
// through path + ".tmp" and renames it over the original, so a failure
// leaves the original as it was; the set pair always ends the file, without
// a line end. None of these functions is fatal apart from a path that is too
// long to set; the results are returned without a report unless said so.
#pragma once

#include <cstdint>

// Copies the value of key into value (cut to size - 1, terminated).
// 0, -1028 (no file), -1031 (no such key) or -1029 (read trouble).
int32_t tdu_get_property(const char* path, const char* key, char* value, int32_t size);

// Sets key to value. 0, -1029 (read or write trouble), a reported rename
// error, or -1030 (reported) for a key that is empty, holds '=' or begins or
// ends with white space, or a key or value holding a line end: those could
// not be read back as the same pair.
int32_t tdu_set_property(const char* path, const char* key, const char* value);

// Searches path for key; when copy_path is given, writes every other named
// line to it, each followed by "\n". 0 (found), -1031 (not found), -1028
// (path does not exist) or -1029 (any other open, read or write trouble).
int32_t _tdu_property_find(const char* path, const char* copy_path, const char* key, char* value,
                           int32_t size);
