/*
 * Reads pieces of style texts in place and rebuilds a text with one property set. The readers
 * share one protocol: the caller's range has a cursor that marks where to go on, results are
 * sub-ranges of the same text or plain values, and success moves the cursor past what was taken.
 * The list readers leave the cursor one beyond the end after their last element, so a cursor
 * exactly at the end still stands for one empty element. Colours are tried as '#', then as a
 * function, then as a name. tdu_css_set_prop runs the declaration reader over the whole text
 * before it allocates and copies.
 */
#include "foundation/tdu_css.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_str.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

namespace {

// The finished cursor may lie outside the text's array, where C++ defines neither pointer
// arithmetic nor ordering, so it is formed and tested as an integer.
uintptr_t _u(const char* p) {
    return reinterpret_cast<uintptr_t>(p);
}

bool _space(char c) {
    // The cast keeps UTF-8 bytes from 0x80 up out of this: as a signed char they would be negative
    // and count as space. A NUL does count as space.
    return static_cast<unsigned char>(c) <= 0x20;
}

// One past the end marks a range whose last element has been taken.
void _finish(tdu_sr* sr) {
    sr->cursor = reinterpret_cast<const char*>(_u(sr->end) + 1);
}

bool _past_end(const tdu_sr* sr) {
    return _u(sr->cursor) > _u(sr->end);
}

void _set(tdu_sr* r, const char* b, const char* e) {
    r->begin = b;
    r->end = e;
    r->cursor = b;
}

// Moves past the separator at p, or beyond the end when p is the end.
void _advance(tdu_sr* sr, const char* p) {
    // No separator follows when p is the end, so the range is finished. After a separator that is
    // the last byte the cursor equals end instead, and one empty element is still to come.
    if (p >= sr->end)
        _finish(sr);
    else
        sr->cursor = p + 1;
}

// Names must be in lower case and fit the 32-byte word buffer of _parse_named_color, or they can
// never match.
struct _named_color {
    const char* name;
    uint32_t rgba;
};

// The named colours of the CSS colour standard (cyan and magenta are not
// recognised; aqua and fuchsia are).
const _named_color _colors[] = {
    {"black", 0x000000FFu},
    {"silver", 0xC0C0C0FFu},
    {"gray", 0x808080FFu},
    {"white", 0xFFFFFFFFu},
    {"maroon", 0x800000FFu},
    {"red", 0xFF0000FFu},
    {"purple", 0x800080FFu},
    {"fuchsia", 0xFF00FFFFu},
    {"green", 0x008000FFu},
    {"lime", 0x00FF00FFu},
    {"olive", 0x808000FFu},
    {"yellow", 0xFFFF00FFu},
    {"navy", 0x000080FFu},
    {"blue", 0x0000FFFFu},
    {"teal", 0x008080FFu},
    {"aqua", 0x00FFFFFFu},
    {"orange", 0xFFA500FFu},
    {"aliceblue", 0xF0F8FFFFu},
    {"antiquewhite", 0xFAEBD7FFu},
    {"aquamarine", 0x7FFFD4FFu},
    {"azure", 0xF0FFFFFFu},
    {"beige", 0xF5F5DCFFu},
    {"bisque", 0xFFE4C4FFu},
    {"blanchedalmond", 0xFFEBCDFFu},
    {"blueviolet", 0x8A2BE2FFu},
    {"brown", 0xA52A2AFFu},
    {"burlywood", 0xDEB887FFu},
    {"cadetblue", 0x5F9EA0FFu},
    {"chartreuse", 0x7FFF00FFu},
    {"chocolate", 0xD2691EFFu},
    {"coral", 0xFF7F50FFu},
    {"cornflowerblue", 0x6495EDFFu},
    {"cornsilk", 0xFFF8DCFFu},
    {"crimson", 0xDC143CFFu},
    {"darkblue", 0x00008BFFu},
    {"darkcyan", 0x008B8BFFu},
    {"darkgoldenrod", 0xB8860BFFu},
    {"darkgray", 0xA9A9A9FFu},
    {"darkgreen", 0x006400FFu},
    {"darkgrey", 0xA9A9A9FFu},
    {"darkkhaki", 0xBDB76BFFu},
    {"darkmagenta", 0x8B008BFFu},
    {"darkolivegreen", 0x556B2FFFu},
    {"darkorange", 0xFF8C00FFu},
    {"darkorchid", 0x9932CCFFu},
    {"darkred", 0x8B0000FFu},
    {"darksalmon", 0xE9967AFFu},
    {"darkseagreen", 0x8FBC8FFFu},
    {"darkslateblue", 0x483D8BFFu},
    {"darkslategray", 0x2F4F4FFFu},
    {"darkslategrey", 0x2F4F4FFFu},
    {"darkturquoise", 0x00CED1FFu},
    {"darkviolet", 0x9400D3FFu},
    {"deeppink", 0xFF1493FFu},
    {"deepskyblue", 0x00BFFFFFu},
    {"dimgray", 0x696969FFu},
    {"dimgrey", 0x696969FFu},
    {"dodgerblue", 0x1E90FFFFu},
    {"firebrick", 0xB22222FFu},
    {"floralwhite", 0xFFFAF0FFu},
    {"forestgreen", 0x228B22FFu},
    {"gainsboro", 0xDCDCDCFFu},
    {"ghostwhite", 0xF8F8FFFFu},
    {"gold", 0xFFD700FFu},
    {"goldenrod", 0xDAA520FFu},
    {"greenyellow", 0xADFF2FFFu},
    {"grey", 0x808080FFu},
    {"honeydew", 0xF0FFF0FFu},
    {"hotpink", 0xFF69B4FFu},
    {"indianred", 0xCD5C5CFFu},
    {"indigo", 0x4B0082FFu},
    {"ivory", 0xFFFFF0FFu},
    {"khaki", 0xF0E68CFFu},
    {"lavender", 0xE6E6FAFFu},
    {"lavenderblush", 0xFFF0F5FFu},
    {"lawngreen", 0x7CFC00FFu},
    {"lemonchiffon", 0xFFFACDFFu},
    {"lightblue", 0xADD8E6FFu},
    {"lightcoral", 0xF08080FFu},
    {"lightcyan", 0xE0FFFFFFu},
    {"lightgoldenrodyellow", 0xFAFAD2FFu},
    {"lightgray", 0xD3D3D3FFu},
    {"lightgreen", 0x90EE90FFu},
    {"lightgrey", 0xD3D3D3FFu},
    {"lightpink", 0xFFB6C1FFu},
    {"lightsalmon", 0xFFA07AFFu},
    {"lightseagreen", 0x20B2AAFFu},
    {"lightskyblue", 0x87CEFAFFu},
    {"lightslategray", 0x778899FFu},
    {"lightslategrey", 0x778899FFu},
    {"lightsteelblue", 0xB0C4DEFFu},
    {"lightyellow", 0xFFFFE0FFu},
    {"limegreen", 0x32CD32FFu},
    {"linen", 0xFAF0E6FFu},
    {"mediumaquamarine", 0x66CDAAFFu},
    {"mediumblue", 0x0000CDFFu},
    {"mediumorchid", 0xBA55D3FFu},
    {"mediumpurple", 0x9370DBFFu},
    {"mediumseagreen", 0x3CB371FFu},
    {"mediumslateblue", 0x7B68EEFFu},
    {"mediumspringgreen", 0x00FA9AFFu},
    {"mediumturquoise", 0x48D1CCFFu},
    {"mediumvioletred", 0xC71585FFu},
    {"midnightblue", 0x191970FFu},
    {"mintcream", 0xF5FFFAFFu},
    {"mistyrose", 0xFFE4E1FFu},
    {"moccasin", 0xFFE4B5FFu},
    {"navajowhite", 0xFFDEADFFu},
    {"oldlace", 0xFDF5E6FFu},
    {"olivedrab", 0x6B8E23FFu},
    {"orangered", 0xFF4500FFu},
    {"orchid", 0xDA70D6FFu},
    {"palegoldenrod", 0xEEE8AAFFu},
    {"palegreen", 0x98FB98FFu},
    {"paleturquoise", 0xAFEEEEFFu},
    {"palevioletred", 0xDB7093FFu},
    {"papayawhip", 0xFFEFD5FFu},
    {"peachpuff", 0xFFDAB9FFu},
    {"peru", 0xCD853FFFu},
    {"pink", 0xFFC0CBFFu},
    {"plum", 0xDDA0DDFFu},
    {"powderblue", 0xB0E0E6FFu},
    {"rosybrown", 0xBC8F8FFFu},
    {"royalblue", 0x4169E1FFu},
    {"saddlebrown", 0x8B4513FFu},
    {"salmon", 0xFA8072FFu},
    {"sandybrown", 0xF4A460FFu},
    {"seagreen", 0x2E8B57FFu},
    {"seashell", 0xFFF5EEFFu},
    {"sienna", 0xA0522DFFu},
    {"skyblue", 0x87CEEBFFu},
    {"slateblue", 0x6A5ACDFFu},
    {"slategray", 0x708090FFu},
    {"slategrey", 0x708090FFu},
    {"snow", 0xFFFAFAFFu},
    {"springgreen", 0x00FF7FFFu},
    {"steelblue", 0x4682B4FFu},
    {"tan", 0xD2B48CFFu},
    {"thistle", 0xD8BFD8FFu},
    {"tomato", 0xFF6347FFu},
    {"turquoise", 0x40E0D0FFu},
    {"violet", 0xEE82EEFFu},
    {"wheat", 0xF5DEB3FFu},
    {"whitesmoke", 0xF5F5F5FFu},
    {"yellowgreen", 0x9ACD32FFu},
    {"rebeccapurple", 0x663399FFu},
};

int _hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool _parse_hex_color(tdu_sr* sr, uint32_t* color) {
    // The caller has checked that the cursor stands on '#'.
    const char* p = sr->cursor + 1;
    uint32_t v = 0;
    int n = 0;
    // At most six digits are taken and a seventh stays at the cursor. Any count other than 3 or 6
    // is refused with the cursor unmoved.
    while (n < 6 && p < sr->end && _hex(*p) >= 0) {
        v = (v << 4) | uint32_t(_hex(*p));
        p++;
        n++;
    }
    if (n == 6) {
        *color = (v << 8) | 0xFF;
    } else if (n == 3) {
        // Multiplying by 17 doubles a hexadecimal digit (0x8 * 17 = 0x88), so "#f80" gives v =
        // 0xF80 and the colour 0xFF8800FF.
        uint32_t r = (v >> 8) & 15, g = (v >> 4) & 15, b = v & 15;
        *color = (r * 17) << 24 | (g * 17) << 16 | (b * 17) << 8 | 0xFF;
    } else {
        return false;
    }
    sr->cursor = p;
    return true;
}

// Component i (0-based) of rgb()/rgba() as its low 8 bits, or -1.
int32_t _component(tdu_sr* item, int i) {
    tdu_sr_trim(item);
    float v = 0;
    tdu_sr unit;
    if (!tdu_css_parse_number(item, &v, &unit)) return -1;
    // Beyond what an integer holds (or not a number) there are no low bits to keep.
    if (!(std::fabs(v) < 2147483648.0f)) return -1;
    bool no_unit = unit.begin == unit.end;
    bool percent = unit.end - unit.begin == 1 && *unit.begin == '%';
    // 64 bits, because alpha is multiplied by 255 after the range check and may then exceed 32
    // bits.
    int64_t c = 0;
    if (i < 3) {
        // A percentage maps 100 to 255 and is rounded; a plain number loses its fraction, so 12.9
        // gives 12.
        if (percent) {
            c = int64_t(roundf(v * 2.55f));
        } else if (no_unit) {
            c = int64_t(v);
        } else {
            return -1;
        }
    } else {
        // Alpha takes no unit: 0.5 gives 127.5, rounded to 128, while "50%" is refused.
        if (!no_unit) return -1;
        c = int64_t(roundf(v * 255.0f));
    }
    // Values wrap and are not clamped: 256 gives 0, 300 gives 44 and -1 gives 255. The mask also
    // keeps a good result from being negative, which the caller reads as a refusal.
    return int32_t(uint64_t(c) & 0xFF);
}

// 1 parsed, 0 not a function form (the keyword step follows), -1 refused.
int _parse_function_color(tdu_sr* sr, uint32_t* color) {
    const char* open = nullptr;
    const char* close = nullptr;
    // The brackets are sought in the whole rest of the range, so a second pair, or a ')' before
    // the '(', refuses the colour even when the text starts with a colour name.
    for (const char* p = sr->cursor; p < sr->end; p++) {
        if (*p == '(') {
            if (open || close) return -1;
            open = p;
        } else if (*p == ')') {
            if (!open || close) return -1;
            close = p;
        }
    }
    if (!open || !close) return 0;
    int32_t c[4] = {0, 0, 0, 0};
    int count = 0;
    tdu_sr list;
    _set(&list, open + 1, close);
    tdu_sr item;
    for (;;) {
        const char* start = list.cursor;
        const char* p = start;
        while (p < list.end && *p != ',')
            p++;
        // A fifth item is refused before it could be stored outside c.
        if (count == 4) return -1;
        _set(&item, start, p);
        if ((c[count] = _component(&item, count)) < 0) return -1;
        count++;
        // The end is tested after the item is parsed, so whatever follows a final comma, even
        // nothing, is still read as an item.
        if (p >= list.end) break;
        list.cursor = p + 1;
    }
    // The word is checked after the components: a bad component refuses the text whatever the
    // function is called, while good ones under another word or in the wrong number lead on to the
    // name lookup. The word must be in lower case and touch the '('.
    size_t word = size_t(open - sr->cursor);
    bool rgba = word == 4 && !memcmp(sr->cursor, "rgba", 4) && count == 4;
    bool rgb = word == 3 && !memcmp(sr->cursor, "rgb", 3) && count == 3;
    if (!rgba && !rgb) return 0;
    *color =
        uint32_t(c[0]) << 24 | uint32_t(c[1]) << 16 | uint32_t(c[2]) << 8 | (rgb ? 0xFFu : uint32_t(c[3]));
    sr->cursor = close + 1;
    return 1;
}

// Compares the lower-cased word up to the next white space with the table, entry by entry.
// Anything attached to the word, as in "red;", makes it a different word.
bool _parse_named_color(tdu_sr* sr, uint32_t* color) {
    const char* p = sr->cursor;
    char word[32];
    size_t n = 0;
    while (p < sr->end && !_space(*p)) {
        // One byte is kept for the NUL that strcmp needs; a word of more than 31 bytes is refused.
        if (n == sizeof word - 1) return false;
        word[n++] = char(tolower(static_cast<unsigned char>(*p)));
        p++;
    }
    word[n] = 0;
    for (const _named_color& c : _colors) {
        if (!strcmp(c.name, word)) {
            *color = c.rgba;
            sr->cursor = p;
            return true;
        }
    }
    return false;
}

} // namespace

bool tdu_css_next_decl(tdu_sr* sr, tdu_sr* name, tdu_sr* value) {
    // A cursor at the end of a non-empty text passes this test: it stands for the empty
    // declaration after a final ';'.
    if (sr->begin == sr->end || _past_end(sr)) return false;
    const char* p = sr->cursor;
    while (p < sr->end && *p != ':' && *p != ';')
        p++;
    _set(name, sr->cursor, p);
    // Further colons belong to the value: "a:b:c;d" gives "a" with "b:c", then "d" with an empty
    // value.
    if (p < sr->end && *p == ':') {
        const char* v = p + 1;
        const char* q = v;
        while (q < sr->end && *q != ';')
            q++;
        _set(value, v, q);
        p = q;
    } else {
        // Empty, but placed at the separator, because tdu_css_set_prop looks between the name and
        // the value for a ':'.
        _set(value, p, p);
    }
    _advance(sr, p);
    tdu_sr_trim(name);
    tdu_sr_trim(value);
    return true;
}

bool tdu_css_next_value(tdu_sr* sr, tdu_sr* value) {
    if (sr->begin == sr->end || _past_end(sr)) return false;
    const char* p = sr->cursor;
    // Commas between the quotes do not split the item. Without a closing quote it runs to the end
    // of the range.
    if (p < sr->end && *p == '"') {
        const char* q = p + 1;
        while (q < sr->end && *q != '"')
            q++;
        _set(value, p + 1, q);
        p = q;
    } else {
        const char* q = p;
        while (q < sr->end && *q != ',')
            q++;
        _set(value, p, q);
        p = q;
    }
    while (p < sr->end && *p != ',')
        p++;
    _advance(sr, p);
    // This brings the next item's opening quote to the cursor, where it is looked for. The first
    // item gets no such skip, so a space before its quote makes it an unquoted item.
    while (!_past_end(sr) && sr->cursor < sr->end && _space(*sr->cursor))
        sr->cursor++;
    return true;
}

bool tdu_css_parse_number(tdu_sr* sr, float* value, tdu_sr* unit) {
    if (_past_end(sr)) {
        *value = 0;
        return false;
    }
    // An unmoved cursor is the sign that no number was there. unit is then left as it was, so
    // callers must test the result before they read it.
    const char* before = sr->cursor;
    *value = tdu_sr_parse_f32(sr);
    if (sr->cursor == before) return false;
    const char* p = sr->cursor;
    // The unit starts where the number stopped: it is "px" in "12px", and empty when white space
    // or the end follows at once.
    while (p < sr->end && !_space(*p))
        p++;
    _set(unit, sr->cursor, p);
    sr->cursor = p;
    return true;
}

bool tdu_css_parse_dim(const char* text, int context, tdu_css_dim* dim) {
    if (!text) return false;
    char* rest = nullptr;
    float v = strtof_l(text, &rest, tdu_c_locale());
    if (rest == text) return false;
    while (*rest && _space(*rest))
        rest++;
    size_t n = strlen(rest);
    while (n && _space(rest[n - 1]))
        n--;
    // The lengths must agree as well, since strncasecmp over n bytes alone would take "p" for
    // "px".
    auto is = [&](const char* unit) { return n == strlen(unit) && !strncasecmp(rest, unit, n); };
    // Angles and percentages keep this kind and change just the value, so afterwards they cannot
    // be told from plain numbers.
    tdu_css_dim d{TDU_CSS_DIM_NUMBER, v};
    bool number = false, length = false, angle = false, percent = false;
    if (n == 0) {
        number = true;
    } else if (is("px")) {
        d.kind = TDU_CSS_DIM_PX;
        length = true;
    } else if (is("vw")) {
        d.kind = TDU_CSS_DIM_VW;
        length = true;
    } else if (is("vh")) {
        d.kind = TDU_CSS_DIM_VH;
        length = true;
    } else if (is("deg")) {
        // Degrees times pi / 180 and turns times 2 pi give radians: 90deg and 0.25turn both come
        // to about 1.5708.
        d.value = v * 0.017453292f;
        angle = true;
    } else if (is("turn")) {
        d.value = v * 6.2831855f;
        angle = true;
    } else if (is("%")) {
        d.value = v * 0.01f;
        percent = true;
    } else {
        return false;
    }
    // The flags decide, not d.kind, because angles and percentages share the kind of a plain
    // number. An unknown context refuses everything.
    bool allowed = false;
    switch (context) {
    case TDU_CSS_CONTEXT_ANY:
        allowed = true;
        break;
    case TDU_CSS_CONTEXT_LENGTH:
        // A plain number is refused here, even 0: a length needs its unit.
        allowed = length;
        break;
    case TDU_CSS_CONTEXT_ANGLE:
        allowed = number || angle;
        break;
    case TDU_CSS_CONTEXT_PERCENT:
        allowed = number || percent;
        break;
    case TDU_CSS_CONTEXT_LENGTH_PCT:
        allowed = number || length || percent;
        break;
    default:
        break;
    }
    if (!allowed) return false;
    *dim = d;
    return true;
}

// vw is brought to the scale of vh, which is returned as it stands: with ref_x 1600 and ref_y 800,
// 50vw gives 100, the same as 100vh. vw and px divide by ref_y, so it must not be 0 for them.
float tdu_css_resolve_dim(tdu_css_dim dim, float ref_x, float ref_y) {
    switch (dim.kind) {
    case TDU_CSS_DIM_VW:
        return dim.value * ref_x / ref_y;
    case TDU_CSS_DIM_PX:
        return dim.value * 0.5f / ref_y;
    default:
        return dim.value;
    }
}

bool tdu_css_parse_color(tdu_sr* sr, uint32_t* color) {
    // No leading white space is skipped: the colour must start right at the cursor.
    if (_past_end(sr) || sr->cursor >= sr->end) return false;
    if (*sr->cursor == '#') return _parse_hex_color(sr, color);
    int f = _parse_function_color(sr, color);
    // A refused function form (-1) ends here without a name lookup; 0 goes on to it.
    if (f != 0) return f > 0;
    return _parse_named_color(sr, color);
}

// The first pass finds the value to replace and the ranges to drop, which gives the length; the
// second copies what lies between. Setting "a" to "9" in "a:1;b:2;a:3" replaces 1 byte and cuts 3,
// so 11 - 1 + 1 - 3 = 8 bytes hold "a:9;b:2;". None of the three texts may be null.
char* tdu_css_set_prop(const char* style, const char* name, const char* value) {
    size_t style_len = strlen(style), name_len = strlen(name), value_len = strlen(value);
    tdu_sr sr, n, v;
    tdu_sr_init(&sr, style);
    const char* replace_begin = nullptr; // the first declaration's value
    const char* replace_end = nullptr;
    bool needs_colon = false; // the declaration is a bare name: "name" becomes "name:value"
    // Later declarations of the same name, each with its ';', are left out.
    struct cut {
        const char* begin;
        const char* end;
    };
    std::vector<cut> cuts;
    size_t cut_bytes = 0;
    const char* decl_start = sr.cursor;
    while (tdu_css_next_decl(&sr, &n, &v)) {
        // After the last declaration the cursor is one beyond the end; without this limit a cut
        // would include a byte too many.
        const char* decl_end = _past_end(&sr) ? sr.end : sr.cursor;
        // Names are compared byte for byte, so case matters.
        if (size_t(n.end - n.begin) == name_len && !memcmp(n.begin, name, name_len)) {
            if (!replace_begin) {
                replace_begin = v.begin;
                replace_end = v.end;
                // An empty value does not tell "a:" from "a"; a ':' between the trimmed name and
                // the value does.
                needs_colon = !memchr(n.end, ':', size_t(v.begin - n.end));
                // The insertion goes directly behind the name, before any white space: "a ;b:2"
                // becomes "a:9 ;b:2".
                if (needs_colon) replace_begin = replace_end = n.end;
            } else {
                cuts.push_back({decl_start, decl_end});
                cut_bytes += size_t(decl_end - decl_start);
            }
        }
        decl_start = decl_end;
    }
    size_t output_len;
    if (!replace_begin) {
        // The second 1 is the ';' before the old text; an empty style gives just "a:9".
        output_len = name_len + 1 + value_len + (style_len ? 1 + style_len : 0);
    } else {
        output_len =
            style_len - size_t(replace_end - replace_begin) + value_len - cut_bytes + (needs_colon ? 1 : 0);
    }
    char* output = static_cast<char*>(malloc(output_len + 1));
    if (!output) TDU_FATAL(tdu_err_from_sys(ENOMEM), "%s", "cannot craete output buffer");
    char* p = output;
    auto put = [&](const char* s, size_t len) {
        memcpy(p, s, len);
        p += len;
    };
    if (!replace_begin) {
        put(name, name_len);
        put(":", 1);
        put(value, value_len);
        if (style_len) {
            put(";", 1);
            put(style, style_len);
        }
    } else {
        // White space around the old value is kept, since the range to replace was trimmed.
        put(style, size_t(replace_begin - style));
        if (needs_colon) put(":", 1);
        put(value, value_len);
        const char* at = replace_end;
        // The cuts lie behind replace_end, in text order and without overlap, so one forward pass
        // copies the gaps between them.
        for (const cut& c : cuts) {
            put(at, size_t(c.begin - at));
            at = c.end;
        }
        put(at, size_t(style + style_len - at));
    }
    TDU_ASSERT(p <= output + output_len);
    *p = 0;
    return output;
}
