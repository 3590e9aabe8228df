/*
 * Handles typed property cells and their definitions: copying, comparing, resetting, and
 * conversion to and from XML. A cell does not carry its type, so operations choose their path by
 * the definition's type id; object cells hold one reference, the others plain bytes. A cell must
 * be initialised before it is copied into, because copying releases what it held. The XML readers
 * share their results: 2 for a value read or a child found, 1 for an element skipped or finished,
 * and otherwise the reader's own result, passed up after freeing what was built.
 */
#include "mixer/maker/vprop.hpp"

#include "foundation/tdu_enc.hpp"
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_libxml2.hpp"
#include "mixer/context/vcontext_shader.hpp"
#include "mixer/context/vres.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace {

constexpr int k_element = XML_READER_TYPE_ELEMENT;
constexpr int k_end_element = XML_READER_TYPE_END_ELEMENT;

bool _is(xmlTextReaderPtr reader, const char* name) {
    const xmlChar* n = xmlTextReaderConstName(reader);
    return n != nullptr && strcmp(reinterpret_cast<const char*>(n), name) == 0;
}

// An attribute's value as a heap text (free), or NULL.
char* _attr(xmlTextReaderPtr reader, const char* name) {
    xmlChar* v = xmlTextReaderGetAttribute(reader, reinterpret_cast<const xmlChar*>(name));
    if (v == nullptr) return nullptr;
    // Text from libxml2 has to go back through xmlFree, so callers get a copy that plain free can
    // release.
    char* copy = strdup(reinterpret_cast<const char*>(v));
    xmlFree(v);
    if (copy == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "out of memory");
    return copy;
}

// Skips the element the reader stands on: 1 when done, else the reader's
// result.
int _skip(xmlTextReaderPtr reader) {
    return tdu_libxml2_skip_element(reader);
}

// The element's text read whole and handed to use (never NULL): 2, else the
// reader's result.
template <typename F> int _read_text(xmlTextReaderPtr reader, F&& use) {
    char* text = nullptr;
    int r = tdu_libxml2_read_element_text(reader, &text);
    // The callback runs only after a full read, so a failed one leaves the caller's value as it
    // was.
    if (r == 1) use(text != nullptr ? text : "");
    free(text);
    return r == 1 ? 2 : r;
}

// Reads on to the next element one level below the element whose start was
// at depth: 2 standing on it, 1 at that element's end, else the reader's
// result (-1 for another node at or above depth).
int _next_child(xmlTextReaderPtr reader, int depth) {
    for (;;) {
        int r = tdu_libxml2_read(reader);
        if (r != 1) return r;
        // With the parent at depth 3, an element at depth 4 is returned, while text at depth 4 and
        // nodes at depth 5 or more are read past; the end tag at depth 3 finishes the parent.
        const int d = xmlTextReaderDepth(reader), type = xmlTextReaderNodeType(reader);
        if (d == depth && type == k_end_element) return 1;
        if (d <= depth) return -1;
        if (d == depth + 1 && type == k_element) return 2;
    }
}

const char* _skip_space(const char* p) {
    // Control characters count as blanks too. The unsigned cast keeps bytes from 0x80 up from
    // looking negative and being skipped.
    while (*p != 0 && static_cast<unsigned char>(*p) <= 0x20)
        ++p;
    return p;
}

bool _same_text(const c3_string* a, const c3_string* b) {
    if (a == nullptr || b == nullptr) return a == b;
    // A string without a buffer matches only another without one, not an empty text.
    if (a->buf == nullptr || b->buf == nullptr) return a->buf == b->buf;
    return strcmp(a->buf, b->buf) == 0;
}

bool _def_equals(const c3_obj* a, const c3_obj* b) {
    if (a == nullptr || b == nullptr) return a == b;
    if (a == b) return true;
    if (!c3_is_kind_of(a, &vres_def_class) || !c3_is_kind_of(b, &vres_def_class)) return false;
    auto* x = static_cast<const vres_def*>(a);
    // The first operand's function decides; when it has none, two distinct objects count as
    // different.
    return x->equals != nullptr && x->equals(x, static_cast<const vres_def*>(b));
}

bool _res_equals(const c3_obj* a, const c3_obj* b) {
    if (a == nullptr || b == nullptr) return a == b;
    if (a == b) return true;
    if (!c3_is_kind_of(a, &vres_class) || !c3_is_kind_of(b, &vres_class)) return false;
    // Resources are compared by their definitions, so two separate loads of equal definitions are
    // equal.
    return _def_equals(static_cast<const vres*>(a)->def.get(), static_cast<const vres*>(b)->def.get());
}

// A shader value is its definition until the maker loads it, and then the
// program built from that definition: the two stand for the same value.
const vres_shader_def* _shader_def_of(const c3_obj* o) {
    if (c3_is_class(o, &vres_shader_def_class)) return static_cast<const vres_shader_def*>(o);
    if (c3_is_class(o, &vcontext_shader_class)) return static_cast<const vcontext_shader*>(o)->def.get();
    return nullptr;
}

bool _shader_equals(const c3_obj* a, const c3_obj* b) {
    if (a == nullptr || b == nullptr) return a == b;
    if (a == b) return true;
    if (c3_is_kind_of(a, &vres_class)) return _res_equals(a, b);
    // Both sides are reduced to a shader definition, so a definition still equals the program that
    // took its place. If either side yields none, the two differ.
    const vres_shader_def* x = _shader_def_of(a);
    const vres_shader_def* y = _shader_def_of(b);
    return x != nullptr && y != nullptr && vres_shader_def_equals(x, y);
}

bool _list_equals(const c3_obj* a, const c3_obj* b) {
    auto* x = static_cast<const c3_array*>(a);
    auto* y = static_cast<const c3_array*>(b);
    // A NULL list counts as empty. Elements are compared as floats, so 0 equals -0, and a NaN
    // makes a list differ even from itself.
    const int32_t n = x != nullptr ? x->count : 0;
    if (n != (y != nullptr ? y->count : 0)) return false;
    for (int32_t i = 0; i < n; ++i) {
        if (!(x->items<float>()[i] == y->items<float>()[i])) return false;
    }
    return true;
}

void _write_escaped(FILE* file, const char* text, const char* chars) {
    char* esc = tdu_xml_enc_a(text, chars);
    if (esc == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "out of memory");
    fputs(esc, file);
    free(esc);
}

vprop_type_id _type_from_name(const char* name) {
    // 0 stands for an unknown type and makes vprop_def_xml_read skip the definition.
    if (name == nullptr) return 0;
    if (strcmp(name, "bool") == 0) return VPROP_TYPE_BOOL;
    if (strcmp(name, "string") == 0) return VPROP_TYPE_STRING;
    if (strcmp(name, "int32") == 0) return VPROP_TYPE_INT32;
    if (strcmp(name, "float32") == 0) return VPROP_TYPE_FLOAT32;
    return 0;
}

// The value of a key that introduced the element the reader stands on.
int _read_typed(xmlTextReaderPtr reader, vprop_type_id type, vprop_value* cell) {
    switch (type) {
    case VPROP_TYPE_BOOL:
        return vprop_xml_read_bool(reader, &cell->i32);
    case VPROP_TYPE_INT32:
        return vprop_xml_read_integer(reader, &cell->i32);
    case VPROP_TYPE_FLOAT32:
        return vprop_xml_read_real(reader, &cell->f32);
    case VPROP_TYPE_STRING: {
        // The cell's reference moves into s, so a successful read releases the old string exactly
        // once; after a failed or skipped read the old string goes back into the cell.
        c3_ref<c3_string> s = c3_ref<c3_string>::adopt(static_cast<c3_string*>(cell->obj));
        cell->obj = nullptr;
        int r = vprop_xml_read_string(reader, &s);
        cell->obj = s.detach();
        return r;
    }
    default:
        return _skip(reader);
    }
}

} // namespace

// ---- values ---------------------------------------------------------------

int32_t vprop_type_size(vprop_type_id type_id) {
    switch (type_id) {
    case VPROP_TYPE_BOOL:
    case VPROP_TYPE_INT32:
    case VPROP_TYPE_FLOAT32:
        return 4;
    case 12:
    case 13:
        return 8;
    // An object type takes one pointer, as the cell holds a reference and not the object.
    // vprop_type_is_obj must list the same types, or vprop_copy would duplicate a pointer without
    // retaining it.
    case VPROP_TYPE_STRING:
    case VPROP_TYPE_OBJ:
    case VPROP_TYPE_IMAGE_DEF:
    case VPROP_TYPE_IMAGE:
    case 16:
    case VPROP_TYPE_SHADER:
    case 18:
    case VPROP_TYPE_FLOAT32_LIST:
        return static_cast<int32_t>(sizeof(void*));
    default:
        tdu_assert_failed("size", TDU_HERE);
    }
}

bool vprop_type_is_obj(vprop_type_id type_id) {
    switch (type_id) {
    case VPROP_TYPE_STRING:
    case VPROP_TYPE_OBJ:
    case VPROP_TYPE_IMAGE_DEF:
    case VPROP_TYPE_IMAGE:
    case 16:
    case VPROP_TYPE_SHADER:
    case 18:
    case VPROP_TYPE_FLOAT32_LIST:
        return true;
    default:
        return false;
    }
}

vprop_value vprop_default(const vprop_def* def) {
    // A provider wins over the stored value. The result is borrowed: the callers here copy or
    // compare it and do not release it.
    return def->default_value_provider != nullptr ? def->default_value_provider() : def->default_value;
}

void vprop_init(const vprop_def* def, vprop_value* cell) {
    // Zeroed first because vprop_copy releases the object already in the cell; leftover bytes
    // would be taken for a pointer.
    memset(cell->bytes, 0, static_cast<size_t>(vprop_type_size(def->type_id)));
    vprop_value d = vprop_default(def);
    vprop_copy(def, &d, cell);
}

void vprop_copy(const vprop_def* def, const vprop_value* src, vprop_value* dst) {
    if (vprop_type_is_obj(def->type_id)) {
        c3_obj* old = dst->obj;
        // Retaining before releasing keeps the object alive when src and dst are the same cell and
        // hold its last reference.
        dst->obj = c3_retain(src->obj);
        c3_release(old);
        return;
    }
    memcpy(dst->bytes, src->bytes, static_cast<size_t>(vprop_type_size(def->type_id)));
}

void vprop_clear(const vprop_def* def, vprop_value* cell) {
    // Plain values are left as they are; an object cell becomes NULL, so clearing it twice does
    // not release the object twice.
    if (!vprop_type_is_obj(def->type_id)) return;
    c3_release(cell->obj);
    cell->obj = nullptr;
}

bool vprop_is_default(const vprop_def* def, const vprop_value* cell) {
    vprop_value d = vprop_default(def);
    return vprop_equals(def, cell, &d);
}

void vprop_reset_value(const vprop_def* def, vprop_value* cell) {
    // This flag sends the cell to the preferred value instead of the default, again with a
    // provider ahead of the stored value.
    if ((def->flags & VPROP_FLAG_RESET_TO_PREFERRED) != 0) {
        vprop_value p =
            def->preferred_value_provider != nullptr ? def->preferred_value_provider() : def->preferred_value;
        vprop_copy(def, &p, cell);
        return;
    }
    vprop_value d = vprop_default(def);
    vprop_copy(def, &d, cell);
}

bool vprop_equals(const vprop_def* def, const vprop_value* a, const vprop_value* b) {
    switch (def->type_id) {
    case VPROP_TYPE_BOOL:
    case VPROP_TYPE_INT32:
    case VPROP_TYPE_FLOAT32:
        // Floats are compared by their bits here: 0 and -0 differ, and a NaN equals one with the
        // same bits, unlike in _list_equals.
        return memcmp(a->bytes, b->bytes, 4) == 0;
    case 12:
    case 13:
        return memcmp(a->bytes, b->bytes, 8) == 0;
    case VPROP_TYPE_STRING:
        return _same_text(static_cast<const c3_string*>(a->obj), static_cast<const c3_string*>(b->obj));
    case VPROP_TYPE_OBJ:
        // Nothing is known about the contents of a plain object, so only the same object is equal.
        return a->obj == b->obj;
    case VPROP_TYPE_IMAGE_DEF:
    case 16:
    case 18:
        return _def_equals(a->obj, b->obj);
    case VPROP_TYPE_IMAGE:
        return _res_equals(a->obj, b->obj);
    case VPROP_TYPE_SHADER:
        return _shader_equals(a->obj, b->obj);
    case VPROP_TYPE_FLOAT32_LIST:
        return _list_equals(a->obj, b->obj);
    default:
        tdu_assert_failed("size", TDU_HERE);
    }
}

// ---- numbers in texts -----------------------------------------------------

int32_t vprop_parse_integer(const char* text) {
    const char* p = _skip_space(text);
    const char* end = p + strlen(p);
    // Hex text is read as unsigned bits, so 0xffffffff gives -1; a number wider than 32 bits is
    // clamped to those same bits.
    if (p[0] == '0' && p[1] == 'x') {
        uint32_t u = 0;
        auto [at, ec] = std::from_chars(p + 2, end, u, 16);
        (void)at;
        if (ec == std::errc::result_out_of_range) u = std::numeric_limits<uint32_t>::max();
        return static_cast<int32_t>(u);
    }
    bool negative = false;
    // from_chars accepts a minus but no plus. The plus is stepped over, while the minus stays in
    // the text, so that -2147483648 can be read without overflow.
    if (*p == '+') {
        ++p;
    } else if (*p == '-') {
        negative = true;
    }
    // Text without digits leaves 0, and whatever follows the digits is ignored: "12px" gives 12. A
    // number out of range becomes the limit on its own side, so 3000000000 gives 2147483647.
    int32_t v = 0;
    auto [at, ec] = std::from_chars(p, end, v, 10);
    (void)at;
    if (ec == std::errc::result_out_of_range)
        v = negative ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
    return v;
}

float vprop_parse_real(const char* text) {
    const char* p = _skip_space(text);
    const char* end = p + strlen(p);
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    std::chars_format fmt = std::chars_format::general;
    // from_chars wants hex digits without their prefix: "-0x1p4" is read as 1p4, which is 16, and
    // negated at the end.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        fmt = std::chars_format::hex;
        p += 2;
    }
    float v = 0.0f;
    auto [at, ec] = std::from_chars(p, end, v, fmt);
    if (ec == std::errc::result_out_of_range) {
        // Beyond the float range: infinity for a large magnitude, zero for a
        // small one, as strtof gives.
        bool tiny;
        // from_chars does not tell which end of the range was passed, so a double is tried: 1e-50
        // is below 1 and becomes 0, while 1e50 becomes infinity.
        double d = 0.0;
        auto [at2, ec2] = std::from_chars(p, end, d, fmt);
        (void)at2;
        if (ec2 == std::errc()) {
            tiny = std::fabs(d) < 1.0;
        } else {
            // The number does not fit a double either, so its text decides: 1e-400 has a minus
            // after the exponent mark and gives 0, 1e400 gives infinity. Setting bit 0x20 lets an
            // upper-case mark match.
            const char exp_char = fmt == std::chars_format::hex ? 'p' : 'e';
            const char* e = p;
            while (e < at && (*e | 0x20) != exp_char)
                ++e;
            if (e < at) {
                tiny = e + 1 < at && e[1] == '-';
            } else {
                // Without an exponent, the first character after the leading zeros tells: a point
                // means a tiny fraction, a digit a huge number.
                const char* q = p;
                while (q < at && *q == '0')
                    ++q;
                tiny = q < at && *q == '.';
            }
        }
        v = tiny ? 0.0f : std::numeric_limits<float>::infinity();
    } else if (ec != std::errc()) {
        v = 0.0f;
    }
    return negative ? -v : v;
}

std::string vprop_format_real(float value) {
    // Six significant digits in the style of %g, but with a decimal point in every locale: 0.1f
    // gives "0.1" and 16777216 gives "1.67772e+07".
    char buf[64];
    auto [at, ec] =
        std::to_chars(buf, buf + sizeof buf, static_cast<double>(value), std::chars_format::general, 6);
    TDU_ASSERT(ec == std::errc());
    return std::string(buf, at);
}

// ---- XML values -----------------------------------------------------------

void vprop_xml_write_value(FILE* file, const char* indent, const vprop_def* def, const vprop_value* cell) {
    // A NULL indent drops the line break as well, so the value stays on the caller's line.
    const char* in = indent != nullptr ? indent : "";
    const char* nl = indent != nullptr ? "\n" : "";
    switch (def->type_id) {
    case VPROP_TYPE_BOOL:
        fprintf(file, cell->i32 != 0 ? "%s<true/>%s" : "%s<false/>%s", in, nl);
        return;
    case VPROP_TYPE_STRING: {
        auto* s = static_cast<const c3_string*>(cell->obj);
        // A missing string gets its own null element, which vprop_xml_read_string turns back into
        // NULL; a string without a buffer is written as an empty one.
        if (s == nullptr) {
            fprintf(file, "%s<null/>%s", in, nl);
            return;
        }
        fprintf(file, "%s<string>", in);
        // Line ends are escaped because an XML parser turns a raw carriage return into a line
        // feed.
        if (s->buf != nullptr) _write_escaped(file, s->buf, "&<>\n\r");
        fprintf(file, "</string>%s", nl);
        return;
    }
    case VPROP_TYPE_INT32:
        fprintf(file, "%s<integer>%d</integer>%s", in, cell->i32, nl);
        return;
    case VPROP_TYPE_FLOAT32:
        fprintf(file, "%s<real>%s</real>%s", in, vprop_format_real(cell->f32).c_str(), nl);
        return;
    case VPROP_TYPE_IMAGE_DEF: {
        // A missing definition and a missing source are both written as an empty src.
        auto* d = static_cast<const vres_image_def*>(cell->obj);
        const char* src = d != nullptr && d->src && d->src->buf != nullptr ? d->src->buf : "";
        fprintf(file, "%s<image src=\"", in);
        // Quotes are escaped here too, as they would end the attribute, and a parser would turn
        // raw line breaks inside it into spaces.
        _write_escaped(file, src, "&<>\"\n\r");
        fprintf(file, "\" />%s", nl);
        return;
    }
    default:
        tdu_assert_failed("false", TDU_HERE);
    }
}

int vprop_xml_read_bool(xmlTextReaderPtr reader, int32_t* value) {
    int32_t v;
    if (_is(reader, "true")) {
        v = 1;
    } else if (_is(reader, "false")) {
        v = 0;
    } else {
        return _skip(reader); // another kind: 1 once skipped
    }
    // The value is stored only once the element has been passed, so any result but 2 means it is
    // unchanged.
    int r = _skip(reader);
    if (r != 1) return r;
    *value = v;
    return 2;
}

int vprop_xml_read_string(xmlTextReaderPtr reader, c3_ref<c3_string>* value) {
    if (_is(reader, "null")) {
        int r = _skip(reader);
        if (r != 1) return r;
        value->reset();
        return 2;
    }
    if (!_is(reader, "string")) {
        return _skip(reader); // another kind: 1 once skipped
    }
    return _read_text(reader, [&](const char* text) { *value = c3_string_create(text); });
}

int vprop_xml_read_integer(xmlTextReaderPtr reader, int32_t* value) {
    // The writer emits "integer"; the type's name is accepted as well.
    if (!_is(reader, "integer") && !_is(reader, "int32")) {
        return _skip(reader); // another kind: 1 once skipped
    }
    return _read_text(reader, [&](const char* text) { *value = vprop_parse_integer(text); });
}

int vprop_xml_read_real(xmlTextReaderPtr reader, float* value) {
    if (!_is(reader, "real") && !_is(reader, "float32")) {
        return _skip(reader); // another kind: 1 once skipped
    }
    return _read_text(reader, [&](const char* text) { *value = vprop_parse_real(text); });
}

// ---- definitions read from XML -------------------------------------------

int vprop_def_xml_read_format(xmlTextReaderPtr reader, vprop_type_id type_id, vprop_fmt_id* fmt_id,
                              vprop_fmt_arg** fmt_arg) {
    TDU_ASSERT(_is(reader, "format"));
    *fmt_id = VPROP_FMT_NONE;
    *fmt_arg = nullptr;
    char* name = _attr(reader, "name");
    std::string kind = name != nullptr ? name : "";
    free(name);
    // Formats without an argument need just their id. An unknown name leaves VPROP_FMT_NONE and
    // still returns 1, so it does not spoil the definition around it.
    if (kind != "linear_range") {
        if (kind == "color") *fmt_id = VPROP_FMT_COLOR;
        if (kind == "direction") *fmt_id = VPROP_FMT_DIRECTION;
        int r = _skip(reader);
        if (r != 1) *fmt_id = VPROP_FMT_NONE;
        return r;
    }
    auto* rec = new (std::nothrow) vprop_fmt_arg();
    if (rec == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "out of memory");
    int r = 1;
    // libxml2 reports no end tag for an empty element, so looking for children here would run on
    // into what follows.
    if (xmlTextReaderIsEmptyElement(reader) != 1) {
        const int depth = xmlTextReaderDepth(reader);
        std::string key;
        bool have_key = false;
        while ((r = _next_child(reader, depth)) == 2) {
            if (_is(reader, "key")) {
                r = _read_text(reader, [&](const char* text) { key = text; });
                if (r != 2) break;
                have_key = true;
                continue;
            }
            vprop_word* slot = nullptr;
            if (have_key && key == "min") slot = &rec->min;
            if (have_key && key == "max") slot = &rec->max;
            // A key holds for the one element after it; a value without a key of its own is
            // skipped.
            have_key = false;
            // An element of the wrong kind, such as an integer in a float32 range, is skipped too,
            // and that limit keeps its initial value.
            if (slot != nullptr && type_id == VPROP_TYPE_FLOAT32) {
                r = vprop_xml_read_real(reader, &slot->f);
            } else if (slot != nullptr && type_id == VPROP_TYPE_INT32) {
                r = vprop_xml_read_integer(reader, &slot->i);
            } else {
                r = _skip(reader);
            }
            if (r != 1 && r != 2) break;
        }
    }
    // The record passes to the caller only when the element's end was reached; until then it is
    // freed here.
    if (r != 1) {
        delete rec;
        return r;
    }
    *fmt_id = VPROP_FMT_LINEAR_RANGE;
    *fmt_arg = rec;
    return 1;
}

int vprop_def_xml_read(xmlTextReaderPtr reader, vprop_def** out) {
    TDU_ASSERT(_is(reader, "propdef"));
    *out = nullptr;
    char* name = _attr(reader, "name");
    char* type = _attr(reader, "type");
    char* tran = _attr(reader, "tran");
    const vprop_type_id type_id = _type_from_name(type);
    // The attribute's presence alone sets the flag; its text is not looked at.
    const bool has_tran = tran != nullptr;
    free(type);
    free(tran);
    // Without a name or a known type the element is skipped, which can return 1 with *out still
    // NULL, so a caller has to test the pointer as well.
    if (name == nullptr || type_id == 0) {
        free(name);
        return _skip(reader);
    }
    auto* def = new (std::nothrow) vprop_def();
    if (def == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "out of memory");
    def->prop_id = -1;
    def->type_id = type_id;
    def->flags = VPROP_FLAG_XML | VPROP_FLAG_EDITOR | (has_tran ? VPROP_FLAG_TRAN : 0);
    // The heap copy now belongs to the definition, and vprop_def_free releases it.
    def->name = name;
    if (xmlTextReaderIsEmptyElement(reader) == 1) {
        *out = def;
        return 1;
    }
    const int depth = xmlTextReaderDepth(reader);
    std::string key;
    bool have_key = false;
    int r;
    while ((r = _next_child(reader, depth)) == 2) {
        if (_is(reader, "key")) {
            r = _read_text(reader, [&](const char* text) { key = text; });
            if (r != 2) break;
            have_key = true;
            continue;
        }
        // A pending key claims the next element whatever it is, so a format placed right after a
        // key is taken as that key's value and not as a format.
        if (have_key) {
            have_key = false;
            r = key == "default" ? _read_typed(reader, type_id, &def->default_value) : _skip(reader);
            if (r != 1 && r != 2) break;
            continue;
        }
        if (_is(reader, "format")) {
            vprop_fmt_arg* rec = nullptr;
            vprop_fmt_id fmt = VPROP_FMT_NONE;
            r = vprop_def_xml_read_format(reader, type_id, &fmt, &rec);
            if (r != 1) break;
            // A later format replaces an earlier one, whose argument must be freed before the
            // pointer is overwritten.
            delete def->fmt_arg;
            def->fmt_id = fmt;
            def->fmt_arg = rec;
            continue;
        }
        r = _skip(reader);
        if (r != 1) break;
    }
    // A half-read definition can be freed the same way as a full one, including its name and any
    // default already read.
    if (r != 1) {
        vprop_def_free(def);
        return r;
    }
    *out = def;
    return 1;
}

// Fit only for definitions made by vprop_def_xml_read or built alike: the name must come from
// malloc and the format argument from new.
void vprop_def_free(vprop_def* def) {
    if (def == nullptr) return;
    free(const_cast<char*>(def->name));
    delete def->fmt_arg;
    // The clearing reads the type id from the definition, so it has to come before the delete.
    vprop_clear(def, &def->default_value);
    delete def;
}

std::string vprop_def_editor_title(const vprop_def* def, int32_t element) {
    std::string t = std::string("$$") + (def->name != nullptr ? def->name : "");
    const vprop_fmt_arg* rec = def->fmt_arg;
    // For a property "pos" with element keys "x" and "y", element 1 gives "$$pos.y" and an element
    // past the keys just "$$pos". A negative element asks for the whole property's title, with
    // title_ns appended when set.
    if (element >= 0) {
        if (rec != nullptr && element < rec->key_count && rec->elem_keys != nullptr)
            t += std::string(".") + rec->elem_keys[element];
        return t;
    }
    if (rec != nullptr && rec->title_ns != nullptr) t += std::string(".") + rec->title_ns;
    return t;
}
