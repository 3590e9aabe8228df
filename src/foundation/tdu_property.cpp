/*
 * Looks up or replaces one key in a text file of key=value lines. Both jobs share a single scan,
 * _tdu_property_find: a lookup stops at the first match, while a set passes a second path and gets
 * a copy of the file without that key. tdu_set_property then appends the new pair to the copy and
 * moves it over the original.
 */
#include "foundation/tdu_property.hpp"

#include "foundation/tdu_file.hpp"
#include "foundation/tdu_str.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr size_t _PATH_MAX_LEN = 1020;

bool _has_line_end(const char* s) {
    return strpbrk(s, "\r\n") != nullptr;
}

} // namespace

int32_t _tdu_property_find(const char* path, const char* copy_path, const char* key, char* value,
                           int32_t size) {
    if (!path || !key) return TDU_ERR_ILLEGAL_ARGUMENT;
    FILE* in = fopen(path, "r");
    if (!in) {
        // Only a missing file counts as "no properties yet": a file that
        // exists but cannot be read must not be replaced by a rewrite.
        return errno == ENOENT ? TDU_ERR_FILE_NOT_FOUND : TDU_ERR_IO;
    }
    FILE* copy = nullptr;
    if (copy_path) {
        copy = fopen(copy_path, "w");
        if (!copy) {
            fclose(in);
            return TDU_ERR_IO;
        }
    }
    size_t key_len = strlen(key);
    const char* line = nullptr;
    int32_t rv = TDU_ERR_NO_ELEMENT;
    bool write_failed = false;
    int64_t n;
    // A negative length ends the loop at the end of the file as well as on an error; ferror below
    // tells the two apart.
    while ((n = tdu_read_line(in, &line, nullptr)) >= 0) {
        const char* eq = static_cast<const char*>(memchr(line, '=', static_cast<size_t>(n)));
        const char* name = line;
        const char* name_end = eq ? eq : line + n;
        tdu_str_trim(&name, &name_end);
        if (name == name_end) continue;
        if (static_cast<size_t>(name_end - name) == key_len && memcmp(name, key, key_len) == 0) {
            if (eq && value && size > 0) {
                const char* v = eq + 1;
                const char* v_end = line + n;
                tdu_str_trim(&v, &v_end);
                size_t k = static_cast<size_t>(v_end - v);
                // One byte is kept for the terminator: with size 4, "hello" is stored as "hel" and
                // the key still counts as found.
                if (k > static_cast<size_t>(size) - 1) k = static_cast<size_t>(size) - 1;
                memcpy(value, v, k);
                value[k] = 0;
            }
            rv = 0;
            // A lookup takes the first match. A copy reads on, so that duplicates of the key
            // further down are left out too.
            if (!copy) break;
            continue;
        }
        if (copy && (fwrite(line, 1, static_cast<size_t>(n), copy) != static_cast<size_t>(n) ||
                     fputc('\n', copy) == EOF)) {
            write_failed = true;
            break;
        }
    }
    bool read_failed = ferror(in) != 0;
    tdu_read_line_done(in);
    fclose(in);
    // Buffered writes may fail only when the file is closed.
    if (copy && fclose(copy) != 0) write_failed = true;
    if (read_failed || write_failed) return TDU_ERR_IO;
    return rv;
}

int32_t tdu_get_property(const char* path, const char* key, char* value, int32_t size) {
    return _tdu_property_find(path, nullptr, key, value, size);
}

int32_t tdu_set_property(const char* path, const char* key, const char* value) {
    if (!path || !key || !value) return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "missing property argument");
    if (strlen(path) > _PATH_MAX_LEN) TDU_FATAL(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "file path too long");
    const char* k = key;
    const char* k_end = key + strlen(key);
    tdu_str_trim(&k, &k_end);
    // Trimming must change nothing: " a" moves k, "a " leaves k_end on the blank instead of the
    // terminator, and an all-blank key gives k == k_end.
    if (k == k_end || k != key || *k_end || strchr(key, '=') || _has_line_end(key) || _has_line_end(value)) {
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "property key or value cannot be stored");
    }
    // Fits the longest path allowed: 1020 characters, 4 for ".tmp" and the terminator take 1025 of
    // the 1028 bytes.
    char tmp[_PATH_MAX_LEN + 8];
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    // Only a leftover is removed: a missing one is the normal case, not an error.
    if (tdu_file_exists(tmp)) tdu_remove_file(tmp);
    int32_t rv = _tdu_property_find(path, tmp, key, nullptr, 0);
    if (rv != 0 && rv != TDU_ERR_NO_ELEMENT && rv != TDU_ERR_FILE_NOT_FOUND) {
        unlink(tmp);
        return rv;
    }
    // Append mode keeps the copied lines, and creates the file when path did not exist, since the
    // scan then returns before it opens the copy.
    FILE* f = fopen(tmp, "a");
    if (!f) return TDU_ERR_IO;
    bool ok = fprintf(f, "%s=%s", key, value) >= 0;
    if (fclose(f) != 0) ok = false;
    if (!ok) {
        unlink(tmp);
        return TDU_ERR_IO;
    }
    rv = tdu_move_file(tmp, path);
    if (rv < 0) unlink(tmp);
    return rv < 0 ? rv : 0;
}
