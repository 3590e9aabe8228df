/*
 * Provides text helpers that give the same result whatever the process locale is, and an in-place
 * sort. Formatting runs inside a scope that switches the calling thread to one shared "C" locale,
 * created on first use; case folding is done by hand on A to Z. The bounded copy and append
 * functions return the length the full text would have had, so callers detect a cut by comparing
 * it with the buffer size.
 */
#include "foundation/tdu_str.hpp"

#include "foundation/tdu_thread.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

// Guards the creation of _c_locale, which is read only after the once call has returned.
tdu_once _c_locale_once;
locale_t _c_locale = static_cast<locale_t>(nullptr);

inline unsigned char _lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// Length of the ASCII case-insensitive match of word at the start of text,
// or 0 when text does not begin with word.
size_t _prefix_ci(const char* text, const char* word) {
    // Only text is folded, so word must be given in lower case. A text shorter than word fails at
    // its terminator, before anything beyond it is read.
    size_t i = 0;
    for (; word[i]; i++) {
        if (_lower(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(word[i])) return 0;
    }
    return i;
}

void _swap_bytes(char* a, char* b, size_t size) {
    // Items of any size go through this fixed buffer in pieces: 600 bytes take 256, 256 and 88.
    // The two items must not overlap, as memcpy requires.
    char tmp[256];
    while (size > 0) {
        size_t k = size < sizeof tmp ? size : sizeof tmp;
        memcpy(tmp, a, k);
        memcpy(a, b, k);
        memcpy(b, tmp, k);
        a += k;
        b += k;
        size -= k;
    }
}

} // namespace

locale_t tdu_c_locale() {
    tdu_once_run(_c_locale_once, [] {
        _c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
        if (!_c_locale) TDU_FATAL(tdu_err_from_errno(), "%s", "cannot create the C locale");
    });
    return _c_locale;
}

size_t tdu_str_catf(char* text, size_t max, const char* fmt, ...) {
    size_t off = 0;
    if (max > 0) {
        off = strnlen(text, max);
        // The buffer must already hold a terminator within max bytes; otherwise there is no place
        // to append.
        TDU_ASSERT(off < max);
    }
    va_list ap;
    va_start(ap, fmt);
    int ret;
    {
        tdu_c_locale_scope c_locale;
        // Appending "cdef" to "ab" in 5 bytes stores "abcd" and returns 2 + 4 = 6.
        ret = vsnprintf(max > 0 ? text + off : nullptr, max - off, fmt, ap);
    }
    va_end(ap);
    TDU_ASSERT(ret >= 0);
    return off + static_cast<size_t>(ret);
}

void tdu_str_trim(const char** begin, const char** end) {
    const char* b = *begin;
    const char* e = *end;
    while (b < e && static_cast<unsigned char>(*b) <= 0x20)
        b++;
    while (e > b && static_cast<unsigned char>(e[-1]) <= 0x20)
        e--;
    *begin = b;
    *end = e;
}

void tdu_str_trim(char** begin, char** end) {
    // A char** does not convert to const char**, so the other overload works on copies and the
    // results are applied as offsets.
    const char* b = *begin;
    const char* e = *end;
    tdu_str_trim(&b, &e);
    *begin += b - *begin;
    *end -= *end - e;
}

bool tdu_str_starts_with(const char* text, const char* prefix) {
    if (!text) text = "";
    if (!prefix) prefix = "";
    size_t n = strlen(prefix);
    // strncmp stops at the terminator of text, so a text shorter than the prefix is not read past
    // its end.
    return strncmp(text, prefix, n) == 0;
}

bool tdu_str_ends_with(const char* text, const char* suffix) {
    if (!text) text = "";
    if (!suffix) suffix = "";
    size_t n = strlen(text);
    size_t m = strlen(suffix);
    // The length test must come first, or text + n - m would lie before the text.
    return m <= n && memcmp(text + n - m, suffix, m) == 0;
}

int tdu_str_casecmp(const char* a, const char* b) {
    if (!a) return b ? -1 : 0;
    if (!b) return 1;
    for (size_t i = 0;; i++) {
        unsigned char ca = _lower(static_cast<unsigned char>(a[i]));
        unsigned char cb = _lower(static_cast<unsigned char>(b[i]));
        // Bytes from 0x80 up are negative here and sort before ASCII: 0xE9 against 'a' gives -23 -
        // 97 = -120.
        if (ca != cb) return static_cast<signed char>(ca) - static_cast<signed char>(cb);
        if (!ca) return 0;
    }
}

char* tdu_str_dup_lower(const char* text) {
    if (!text) return nullptr;
    int32_t n = tdu_str_len(text);
    char* r = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
    if (!r) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "malloc error");
    // Runs through index n to copy the terminator, which folding leaves as 0.
    for (int32_t i = 0; i <= n; i++)
        r[i] = static_cast<char>(_lower(static_cast<unsigned char>(text[i])));
    return r;
}

bool tdu_str_parse_bool(const char* text, const char** end) {
    if (!text) {
        if (end) *end = nullptr;
        return false;
    }
    // Order matters: "on" before "off", "no" before "off".
    static const struct {
        const char* word;
        bool value;
    } words[] = {{"true", true},   {"1", true},  {"yes", true}, {"on", true},
                 {"false", false}, {"0", false}, {"no", false}, {"off", false}};
    // The first word that matches wins, and what follows it is not checked: "none" matches "no"
    // and leaves *end at "ne".
    for (const auto& w : words) {
        size_t n = _prefix_ci(text, w.word);
        if (n > 0) {
            if (end) *end = text + n;
            return w.value;
        }
    }
    if (end) *end = text;
    return false;
}

size_t tdu_strlcpy(char* dst, const char* src, size_t size) {
    size_t n = strlen(src);
    if (size > 0) {
        // Leaves room for the terminator: "hello" with size 4 stores "hel" and returns 5.
        size_t k = n < size - 1 ? n : size - 1;
        memcpy(dst, src, k);
        dst[k] = 0;
    }
    return n;
}

size_t tdu_strlcat(char* dst, const char* src, size_t size) {
    size_t d = strnlen(dst, size);
    // No terminator within size bytes means there is no room to append, so dst stays unchanged.
    if (d == size) return size + strlen(src);
    return d + tdu_strlcpy(dst + d, src, size - d);
}

void tdu_qsort_r(void* base, size_t n, size_t size, void* ctx,
                 int (*compare)(void* ctx, const void* a, const void* b)) {
    // Heap sort: in place, no allocation, O(n log n) in the worst case, and
    // bounded by the heap's indices whatever the comparator answers.
    if (n < 2 || size == 0) return;
    char* b = static_cast<char*>(base);
    auto at = [&](size_t i) { return b + i * size; };
    // Moves the item at root down, swapping it with its larger child until neither child is
    // greater. This needs both subtrees to be heaps already.
    auto sift = [&](size_t root, size_t count) {
        for (;;) {
            size_t child = 2 * root + 1;
            if (child >= count) return;
            if (child + 1 < count && compare(ctx, at(child), at(child + 1)) < 0) child++;
            if (compare(ctx, at(root), at(child)) >= 0) return;
            _swap_bytes(at(root), at(child), size);
            root = child;
        }
    };
    // Items from n / 2 on have no children, so building starts at the last parent: for n = 5 that
    // is index 1, with children 3 and 4.
    for (size_t i = n / 2; i-- > 0;)
        sift(i, n);
    // The largest item is at index 0; it moves to its final place and the heap shrinks by one
    // before being repaired.
    for (size_t last = n - 1; last > 0; last--) {
        _swap_bytes(at(0), at(last), size);
        sift(0, last);
    }
}
