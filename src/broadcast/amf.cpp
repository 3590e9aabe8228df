/*
 * Parses and emits AMF0 through short-lived bounded readers and writers laid over the caller's
 * cursor, which moves only past a value that succeeded. On the reading side amf_rd_all loops over
 * amf_rd_val, which looks at the marker and hands objects to the recursive _rd_obj; visitor slots
 * fire while parsing goes on, before an object is known to be whole. The writing side measures
 * texts, checks the room, encodes, then advances. An object is written as amf_wr_obj_begin,
 * property calls, amf_wr_obj_end, and nothing here tracks that order.
 */
#include "broadcast/amf.hpp"

#include "foundation/tdu_br.hpp"
#include "foundation/tdu_bw.hpp"
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// The longest text whose length still fits the 16-bit length field.
constexpr size_t _max_text = 0xFFFF;

// A reader over [p, end).
tdu_br _reader(const uint8_t* p, const uint8_t* end) {
    // A start at or past the end gives a reader of zero bytes, so the subtraction can't wrap to a
    // huge size.
    tdu_br br;
    tdu_br_init(&br, p, p < end ? size_t(end - p) : 0);
    return br;
}

const uint8_t* _at(const tdu_br& br) {
    return br.data + br.pos;
}

void _cut_short() {
    TDU_LOG_LIMITED("amf", TDU_LOG_WARNING, "amf: value cut short by the end of the buffer");
}

// Reads the object or ECMA array whose marker is at p, not past end; on
// success *after is the byte after its end marker. depth counts the objects
// around it, this one included.
bool _rd_obj(const uint8_t* p, const uint8_t* end, void* ctx, const amf_prop_visitor* pv, int32_t depth,
             const uint8_t** after) {
    // Example: 03 00 01 61 05 00 00 09 is an object marker, the name "a" with a null value, then
    // the empty name with the end marker; *after becomes p + 8.
    tdu_br br = _reader(p, end);
    uint8_t marker = tdu_br_u8(&br);
    if (!tdu_br_ok(&br) || (marker != AMF_OBJECT && marker != AMF_ECMA_ARRAY)) return false;
    if (pv && pv->obj_begin) pv->obj_begin(ctx);
    if (marker == AMF_ECMA_ARRAY) tdu_br_skip(&br, 4);
    if (tdu_br_remaining(&br) < 2) {
        _cut_short();
        return false;
    }
    while (tdu_br_remaining(&br) >= 2) {
        // Taken before the length is read, so the visitor receives a string reference that starts
        // at the 2-byte length.
        const uint8_t* name = _at(br);
        uint16_t name_len = tdu_br_u16be(&br);
        tdu_br_skip(&br, name_len);
        uint8_t type = tdu_br_u8(&br);
        if (!tdu_br_ok(&br)) break;
        switch (type) {
        case AMF_NUMBER: {
            double v = tdu_br_f64be(&br);
            // This break leaves only the switch; the break below the switch then ends the loop, so
            // a truncated value reaches the cut-short log. Complete values use continue instead.
            if (!tdu_br_ok(&br)) break;
            if (pv && pv->num) pv->num(ctx, name, v);
            continue;
        }
        case AMF_BOOLEAN: {
            uint8_t v = tdu_br_u8(&br);
            if (!tdu_br_ok(&br)) break;
            if (pv && pv->boolean) pv->boolean(ctx, name, v != 0);
            continue;
        }
        case AMF_STRING: {
            const uint8_t* s = _at(br);
            tdu_br_skip(&br, tdu_br_u16be(&br));
            if (!tdu_br_ok(&br)) break;
            if (pv && pv->str) pv->str(ctx, name, s);
            continue;
        }
        case AMF_OBJECT:
        case AMF_ECMA_ARRAY: {
            // The outermost object has depth 1, so with a limit of 32 an object at depth 32 may
            // hold plain values but no further object. This bounds the recursion on hostile
            // nesting.
            if (depth >= AMF_MAX_DEPTH) {
                TDU_LOG_LIMITED("amf", TDU_LOG_WARNING, "amf: objects nested deeper than %d levels",
                                AMF_MAX_DEPTH);
                return false;
            }
            // A nested object reports nested_begin, obj_begin, its properties, obj_end,
            // nested_end: the recursion uses the same visitor table, so obj_begin and obj_end fire
            // at every level.
            if (pv && pv->nested_begin) pv->nested_begin(ctx, name);
            const uint8_t* nested_end = nullptr;
            // The type byte is already consumed, so step back one: the recursive call expects to
            // read the marker itself.
            if (!_rd_obj(_at(br) - 1, end, ctx, pv, depth + 1, &nested_end)) return false;
            // Both pointers lie in the same buffer, so their distance is this level's position
            // just after the nested end marker.
            br.pos = size_t(nested_end - br.data);
            if (pv && pv->nested_end) pv->nested_end(ctx);
            continue;
        }
        case AMF_NULL:
            if (pv && pv->null) pv->null(ctx, name);
            continue;
        case AMF_UNDEFINED:
            if (pv && pv->undef) pv->undef(ctx, name);
            continue;
        case AMF_OBJECT_END:
            // The end marker counts only after an empty name; with a longer name the object is
            // malformed.
            if (name_len != 0) {
                TDU_LOG_LIMITED("amf", TDU_LOG_WARNING, "amf: object end marker after a name of %u bytes",
                                unsigned(name_len));
                return false;
            }
            if (pv && pv->obj_end) pv->obj_end(ctx);
            *after = _at(br);
            return true;
        default:
            TDU_LOG_LIMITED("amf", TDU_LOG_WARNING, "unsupported amf obj entry type %d", int(type));
            return false;
        }
        break; // a value ran past the end
    }
    _cut_short();
    return false;
}

// Compares the pointers first, since a cursor past its end would turn negative and become a huge
// size.
bool _room(const amf_cursor* c, size_t need) {
    return c->cur <= c->end && size_t(c->end - c->cur) >= need;
}

tdu_bw _writer(amf_cursor* c) {
    tdu_bw bw;
    tdu_bw_init(&bw, c->cur, size_t(c->end - c->cur));
    return bw;
}

void _advance(amf_cursor* c, const tdu_bw& bw) {
    // Callers check the room before writing, so a failed writer here means that a need value is
    // too small for what was encoded.
    TDU_ASSERT(tdu_bw_ok(&bw));
    c->cur += bw.pos;
}

// The length of a text that may be written, or SIZE_MAX.
size_t _text_len(const char* text) {
    if (!text) return SIZE_MAX;
    // Scans at most 65,536 bytes: 65,535 is accepted, and one more is enough to know the text is
    // too long.
    size_t n = strnlen(text, _max_text + 1);
    return n > _max_text ? SIZE_MAX : n;
}

// A property's name, then the value that fn writes, when need bytes (the
// name's own bytes not counted) are free.
template <typename Fn> bool _wr_prop(amf_cursor* c, const char* name, size_t need, Fn&& fn) {
    size_t name_len = _text_len(name);
    // SIZE_MAX must be ruled out first, because adding need to it would wrap to a small number and
    // pass the room check.
    if (name_len == SIZE_MAX || !_room(c, name_len + need)) return false;
    tdu_bw bw = _writer(c);
    tdu_bw_u16be(&bw, uint32_t(name_len));
    tdu_bw_bytes(&bw, name, name_len);
    fn(&bw);
    _advance(c, bw);
    return true;
}

} // namespace

void amf_init(amf_cursor* cursor, void* buf, size_t len) {
    cursor->start = static_cast<uint8_t*>(buf);
    cursor->cur = cursor->start;
    // A NULL buffer gives an empty range whatever len says.
    cursor->end = buf ? cursor->start + len : cursor->start;
}

void amf_init(amf_cursor* cursor, const void* buf, size_t len) {
    // The cast selects the overload for writable buffers; without it this function would call
    // itself forever.
    amf_init(cursor, const_cast<void*>(buf), len);
}

// Does no bounds check: both bytes at p must be readable.
uint16_t amf_rd_u16(const uint8_t* p) {
    return tdu_br_u16be_at(p);
}

const char* amf_str_chars(const uint8_t* s) {
    return reinterpret_cast<const char*>(s + 2);
}

// The length comes from the prefix, so a zero byte inside the string is copied too and makes the
// result look shorter to strlen.
char* amf_str_dup(const uint8_t* s) {
    size_t n = amf_rd_u16(s);
    char* out = static_cast<char*>(malloc(n + 1));
    if (!out) return nullptr;
    memcpy(out, s + 2, n);
    out[n] = 0;
    return out;
}

// A NULL text compares as empty. Example: "ab" against "abc" matches in 2 bytes, then gives 2 - 3
// = -1.
int amf_str_cmp(const uint8_t* s, const char* text) {
    size_t n = amf_rd_u16(s);
    size_t m = text ? strlen(text) : 0;
    int r = memcmp(s + 2, text ? text : "", n < m ? n : m);
    if (r != 0) return r;
    // A text of 2 GiB or more differs from every string; the difference
    // stays in range.
    if (m > 0x7FFF0000u) return INT_MIN;
    return int(n) - int(m);
}

const uint8_t* amf_rd_str(amf_cursor* cursor) {
    tdu_br br = _reader(cursor->cur, cursor->end);
    if (tdu_br_u8(&br) != AMF_STRING) return nullptr;
    const uint8_t* s = _at(br);
    tdu_br_skip(&br, tdu_br_u16be(&br));
    if (!tdu_br_ok(&br)) return nullptr;
    cursor->cur += br.pos;
    return s;
}

bool amf_rd_num(amf_cursor* cursor, double* out) {
    tdu_br br = _reader(cursor->cur, cursor->end);
    // Checking for all 9 bytes up front means neither read can run short, and *out stays untouched
    // on failure.
    if (tdu_br_remaining(&br) < 9 || tdu_br_u8(&br) != AMF_NUMBER) return false;
    *out = tdu_br_f64be(&br);
    cursor->cur += br.pos;
    return true;
}

bool amf_rd_obj(amf_cursor* cursor, void* ctx, const amf_prop_visitor* visitor) {
    const uint8_t* after = nullptr;
    if (!_rd_obj(cursor->cur, cursor->end, ctx, visitor, 1, &after)) return false;
    cursor->cur = const_cast<uint8_t*>(after);
    return true;
}

bool amf_rd_val(amf_cursor* cursor, void* ctx, const amf_visitor* v) {
    if (cursor->cur >= cursor->end) return false;
    // This reader only peeks at the marker; the number, string and object readers start again from
    // the cursor and read it themselves.
    tdu_br br = _reader(cursor->cur, cursor->end);
    uint8_t marker = tdu_br_u8(&br);
    switch (marker) {
    case AMF_NUMBER: {
        double d = 0;
        if (!amf_rd_num(cursor, &d)) break;
        if (v && v->num) v->num(ctx, d);
        return true;
    }
    case AMF_BOOLEAN: {
        uint8_t b = tdu_br_u8(&br);
        if (!tdu_br_ok(&br)) break;
        cursor->cur += br.pos;
        if (v && v->boolean) v->boolean(ctx, b != 0);
        return true;
    }
    case AMF_STRING: {
        const uint8_t* s = amf_rd_str(cursor);
        if (!s) break;
        if (v && v->str) v->str(ctx, s);
        return true;
    }
    case AMF_OBJECT:
    case AMF_ECMA_ARRAY:
        // This slot fires before the object is parsed, and the property table's own obj_begin
        // follows it. If parsing fails, no matching obj_end comes.
        if (v && v->obj_begin) v->obj_begin(ctx);
        if (!amf_rd_obj(cursor, ctx, v ? &v->props : nullptr)) return false;
        if (v && v->obj_end) v->obj_end(ctx);
        return true;
    case AMF_NULL:
        cursor->cur++;
        if (v && v->null) v->null(ctx);
        return true;
    case AMF_UNDEFINED:
        cursor->cur++;
        if (v && v->undef) v->undef(ctx);
        return true;
    default:
        TDU_LOG_LIMITED("amf", TDU_LOG_WARNING, "unsupported amf type %d", int(marker));
        return false;
    }
    _cut_short();
    return false;
}

bool amf_rd_all(amf_cursor* cursor, void* ctx, const amf_visitor* visitor) {
    // On failure the cursor returns to where the whole run began, not to the bad value, though
    // visitors have already seen the values before it. An empty buffer succeeds.
    uint8_t* from = cursor->cur;
    while (cursor->cur < cursor->end) {
        if (!amf_rd_val(cursor, ctx, visitor)) {
            cursor->cur = from;
            return false;
        }
    }
    return cursor->cur == cursor->end;
}

bool amf_wr_num(amf_cursor* cursor, double d) {
    if (!_room(cursor, 9)) return false;
    tdu_bw bw = _writer(cursor);
    tdu_bw_u8(&bw, AMF_NUMBER);
    tdu_bw_f64be(&bw, d);
    _advance(cursor, bw);
    return true;
}

bool amf_wr_bool(amf_cursor* cursor, bool b) {
    if (!_room(cursor, 2)) return false;
    tdu_bw bw = _writer(cursor);
    tdu_bw_u8(&bw, AMF_BOOLEAN);
    tdu_bw_u8(&bw, b ? 1 : 0);
    _advance(cursor, bw);
    return true;
}

bool amf_wr_str(amf_cursor* cursor, const char* s) {
    size_t n = _text_len(s);
    // Marker and length take 3 bytes, so "hi" needs 5. No end marker is reserved, unlike for
    // properties.
    if (n == SIZE_MAX || !_room(cursor, n + 3)) return false;
    tdu_bw bw = _writer(cursor);
    tdu_bw_u8(&bw, AMF_STRING);
    tdu_bw_u16be(&bw, uint32_t(n));
    tdu_bw_bytes(&bw, s, n);
    _advance(cursor, bw);
    return true;
}

namespace {

// need may exceed the single byte written, which is how amf_wr_obj_begin keeps 3 bytes free for
// the end marker; it must be at least 1.
bool _wr_marker(amf_cursor* cursor, uint8_t marker, size_t need) {
    if (!_room(cursor, need)) return false;
    *cursor->cur++ = marker;
    return true;
}

} // namespace

bool amf_wr_null(amf_cursor* cursor) {
    return _wr_marker(cursor, AMF_NULL, 1);
}

bool amf_wr_undef(amf_cursor* cursor) {
    return _wr_marker(cursor, AMF_UNDEFINED, 1);
}

bool amf_wr_obj_begin(amf_cursor* cursor) {
    return _wr_marker(cursor, AMF_OBJECT, 4);
}

bool amf_wr_obj_end(amf_cursor* cursor) {
    if (!_room(cursor, 3)) return false;
    tdu_bw bw = _writer(cursor);
    // The zero is the empty name that has to precede the end marker.
    tdu_bw_u16be(&bw, 0);
    tdu_bw_u8(&bw, AMF_OBJECT_END);
    _advance(cursor, bw);
    return true;
}

bool amf_wr_prop_num(amf_cursor* cursor, const char* name, double d) {
    // 14 is 2 for the name length, 1 marker, 8 for the double and 3 kept for the end marker. With
    // the name "ab", 16 bytes must be free and 13 are written.
    return _wr_prop(cursor, name, 14, [d](tdu_bw* bw) {
        tdu_bw_u8(bw, AMF_NUMBER);
        tdu_bw_f64be(bw, d);
    });
}

bool amf_wr_prop_bool(amf_cursor* cursor, const char* name, bool b) {
    // 2 for the name length, 1 marker, 1 value byte, 3 reserved.
    return _wr_prop(cursor, name, 7, [b](tdu_bw* bw) {
        tdu_bw_u8(bw, AMF_BOOLEAN);
        tdu_bw_u8(bw, b ? 1 : 0);
    });
}

bool amf_wr_prop_str(amf_cursor* cursor, const char* name, const char* s) {
    size_t n = _text_len(s);
    if (n == SIZE_MAX) return false;
    // Besides the text, 8 covers the name length (2), marker (1), text length (2) and reserved end
    // marker (3).
    return _wr_prop(cursor, name, n + 8, [s, n](tdu_bw* bw) {
        tdu_bw_u8(bw, AMF_STRING);
        tdu_bw_u16be(bw, uint32_t(n));
        tdu_bw_bytes(bw, s, n);
    });
}

bool amf_wr_prop_null(amf_cursor* cursor, const char* name) {
    // 2 for the name length, 1 marker, 3 reserved; the value has no body.
    return _wr_prop(cursor, name, 6, [](tdu_bw* bw) { tdu_bw_u8(bw, AMF_NULL); });
}

bool amf_wr_prop_undef(amf_cursor* cursor, const char* name) {
    return _wr_prop(cursor, name, 6, [](tdu_bw* bw) { tdu_bw_u8(bw, AMF_UNDEFINED); });
}
