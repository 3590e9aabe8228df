/*
 * Implements a growable byte buffer that is also a C string. Either buf is null with len and max
 * 0, or it holds max + 1 bytes with a zero at buf[len] and len at most max; the functions here
 * rely on that and restore it. Additions make room through _reserve, which calls tdu_sb_resize
 * when needed, and then write and move the terminator. Growth replaces the storage, so pointers
 * into the old text become invalid.
 */
#include "foundation/tdu_sb.hpp"

#include "foundation/tdu_file.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

constexpr int32_t _SCRATCH = 4096;

// Adds one byte for the terminator and rounds up in steps that grow with the size: 63 characters
// take 64 bytes, 64 take 128, 200 take 256 and 5000 take 8192.
int32_t _alloc_size(int32_t s) {
    int64_t need = static_cast<int64_t>(s) + 1;
    if (need <= 64) return 64;
    if (need <= 128) return 128;
    if (need <= 4096) return static_cast<int32_t>((need + 127) / 128 * 128);
    return static_cast<int32_t>((need + 4095) / 4096 * 4096);
}

bool _inside(const tdu_sb* sb, const void* p) {
    if (!sb->buf) return false;
    // Compared as integers, because p may belong to a different block than buf. The terminator's
    // place at buf + max counts as inside.
    auto a = reinterpret_cast<uintptr_t>(p);
    auto b = reinterpret_cast<uintptr_t>(sb->buf);
    return a >= b && a <= b + static_cast<uintptr_t>(sb->max);
}

// Makes room for need characters (grows only when they do not fit). When src
// points into the buffer's own storage, returns where it points afterwards.
const char* _reserve(tdu_sb* sb, int64_t need, const char* src) {
    if (need >= TDU_SB_SIZE_LIMIT) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "buffer size too big");
    if (sb->buf && need <= sb->max) return src;
    if (src && _inside(sb, src)) {
        // The offset is taken first, since the resize frees the block src points into.
        ptrdiff_t off = src - sb->buf;
        tdu_sb_resize(sb, static_cast<int32_t>(need));
        return sb->buf + off;
    }
    tdu_sb_resize(sb, static_cast<int32_t>(need));
    return src;
}

} // namespace

tdu_sb* tdu_sb_create() {
    auto* sb = static_cast<tdu_sb*>(calloc(1, sizeof(tdu_sb)));
    if (!sb) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "calloc error");
    return sb;
}

void tdu_sb_destroy(tdu_sb* sb) {
    if (!sb) return;
    free(sb->buf);
    free(sb);
}

// Size is a wish for capacity, rounded up by _alloc_size, and text is cut only when it does not
// fit the rounded block: with size 10, a text of 50 characters stays whole and one of 100 is cut
// to 63. Size 0 frees the storage.
void tdu_sb_resize(tdu_sb* sb, int32_t size) {
    if (size < 0 || size >= TDU_SB_SIZE_LIMIT) {
        char msg[64];
        snprintf(msg, sizeof msg, "tdu_sb_resize: size %d not allowed", size);
        TDU_FATAL(TDU_ERR_ILLEGAL_ARGUMENT, "%s", msg);
    }
    if (size == 0) {
        free(sb->buf);
        sb->buf = nullptr;
        sb->len = 0;
        sb->max = 0;
        return;
    }
    int32_t alloc = _alloc_size(size);
    auto* buf = static_cast<char*>(malloc(static_cast<size_t>(alloc)));
    if (!buf) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "malloc error");
    int32_t keep = sb->len < alloc - 1 ? sb->len : alloc - 1;
    if (sb->buf && keep > 0) memcpy(buf, sb->buf, static_cast<size_t>(keep));
    buf[keep] = 0;
    free(sb->buf);
    sb->buf = buf;
    sb->len = keep;
    sb->max = alloc - 1;
}

// Reallocates even when the size class stays the same; an empty buffer gives up its storage.
void tdu_sb_compact(tdu_sb* sb) {
    tdu_sb_resize(sb, sb->len);
}

void tdu_sb_append_r(tdu_sb* sb, const void* bytes, int32_t n) {
    if (!bytes || n <= 0) return;
    const char* src = _reserve(sb, static_cast<int64_t>(sb->len) + n, static_cast<const char*>(bytes));
    // The bytes may come from this same buffer: _reserve has moved src along with the storage, and
    // memmove allows an overlap.
    memmove(sb->buf + sb->len, src, static_cast<size_t>(n));
    sb->len += n;
    sb->buf[sb->len] = 0;
    TDU_ASSERT(sb->len <= sb->max);
}

void tdu_sb_append(tdu_sb* sb, const char* text) {
    tdu_sb_append_r(sb, text, tdu_str_len(text));
}

void tdu_sb_append_n(tdu_sb* sb, const char* text, int32_t n) {
    if (!text || n <= 0) return;
    // strnlen: text need not be terminated within n bytes.
    tdu_sb_append_r(sb, text, static_cast<int32_t>(strnlen(text, static_cast<size_t>(n))));
}

void tdu_sb_append_f(tdu_sb* sb, const char* fmt, ...) {
    tdu_c_locale_scope c_locale;
    char scratch[_SCRATCH];
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    // The first vsnprintf uses up ap, so a second pass needs its own copy.
    va_copy(again, ap);
    int ret = vsnprintf(scratch, sizeof scratch, fmt, ap);
    va_end(ap);
    TDU_ASSERT(ret >= 0);
    // Up to 4094 characters go straight from the stack; 4095 already take the second pass, with
    // 8192 bytes. As the text is complete before the buffer grows, arguments may point into the
    // buffer.
    if (ret <= _SCRATCH - 2) {
        va_end(again);
        tdu_sb_append_r(sb, scratch, ret);
        return;
    }
    // The smallest scratch of 4096 + k * 4096 bytes that holds the text.
    int64_t size = (static_cast<int64_t>(ret) + 2 + _SCRATCH - 1) / _SCRATCH * _SCRATCH;
    auto* big = static_cast<char*>(malloc(static_cast<size_t>(size)));
    if (!big) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "malloc error");
    int ret2 = vsnprintf(big, static_cast<size_t>(size), fmt, again);
    va_end(again);
    TDU_ASSERT(ret2 >= 0);
    tdu_sb_append_r(sb, big, ret2);
    free(big);
}

int32_t tdu_sb_append_content_of_file(tdu_sb* sb, const char* path) {
    char msg[1200];
    int64_t size = tdu_get_file_size(path);
    if (size < 0) {
        snprintf(msg, sizeof msg, "cannot load %s", path);
        return TDU_ERR_PASS(static_cast<int32_t>(size), "%s", msg);
    }
    if (size == 0) return 0;
    // The limit is the largest size a buffer may reach, so a file that just
    // fills it is refused here rather than ending in the resize's fatal path.
    if (static_cast<int64_t>(sb->len) + size >= TDU_SB_SIZE_LIMIT) {
        snprintf(msg, sizeof msg, "file %s too big", path);
        return TDU_ERR(TDU_ERR_SYSTEM, "%s", msg);
    }
    FILE* f = fopen(path, "rb");
    if (!f) {
        int32_t e = tdu_err_from_errno();
        snprintf(msg, sizeof msg, "cannot open %s", path);
        return TDU_ERR(e, "%s", msg);
    }
    int32_t n = static_cast<int32_t>(size);
    // The file is read straight behind the text, while len moves only after a full read. A failure
    // thus keeps the old text and has to put back the terminator that the read overwrote.
    _reserve(sb, static_cast<int64_t>(sb->len) + n, nullptr);
    size_t got = 0;
    while (got < static_cast<size_t>(n)) {
        size_t k = fread(sb->buf + sb->len + got, 1, static_cast<size_t>(n) - got, f);
        if (k == 0) break;
        got += k;
    }
    if (got != static_cast<size_t>(n)) {
        // A short read without a stream error means the file shrank meanwhile.
        int32_t e = ferror(f) ? tdu_err_from_errno() : TDU_ERR_IO;
        fclose(f);
        sb->buf[sb->len] = 0;
        snprintf(msg, sizeof msg, "file %s read error", path);
        return TDU_ERR(e, "%s", msg);
    }
    fclose(f);
    sb->len += n;
    sb->buf[sb->len] = 0;
    return 0;
}

void tdu_sb_clear(tdu_sb* sb) {
    sb->len = 0;
    if (sb->buf) {
        TDU_ASSERT(sb->max > 0);
        sb->buf[0] = 0;
    }
}

int32_t tdu_sb_remove(tdu_sb* sb, int32_t from, int32_t to) {
    if (from < 0 || to < from || to > sb->len) return TDU_ERR_ILLEGAL_ARGUMENT;
    if (from == to) return 0;
    // Removes from up to, but not including, to. The extra byte carries the terminator along:
    // removing 1 to 3 from "abcdef" moves 4 bytes and leaves "adef".
    memmove(sb->buf + from, sb->buf + to, static_cast<size_t>(sb->len - to) + 1);
    sb->len -= to - from;
    return 0;
}

int32_t tdu_sb_insert_r(tdu_sb* sb, int32_t pos, const void* bytes, int32_t n) {
    if (pos < 0 || !bytes || pos > sb->len || n < 0) return TDU_ERR_ILLEGAL_ARGUMENT;
    if (static_cast<int64_t>(sb->len) + n >= TDU_SB_SIZE_LIMIT) {
        TDU_FATAL(TDU_ERR_SYSTEM, "%s", "buffer size too big");
    }
    // Must come before the move below, which would otherwise use a null buf when nothing is stored
    // yet.
    if (n == 0) return 0;
    const char* src = static_cast<const char*>(bytes);
    char* copy = nullptr;
    if (_inside(sb, src)) {
        // The move below would shift the bytes being inserted.
        copy = static_cast<char*>(malloc(static_cast<size_t>(n)));
        if (!copy) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "malloc error");
        memcpy(copy, src, static_cast<size_t>(n));
        src = copy;
    }
    _reserve(sb, static_cast<int64_t>(sb->len) + n, nullptr);
    // Opens a gap of n bytes at pos and shifts the tail with its terminator; a pos equal to len
    // appends.
    memmove(sb->buf + pos + n, sb->buf + pos, static_cast<size_t>(sb->len - pos) + 1);
    memcpy(sb->buf + pos, src, static_cast<size_t>(n));
    sb->len += n;
    free(copy);
    return 0;
}

int32_t tdu_sb_insert(tdu_sb* sb, int32_t pos, const char* text) {
    return tdu_sb_insert_r(sb, pos, text, tdu_str_len(text));
}

int32_t tdu_sb_find(const tdu_sb* sb, int32_t from, const char* needle) {
    if (!needle || from < 0 || from > sb->len) return TDU_ERR_ILLEGAL_ARGUMENT;
    int32_t n = tdu_str_len(needle);
    // Together with the next test this returns before buf is used, which is null in a buffer
    // without storage.
    if (n > sb->len) return -1;
    if (n == 0) return 0;
    std::string_view text(sb->buf, static_cast<size_t>(sb->len));
    size_t i = text.find(std::string_view(needle, static_cast<size_t>(n)), static_cast<size_t>(from));
    // The index counts from the start of the buffer, not from the position the search began at.
    return i == std::string_view::npos ? -1 : static_cast<int32_t>(i);
}

const char* tdu_sb_cstr(const tdu_sb* sb) {
    return sb->buf ? sb->buf : "";
}
int32_t tdu_sb_len(const tdu_sb* sb) {
    return sb->len;
}
int64_t tdu_sb_size(const tdu_sb* sb) {
    return sb->len;
}
int32_t tdu_sb_strlen(const tdu_sb* sb) {
    return tdu_str_len(sb->buf);
}

// Hands the storage to the caller, who must release it with free. The result is null when there is
// no storage, and sb can be used again as an empty buffer.
char* tdu_sb_detach(tdu_sb* sb) {
    char* buf = sb->buf;
    sb->buf = nullptr;
    sb->len = 0;
    sb->max = 0;
    return buf;
}
