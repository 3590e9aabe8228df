/*
 * Splits and reads a run of bytes in place through a begin, an end and a moving cursor. The
 * splitters describe each element as a sub-range of the same text, so their outputs are valid only
 * while that text is, and each output has its own cursor at its begin, ready to be split or parsed
 * in turn. Number readers convert a terminated copy, since a range need not end in NUL, and then
 * move the cursor by what was consumed. Comparing, prefix testing, trimming and duplicating work
 * from begin; copying, printing, parsing and skipping work from the cursor.
 */
#include "foundation/tdu_sr.hpp"

#include "foundation/tdu_log.hpp"
#include "foundation/tdu_str.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Positions are stepped and compared as integers because C++ does not define pointer arithmetic
// further than one past an array, and end may already be that position.
uintptr_t _u(const char* p) {
    return reinterpret_cast<uintptr_t>(p);
}

// "One past end" is kept as an address only, never dereferenced.
void _finish(tdu_sr* sr) {
    sr->cursor = reinterpret_cast<const char*>(_u(sr->end) + 1);
}

// An empty range yields no element at all. A cursor equal to end is not exhausted: after "a," the
// comma leaves it there, and the next call yields the empty last element before _finish moves it
// on.
bool _exhausted(const tdu_sr* sr) {
    return sr->begin == sr->end || _u(sr->cursor) > _u(sr->end);
}

// Bytes left from the cursor; 0 once the cursor is past the end.
size_t _left(const tdu_sr* sr) {
    // The test comes first because a cursor past end would make the difference negative, and so a
    // huge size_t.
    return _u(sr->cursor) >= _u(sr->end) ? 0 : static_cast<size_t>(sr->end - sr->cursor);
}

void _set(tdu_sr* r, const char* b, const char* e) {
    r->begin = b;
    r->end = e;
    r->cursor = b;
}

// A byte is escaped when the byte before it is a backslash lying at or
// after lo. Only one backslash is looked at.
bool _escaped(const char* p, const char* lo) {
    return p > lo && p[-1] == '\\';
}

bool _space(char c) {
    return static_cast<unsigned char>(c) <= 0x20;
}

// Ends an element whose separator is at p (or that ran to the end).
void _advance(tdu_sr* sr, const char* p) {
    if (p == sr->end)
        _finish(sr);
    else
        sr->cursor = p + 1;
}

// Takes one pair in two scans, key then value. With nested set, "toto=23,ciao(far=2);far=13:2"
// gives toto with "23,ciao(far=2)", then far with "13:2"; without it, a ';' inside parentheses
// ends the value too.
bool _next_kv(tdu_sr* sr, tdu_sr* key, tdu_sr* value, bool nested) {
    if (_exhausted(sr)) return false;
    const char* start = sr->cursor;
    const char* end = sr->end;
    const char* p = start;
    // An '=' ends the key even after a backslash; only ';' can be escaped here.
    while (p < end && *p != '=' && !(*p == ';' && !_escaped(p, start)))
        p++;
    // Without '=' the value is an empty range at p, so its pointers still lie in the text.
    if (p == end || *p == ';') {
        _set(key, start, p);
        _set(value, p, p);
        _advance(sr, p);
        return true;
    }
    _set(key, start, p);
    const char* v = p + 1;
    const char* q = v;
    int depth = 0;
    for (; q < end; q++) {
        // Skipped before the depth is counted, so an escaped parenthesis neither opens nor closes
        // a list.
        if (_escaped(q, start)) continue;
        if (nested && *q == '(')
            depth++;
        else if (nested && *q == ')')
            depth--;
        else if (*q == ';' && depth == 0)
            break;
    }
    _set(value, v, q);
    _advance(sr, q);
    return true;
}

bool _number_byte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
           c == '-' || c == '.' || c == '_' || c == '(' || c == ')';
}

// Length of the longest run at p that a conversion could consume: leading
// white space, then letters, digits, signs, '.', '_' and parentheses (what
// hexadecimal, exponents, "inf" and "nan(...)" are made of). Copying only
// that much keeps each conversion proportional to its number, not to the
// rest of the range, and changes no result.
size_t _convertible(const char* p, const char* end) {
    const char* q = p;
    // _space also accepts NUL, so it is excluded here: the conversion would stop at it in the copy
    // anyway.
    while (q < end && *q && _space(*q))
        q++;
    while (q < end && _number_byte(*q))
        q++;
    return static_cast<size_t>(q - p);
}

// Runs a conversion over [cursor, end) copied into a terminated scratch
// buffer and moves the cursor over what it consumed. `fallback` when nothing
// is left.
template <typename T, typename F> T _convert(tdu_sr* sr, T fallback, F convert) {
    if (_left(sr) == 0) return fallback;
    size_t n = _convertible(sr->cursor, sr->end);
    char small[64];
    char* buf = small;
    // The local buffer holds 63 characters and the terminator; a run of 64 already goes to the
    // heap.
    if (n >= sizeof small) {
        buf = static_cast<char*>(malloc(n + 1));
        if (!buf) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "malloc error");
    }
    memcpy(buf, sr->cursor, n);
    buf[n] = 0;
    const char* e = buf;
    T v = convert(buf, &e);
    // The copy matches the range byte for byte, so the offset reached in it is the distance to
    // move. A conversion that consumed nothing leaves the cursor where it was.
    sr->cursor += e - buf;
    if (buf != small) free(buf);
    return v;
}

// A limit of 0 means no limit. _left is tested first because the cursor may stand at or past end,
// where it must not be read.
template <typename P> int32_t _skip(tdu_sr* sr, int32_t limit, P member) {
    if (limit < 0) return 0;
    int32_t count = 0;
    while (_left(sr) > 0 && (limit == 0 || count < limit) && member(*sr->cursor)) {
        sr->cursor++;
        count++;
    }
    return count;
}

} // namespace

// NULL gives a range of three null pointers, which the splitters treat as empty.
void tdu_sr_init(tdu_sr* sr, const char* text) {
    int32_t n = tdu_str_len(text);
    _set(sr, text, text ? text + n : text);
}

void tdu_sr_init_n(tdu_sr* sr, const char* bytes, size_t n) {
    _set(sr, bytes, bytes ? bytes + n : bytes);
}

// The end moves first, so an all-blank range collapses at its old begin. Resetting the cursor
// restarts any split in progress.
const char* tdu_sr_trim(tdu_sr* sr) {
    const char* b = sr->begin;
    const char* e = sr->end;
    while (e > b && _space(e[-1]))
        e--;
    while (b < e && _space(*b))
        b++;
    _set(sr, b, e);
    return b;
}

// A range that is a proper prefix of text sorts lower, a longer one higher, and NULL counts as "".
// Because bytes are signed, 0x80 sorts before 'A'.
int tdu_sr_cmp(const tdu_sr* sr, const char* text) {
    if (!text) text = "";
    const char* p = sr->begin;
    for (size_t i = 0;; i++, p++) {
        if (p == sr->end) return text[i] ? -1 : 0;
        if (!text[i]) return 1;
        auto a = static_cast<signed char>(*p);
        auto b = static_cast<signed char>(text[i]);
        if (a != b) return a < b ? -1 : 1;
    }
}

bool tdu_sr_starts_with(const tdu_sr* sr, const char* text) {
    if (!text) return true;
    size_t n = strlen(text);
    // The length test keeps memcmp inside the range; the n == 0 case lets an empty prefix match
    // even a null range.
    return n == 0 || (static_cast<size_t>(sr->end - sr->begin) >= n && memcmp(sr->begin, text, n) == 0);
}

char* tdu_sr_dup(const tdu_sr* sr) {
    // A null range gives an allocated empty string, not NULL.
    size_t n = sr->begin ? strnlen(sr->begin, static_cast<size_t>(sr->end - sr->begin)) : 0;
    auto* r = static_cast<char*>(malloc(n + 1));
    if (!r) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "malloc error");
    if (n) memcpy(r, sr->begin, n);
    r[n] = 0;
    return r;
}

// A result of size or more means the copy was cut: with 5 bytes left and size 4, three bytes and a
// terminator are stored and 5 is returned. A size of 0 or less only measures.
int32_t tdu_sr_copy(const tdu_sr* sr, char* dst, int32_t size) {
    size_t n = _left(sr);
    if (size > 0) {
        size_t k = n < static_cast<size_t>(size) - 1 ? n : static_cast<size_t>(size) - 1;
        if (k) memcpy(dst, sr->cursor, k);
        dst[k] = 0;
    }
    return static_cast<int32_t>(n);
}

void tdu_sr_print(const tdu_sr* sr) {
    size_t n = _left(sr);
    if (n)
        tdu_log("tdu_sr", TDU_LOG_INFO, "%s", tdu_log_escape(sr->cursor, static_cast<ptrdiff_t>(n)).c_str());
}

bool tdu_sr_next_kv(tdu_sr* sr, tdu_sr* key, tdu_sr* value) {
    return _next_kv(sr, key, value, false);
}

bool tdu_sr_next_nested_kv(tdu_sr* sr, tdu_sr* key, tdu_sr* value) {
    return _next_kv(sr, key, value, true);
}

// Takes one name(args) element. "bla(toto=23,ciao(far=2);far=13:2)," gives name "bla" and
// everything between the outer parentheses as args, because the commas and semicolons inside are
// not looked at.
bool tdu_sr_next_item(tdu_sr* sr, tdu_sr* name, tdu_sr* args) {
    if (_exhausted(sr)) return false;
    const char* start = sr->cursor;
    const char* end = sr->end;
    const char* p = start;
    while (p < end && !((*p == '(' || *p == ',') && !_escaped(p, start)))
        p++;
    // An item without parentheses gets empty args, for which the pair splitters return false at
    // once.
    if (p == end || *p == ',') {
        _set(name, start, p);
        _set(args, p, p);
        _advance(sr, p);
        return true;
    }
    _set(name, start, p);
    const char* a = p + 1;
    const char* q = a;
    int depth = 0;
    for (; q < end; q++) {
        if (_escaped(q, sr->begin)) continue;
        if (*q == '(') {
            depth++;
        } else if (*q == ')') {
            // At depth 0 this closes the list opened at p. If it never comes, args takes the rest
            // of the range.
            if (depth == 0) break;
            depth--;
        }
    }
    _set(args, a, q);
    if (q == end) {
        _finish(sr);
        return true;
    }
    // Whatever follows the closing parenthesis up to the next ',' is ignored.
    const char* r = q + 1;
    while (r < end && !(*r == ',' && !_escaped(r, sr->begin)))
        r++;
    _advance(sr, r);
    return true;
}

bool tdu_sr_next_word(tdu_sr* sr, tdu_sr* word) {
    if (_exhausted(sr)) return false;
    const char* start = sr->cursor;
    const char* p = start;
    while (p < sr->end && !_space(*p))
        p++;
    _set(word, start, p);
    // The blanks after a word are swallowed with it, so trailing blanks yield no empty word.
    // Leading blanks are not skipped: " a" yields an empty word first, then "a".
    while (p < sr->end && _space(*p))
        p++;
    if (p == sr->end)
        _finish(sr);
    else
        sr->cursor = p;
    return true;
}

// A backslash has no meaning here, unlike in items and pairs. "a,b," split at ',' gives "a", "b"
// and an empty token.
bool tdu_sr_next_token(tdu_sr* sr, char separator, tdu_sr* token) {
    if (_exhausted(sr)) return false;
    const char* start = sr->cursor;
    const char* p = start;
    while (p < sr->end && *p != separator)
        p++;
    _set(token, start, p);
    _advance(sr, p);
    return true;
}

bool tdu_sr_next_line(tdu_sr* sr, tdu_sr* line) {
    if (_exhausted(sr)) return false;
    const char* start = sr->cursor;
    const char* p = start;
    while (p < sr->end && *p != '\r' && *p != '\n')
        p++;
    _set(line, start, p);
    if (p == sr->end) {
        _finish(sr);
        return true;
    }
    const char* q = p + 1;
    // CR LF counts as one line end, while LF CR counts as two with an empty line between them.
    if (*p == '\r' && q < sr->end && *q == '\n') q++;
    // A final line end yields no empty line.
    if (q == sr->end)
        _finish(sr);
    else
        sr->cursor = q;
    return true;
}

// Leading white space is not skipped, unlike in the number readers: " true" gives false with the
// cursor unmoved.
bool tdu_sr_parse_bool(tdu_sr* sr) {
    return _convert(sr, false, [](const char* s, const char** e) { return tdu_str_parse_bool(s, e); });
}

float tdu_sr_parse_f32(tdu_sr* sr) {
    return _convert(sr, 0.0f, [](const char* s, const char** e) {
        char* ep;
        float v = strtof_l(s, &ep, tdu_c_locale());
        *e = ep;
        return v;
    });
}

double tdu_sr_parse_f64(tdu_sr* sr) {
    return _convert(sr, 0.0, [](const char* s, const char** e) {
        char* ep;
        double v = strtod_l(s, &ep, tdu_c_locale());
        *e = ep;
        return v;
    });
}

// The base is passed on to strtol_l, so 16 accepts an optional 0x and 0 picks the base from the
// prefix.
int32_t tdu_sr_parse_int(tdu_sr* sr, int base) {
    return _convert(sr, int32_t{0}, [base](const char* s, const char** e) {
        char* ep;
        long v = strtol_l(s, &ep, base, tdu_c_locale());
        *e = ep;
        return static_cast<int32_t>(v);
    });
}

int64_t tdu_sr_parse_i64(tdu_sr* sr, int base) {
    return _convert(sr, int64_t{0}, [base](const char* s, const char** e) {
        char* ep;
        long long v = strtoll_l(s, &ep, base, tdu_c_locale());
        *e = ep;
        return static_cast<int64_t>(v);
    });
}

// "13:2" gives 6.5 and "13" alone gives 13. The first call stops at ':' because that byte is never
// copied for conversion.
float tdu_sr_parse_ratio(tdu_sr* sr) {
    const char* before = sr->cursor;
    float a = tdu_sr_parse_f32(sr);
    if (sr->cursor == before) return 0.0f;
    if (_left(sr) == 0 || *sr->cursor != ':') return a;
    sr->cursor++;
    const char* b_start = sr->cursor;
    float b = tdu_sr_parse_f32(sr);
    if (sr->cursor == b_start) {
        // The first number and ':' were already consumed, so the cursor goes back to report
        // failure.
        sr->cursor = before;
        return 0.0f;
    }
    return a / b;
}

bool tdu_sr_parse_size(tdu_sr* sr, int32_t* w, int32_t* h) {
    const char* before = sr->cursor;
    // The scratch copy holds all of "1920x1080", but base 10 stops at 'x' and leaves the cursor on
    // it.
    int32_t a = tdu_sr_parse_int(sr, 10);
    if (sr->cursor != before && _left(sr) > 0 && *sr->cursor == 'x') {
        sr->cursor++;
        const char* b_start = sr->cursor;
        int32_t b = tdu_sr_parse_int(sr, 10);
        if (sr->cursor != b_start) {
            *w = a;
            *h = b;
            return true;
        }
    }
    sr->cursor = before;
    return false;
}

int32_t tdu_sr_skip_spaces(tdu_sr* sr, int32_t limit) {
    return _skip(sr, limit, _space);
}

int32_t tdu_sr_skip_char(tdu_sr* sr, char c, int32_t limit) {
    return _skip(sr, limit, [c](char x) { return x == c; });
}

int32_t tdu_sr_skip_chars(tdu_sr* sr, const char* set, int32_t limit) {
    // A NULL set has no members, and strchr must not receive it.
    if (!set) return 0;
    // strchr finds the set's own terminator for a NUL byte.
    return _skip(sr, limit, [set](char x) { return strchr(set, x) != nullptr; });
}

namespace {
// Shows what is left from the cursor, so the self test calls it before splitting or parsing the
// same range.
std::string _text_of(const tdu_sr* sr) {
    return tdu_log_escape(sr->cursor, static_cast<ptrdiff_t>(_left(sr)));
}
} // namespace

// The sample ends in ',', so an item with an empty name comes last. Only the outer far is
// evaluated, as 13:2 = 6.5; the far=2 inside ciao(...) stays part of the value of toto.
void tdu_sr_self_test() {
    tdu_sr text;
    tdu_sr name;
    tdu_sr args;
    tdu_sr_init(&text, "ciao,tot(fru=23),bla(toto=23,ciao(far=2);far=13:2),");
    while (tdu_sr_next_item(&text, &name, &args)) {
        tdu_log("tdu_sr", TDU_LOG_INFO, "eval=%s", _text_of(&name).c_str());
        tdu_log("tdu_sr", TDU_LOG_INFO, "  eprops=%s", _text_of(&args).c_str());
        tdu_sr key;
        tdu_sr value;
        while (tdu_sr_next_nested_kv(&args, &key, &value)) {
            tdu_log("tdu_sr", TDU_LOG_INFO, "    key=%s", _text_of(&key).c_str());
            tdu_log("tdu_sr", TDU_LOG_INFO, "    val=%s", _text_of(&value).c_str());
            if (tdu_sr_cmp(&key, "far") == 0) {
                float far = tdu_sr_parse_ratio(&value);
                // Reaching end shows that the whole value was a number or ratio, with nothing left
                // over.
                if (value.cursor == value.end) {
                    tdu_c_locale_scope c_locale;
                    tdu_log("tdu_sr", TDU_LOG_INFO, "      far=%g", static_cast<double>(far));
                }
            }
        }
    }
}
