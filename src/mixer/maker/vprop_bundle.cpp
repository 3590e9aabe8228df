/*
 * Keeps one value cell per property of a maker and carries those values through copying,
 * comparison, editing and storage. The cells are in the order of the maker's prop_defs, so an
 * index picks both the definition and its value, and the definition's type and flags decide how
 * the cell is handled. Setting and reading values need an open change, from begin_change to
 * end_change, which collects the touched properties in modified_mask. Holders put copy-on-write on
 * top, so a bundle that is shared is not altered through them. Editor definitions are built from
 * the maker's definitions alone and own their strings.
 */
#include "mixer/maker/vprop_bundle.hpp"

#include "foundation/tdu_br.hpp"
#include "foundation/tdu_bw.hpp"
#include "foundation/tdu_enc.hpp"
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_libxml2.hpp"
#include "foundation/tdu_log.hpp"
#include "mixer/context/vres.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

const c3_class vprop_bundle_class{"vprop_bundle", &c3_array_class};
const c3_class vprop_holder_class{"vprop_holder", &c3_obj_class};
const c3_class vprop_bundle_editor_def_class{"vprop_bundle_editor_def", &c3_obj_class};

namespace {

constexpr const char* k_mod = "vprop_bundle";
constexpr int k_element = XML_READER_TYPE_ELEMENT;
constexpr int k_end_element = XML_READER_TYPE_END_ELEMENT;
constexpr int32_t k_indent_max = 127;

// The modified_mask bit of a property: index 3 gives 0x8. An index of 32 or more gives 0, which
// avoids an undefined shift but also means that a change to such a property leaves no trace in the
// mask.
uint32_t _bit(int32_t index) {
    return index >= 0 && index < 32 ? 1u << index : 0u;
}

// Compares the qualified name, so an element with a namespace prefix does not match the bare name.
bool _is(xmlTextReaderPtr reader, const char* name) {
    const xmlChar* n = xmlTextReaderConstName(reader);
    return n != nullptr && strcmp(reinterpret_cast<const char*>(n), name) == 0;
}

const vprop_def* _def(const vprop_bundle* me, int32_t index) {
    return me->vmaker->prop_defs[index];
}

// Shared body of the three object setters. The cell holds its own reference, so the caller keeps
// the one it passed in; a NULL obj empties the cell. Nothing checks that the property is of an
// object type, so the caller must pass the index of one.
void _set_obj(vprop_bundle* me, int32_t index, c3_obj* obj) {
    TDU_ASSERT(me->_change_in_progress);
    TDU_ASSERT(index >= 0 && index < me->count);
    vprop_value& cell = me->items[index];
    if (cell.obj != obj) {
        c3_release(cell.obj);
        cell.obj = c3_retain(obj);
    }
    // Set even when the same object is stored again: the mask says which properties were assigned,
    // not which ones differ.
    me->modified_mask |= _bit(index);
}

// vprop_default returns a borrowed value, so it goes through vprop_copy, which takes a reference
// for the cell and releases the old object. A plain assignment would leave the cell with a
// reference it does not own.
void _set_default(vprop_bundle* me, int32_t index) {
    vprop_value d = vprop_default(_def(me, index));
    vprop_copy(_def(me, index), &d, &me->items[index]);
}

// Appends v as the blob's 32-bit little-endian field.
void _put_le32(std::vector<uint8_t>& out, uint32_t v) {
    // The address is taken after the resize, because growing the vector may move its bytes. For
    // example 0x01020304 is appended as 04 03 02 01.
    out.resize(out.size() + 4);
    tdu_bw_u32le_at(out.data() + out.size() - 4, v);
}

// The value of a bundle property from the element the reader stands on: 1
// unless the reader failed.
int _read_value(vprop_bundle* me, int32_t index, xmlTextReaderPtr reader) {
    // Without an element there is no value to read, and -1 makes the caller stop.
    if (xmlTextReaderNodeType(reader) != k_element) return -1;
    const vprop_def* def = _def(me, index);
    vprop_value& cell = me->items[index];
    int r;
    switch (def->type_id) {
    case VPROP_TYPE_BOOL:
        r = vprop_xml_read_bool(reader, &cell.i32);
        break;
    case VPROP_TYPE_INT32:
        r = vprop_xml_read_integer(reader, &cell.i32);
        break;
    case VPROP_TYPE_FLOAT32:
        r = vprop_xml_read_real(reader, &cell.f32);
        break;
    case VPROP_TYPE_STRING: {
        // Read into a local reference first, so the old string stays in the cell until a new one
        // has arrived. detach then hands that reference to the cell without another retain.
        c3_ref<c3_string> s;
        r = vprop_xml_read_string(reader, &s);
        if (r == 2) {
            c3_release(cell.obj);
            cell.obj = s.detach();
        } else if (r != 1) {
            _set_default(me, index); // the text could not be read
        }
        break;
    }
    case VPROP_TYPE_IMAGE_DEF: {
        // The attribute has to be copied before the element is skipped, because the skip moves the
        // reader off the node that carries it. The text from libxml2 is freed with xmlFree, the
        // strdup copy with free.
        char* src = nullptr;
        if (_is(reader, "image")) {
            xmlChar* v = xmlTextReaderGetAttribute(reader, reinterpret_cast<const xmlChar*>("src"));
            if (v != nullptr) {
                src = strdup(reinterpret_cast<const char*>(v));
                xmlFree(v);
                if (src == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "out of memory");
            }
        }
        r = tdu_libxml2_skip_element(reader);
        // An image with a src ends as 2, like the other readers when they got a value. An image
        // without src, or another element, stays at 1 and falls to the default below.
        if (r == 1 && src != nullptr) {
            c3_ref<vres_image_def> d = vres_image_def_create();
            vres_image_def_set_src(d.get(), src);
            c3_release(cell.obj);
            cell.obj = d.detach();
            r = 2;
        }
        free(src);
        break;
    }
    default: // no XML form
        r = tdu_libxml2_skip_element(reader);
        break;
    }
    // Here 2 means a value was stored and 1 that the element was skipped. Both become 1 for the
    // caller, since the reader is in good order either way; 0 or a negative result is passed on as
    // the reader's error.
    if (r == 1) _set_default(me, index); // an element of another kind
    if (r == 1 || r == 2) return 1;
    return r;
}

// The blob text with surrounding white space removed.
std::string _trimmed(const char* text) {
    const char* b = text;
    // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
    // white space. Text of white space only gives an empty string, as the second loop stops at b.
    while (*b != 0 && static_cast<unsigned char>(*b) <= 0x20)
        ++b;
    const char* e = b + strlen(b);
    while (e > b && static_cast<unsigned char>(e[-1]) <= 0x20)
        --e;
    return std::string(b, e);
}

// Walks records of a 32-bit id, a 32-bit byte count and that many value bytes, both numbers
// little-endian. Properties without a record keep their value, and if an id occurs twice the later
// record wins. Fewer than 8 bytes left at the end cannot hold a record head and are ignored.
void _apply_blob(vprop_bundle* me, const uint8_t* data, size_t n) {
    size_t at = 0;
    while (n - at >= 8) {
        const int32_t id = static_cast<int32_t>(tdu_br_u32le_at(data + at));
        const int32_t size = static_cast<int32_t>(tdu_br_u32le_at(data + at + 4));
        // The sign is tested first, as a negative size would turn into a huge size_t. The loop
        // guarantees n - at >= 8, so the subtraction cannot wrap, and after this check at never
        // passes n. With n = 12 and at = 0 the largest size accepted is 4.
        if (size < 0 || static_cast<size_t>(size) > n - at - 8) {
            TDU_LOG_LIMITED(k_mod, TDU_LOG_WARNING, "WARNING: blob record id=%d size=%d runs past the blob",
                            id, size);
            return;
        }
        const uint8_t* value = data + at + 8;
        // Advanced before the record is interpreted, so that each continue below goes on with the
        // next record.
        at += 8 + static_cast<size_t>(size);
        // The id -1 marks the properties that are never stored in a blob:
        // a record of that id names none of them.
        if (id == -1) continue;
        int32_t index = -1;
        for (int32_t i = 0; i < me->vmaker->prop_count; ++i) {
            if (_def(me, i)->prop_id == id) {
                index = i;
                break;
            }
        }
        // An id the maker does not know is passed over by its size, so the records after it are
        // still read.
        if (index < 0) continue;
        const vprop_def* def = _def(me, index);
        vprop_value& cell = me->items[index];
        switch (def->type_id) {
        case VPROP_TYPE_BOOL:
        case VPROP_TYPE_INT32:
        case VPROP_TYPE_FLOAT32:
            if (size == 4) {
                memcpy(cell.bytes, value, 4);
            } else {
                TDU_LOG_LIMITED(k_mod, TDU_LOG_WARNING, "WARNING: ignored property id=%d size=%d", id, size);
            }
            break;
        case VPROP_TYPE_FLOAT32_LIST: {
            // Only whole floats are taken: a size of 10 gives 2 elements and drops the last 2
            // bytes. A size of 0 gives an empty list object, not NULL.
            c3_ref<c3_array> lst = c3_array_f32_create(size / 4);
            if (size >= 4) memcpy(lst->data, value, static_cast<size_t>(size / 4) * 4);
            c3_release(cell.obj);
            cell.obj = lst.detach();
            break;
        }
        default:
            TDU_LOG_LIMITED(k_mod, TDU_LOG_WARNING, "WARNING: ignored property id=%d", id);
            break;
        }
        me->modified_mask |= _bit(index);
    }
}

// The kind of editor entry for a property, or 0 for none. The format decides; only without a
// format, or with the centre format, does the type matter, and then just bool and string have an
// editor.
int32_t _editor_kind(const vprop_def* def) {
    switch (def->fmt_id) {
    case VPROP_FMT_NONE:
    case VPROP_FMT_CENTER:
        if (def->type_id == VPROP_TYPE_BOOL) return VPROP_EDITOR_BOOL;
        if (def->type_id == VPROP_TYPE_STRING) return VPROP_EDITOR_STRING;
        return 0;
    case VPROP_FMT_LINEAR_RANGE:
        return VPROP_EDITOR_LINEAR_RANGE;
    case VPROP_FMT_LIST:
        return VPROP_EDITOR_LIST_ELEMENT;
    case VPROP_FMT_COLOR:
        return VPROP_EDITOR_COLOR;
    case VPROP_FMT_DIRECTION:
        return VPROP_EDITOR_DIRECTION;
    case VPROP_FMT_DURATION:
        return VPROP_EDITOR_DURATION;
    case VPROP_FMT_REFRAMING_MODE:
        return VPROP_EDITOR_REFRAMING_MODE;
    case VPROP_FMT_OUTER_FILL_MODE:
        return VPROP_EDITOR_OUTER_FILL_MODE;
    case VPROP_FMT_FRAME_FORMAT:
        return VPROP_EDITOR_FRAME_FORMAT;
    default:
        return 0;
    }
}

uint32_t _float_bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

char* _dup(const char* text) {
    if (text == nullptr) return nullptr;
    char* d = strdup(text);
    if (d == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "out of memory");
    return d;
}

// The strings come from strdup and the array from new[], hence free for the one and delete[] for
// the other. Pointer and count are reset so that the definition can be filled again or destroyed
// afterwards.
void _free_entries(vprop_bundle_editor_def* me) {
    for (int32_t i = 0; i < me->entry_count; ++i) {
        free(me->entries[i].text);
        free(me->entries[i].title);
    }
    delete[] me->entries;
    me->entries = nullptr;
    me->entry_count = 0;
}

} // namespace

// ---- bundles --------------------------------------------------------------------

vprop_bundle::vprop_bundle(::vmaker* maker) : c3_array(nullptr, 8, maker->prop_count) {
    clazz = &vprop_bundle_class;
    vmaker = c3_ref<::vmaker>::retain(maker);
    if (count > 0) {
        items = new (std::nothrow) vprop_value[static_cast<size_t>(count)];
        if (items == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "cannot alloc vprop_bundle object");
        // The cells must start as zero: vprop_init and vprop_copy release the object already in a
        // cell, and stray bits there would be taken for a pointer.
        memset(static_cast<void*>(items), 0, sizeof(vprop_value) * static_cast<size_t>(count));
    }
    // The base array and items refer to the same memory; the destructor asserts that they still
    // agree.
    data = items;
}

// The object references are released while the maker is still held, because the definitions that
// tell which cells hold objects are reached through it. The base's data pointer is then set to
// NULL, so it does not outlive the cells.
vprop_bundle::~vprop_bundle() {
    TDU_ASSERT(data == items);
    for (int32_t i = 0; i < count; ++i)
        vprop_clear(vmaker->prop_defs[i], &items[i]);
    delete[] items;
    data = nullptr;
}

// A maker that needs a template must have its template_id before a bundle is made from it. The
// bundle starts with the default of each property, and the caller receives the only reference.
c3_ref<vprop_bundle> vprop_bundle_create(::vmaker* vmaker) {
    TDU_ASSERT(!vmaker->needs_a_template || vmaker->template_id);
    auto* b = new (std::nothrow) vprop_bundle(vmaker);
    if (b == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "cannot alloc vprop_bundle object");
    for (int32_t i = 0; i < b->count; ++i)
        vprop_init(vmaker->prop_defs[i], &b->items[i]);
    return c3_ref<vprop_bundle>::adopt(b);
}

// Objects are shared with the source, not duplicated: vprop_copy retains them. The mask and the
// change state are not carried over.
c3_ref<vprop_bundle> vprop_bundle_copy(const vprop_bundle* me) {
    auto* b = new (std::nothrow) vprop_bundle(me->vmaker.get());
    if (b == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "cannot alloc vprop_bundle object");
    for (int32_t i = 0; i < b->count; ++i)
        vprop_copy(_def(me, i), &me->items[i], &b->items[i]);
    return c3_ref<vprop_bundle>::adopt(b);
}

// Opens a change and forgets what the previous one touched. The caller must hold the only
// reference, as other owners would see the values move under them; vprop_holder_begin_change
// arranges that by copying.
void vprop_bundle_begin_change(vprop_bundle* me) {
    TDU_ASSERT(!me->_change_in_progress);
    TDU_ASSERT(c3_is_uniquely_referenced(me));
    me->_change_in_progress = true;
    me->modified_mask = 0;
}

void vprop_bundle_set_prop_val_res(vprop_bundle* me, int32_t index, c3_obj* obj) {
    _set_obj(me, index, obj);
}
void vprop_bundle_set_prop_val_image(vprop_bundle* me, int32_t index, c3_obj* obj) {
    _set_obj(me, index, obj);
}
void vprop_bundle_set_prop_val_obj(vprop_bundle* me, int32_t index, c3_obj* obj) {
    _set_obj(me, index, obj);
}

// modified_mask is left standing, so it can be read after the change until the next begin_change
// clears it.
void vprop_bundle_end_change(vprop_bundle* me) {
    TDU_ASSERT(me->_change_in_progress);
    me->_change_in_progress = false;
}

// The makers and counts are compared first, because the loop uses a's definitions for the cells of
// both bundles.
bool vprop_bundle_equals(const vprop_bundle* a, const vprop_bundle* b) {
    if (b == nullptr || !vmaker_equals(a->vmaker.get(), b->vmaker.get()) || a->count != b->count)
        return false;
    for (int32_t i = 0; i < a->count; ++i) {
        const vprop_def* def = _def(a, i);
        if ((def->flags & VPROP_FLAG_NOT_COMPARED) != 0) continue;
        if (!vprop_equals(def, &a->items[i], &b->items[i])) return false;
    }
    return true;
}

// Returns 0 when the bundles differ in an ordinary property or in their makers, 2 when all
// compared properties are equal, and 1 when the ordinary ones are equal but the maker also has
// transition properties. Those are not looked at, so 1 does not say whether they differ.
int32_t vprop_bundle_compare(const vprop_bundle* a, const vprop_bundle* b) {
    if (b == nullptr || !vmaker_equals(a->vmaker.get(), b->vmaker.get()) || a->count != b->count) return 0;
    int32_t result = 2;
    for (int32_t i = 0; i < a->count; ++i) {
        const vprop_def* def = _def(a, i);
        if ((def->flags & VPROP_FLAG_NOT_COMPARED) != 0) continue;
        if ((def->flags & VPROP_FLAG_TRAN) != 0) {
            result = 1;
            // The loop goes on, since an ordinary property further down may still differ and turn
            // the result into 0.
            continue;
        }
        if (!vprop_equals(def, &a->items[i], &b->items[i])) return 0;
    }
    return result;
}

// Looks only at properties that are persisted in the blob or in XML, so true means that there is
// something to store.
bool vprop_bundle_has_non_default_values(const vprop_bundle* me) {
    for (int32_t i = 0; i < me->count; ++i) {
        const vprop_def* def = _def(me, i);
        if ((def->flags & (VPROP_FLAG_BLOB | VPROP_FLAG_XML)) == 0) continue;
        if (!vprop_is_default(def, &me->items[i])) return true;
    }
    return false;
}

void vprop_bundle_write_props_to_xml(const vprop_bundle* me, FILE* file, const char* indent) {
    const char* in = indent != nullptr ? indent : "";
    std::string inner = std::string(in) + "\t";
    // Only the inner indent is cut, to 127 characters; the props tags use the indent as given.
    if (inner.size() > k_indent_max) inner.resize(k_indent_max);
    fprintf(file, "%s<props>\n", in);
    bool blob = false;
    for (int32_t i = 0; i < me->count; ++i) {
        const vprop_def* def = _def(me, i);
        // Defaults are left out, and reading does not touch absent properties. To get the same
        // values back, read into a bundle that still holds its defaults, as vprop_bundle_create
        // makes it.
        if (vprop_is_default(def, &me->items[i])) continue;
        // The blob flag wins over the XML flag, so a property with both is written once. Blob
        // properties are only noted here and go together into a single pblob element after the
        // keys.
        if ((def->flags & VPROP_FLAG_BLOB) != 0) {
            blob = true;
        } else if ((def->flags & VPROP_FLAG_XML) != 0) {
            fprintf(file, "%s<key>%s</key>\n", inner.c_str(), def->name);
            vprop_xml_write_value(file, inner.c_str(), def, &me->items[i]);
        }
    }
    if (blob) {
        fprintf(file, "%s<pblob>", inner.c_str());
        vprop_bundle_write_props_to_blob(me, file);
        fputs("</pblob>\n", file);
    }
    fprintf(file, "%s</props>\n", in);
}

// Writes the records that _apply_blob reads, as hex digits. An int32 property with id 5 and value
// 1 gives 05000000 04000000 01000000 without the spaces: 12 bytes, 24 digits. If no blob property
// differs from its default, nothing is written.
void vprop_bundle_write_props_to_blob(const vprop_bundle* me, FILE* file) {
    std::vector<uint8_t> bytes;
    for (int32_t i = 0; i < me->count; ++i) {
        const vprop_def* def = _def(me, i);
        if ((def->flags & VPROP_FLAG_BLOB) == 0 || vprop_is_default(def, &me->items[i])) continue;
        const vprop_value& cell = me->items[i];
        _put_le32(bytes, static_cast<uint32_t>(def->prop_id));
        switch (def->type_id) {
        case VPROP_TYPE_BOOL:
        case VPROP_TYPE_INT32:
        case VPROP_TYPE_FLOAT32:
            _put_le32(bytes, 4);
            bytes.insert(bytes.end(), cell.bytes, cell.bytes + 4);
            break;
        case VPROP_TYPE_FLOAT32_LIST: {
            auto* lst = static_cast<const c3_array*>(cell.obj);
            // A NULL list is written with size 0, just like an empty one, and comes back as an
            // empty list.
            const int32_t n = lst != nullptr ? lst->count : 0;
            _put_le32(bytes, static_cast<uint32_t>(4 * n));
            if (n > 0) {
                auto* p = static_cast<const uint8_t*>(lst->data);
                bytes.insert(bytes.end(), p, p + 4 * static_cast<size_t>(n));
            }
            break;
        }
        default:
            tdu_assert_failed("false", TDU_HERE);
        }
    }
    if (bytes.empty()) return;
    // One byte longer than the digits; fwrite leaves that last byte out.
    std::string hex(bytes.size() * 2 + 1, '\0');
    tdu_hex_encode(bytes.data(), static_cast<int32_t>(bytes.size()), hex.data(),
                   static_cast<int32_t>(hex.size()));
    fwrite(hex.data(), 1, bytes.size() * 2, file);
}

// Reads the text of the current element, whatever its name: it serves both pblob and a props
// element in hex format. The result is that of reading the text; bad blob content is logged and
// does not change it.
int vprop_bundle_read_props_from_blob(vprop_bundle* me, xmlTextReaderPtr reader) {
    TDU_ASSERT(me->_change_in_progress);
    char* text = nullptr;
    int r = tdu_libxml2_read_element_text(reader, &text);
    if (text == nullptr) return r;
    const std::string hex = _trimmed(text);
    free(text);
    const size_t n = hex.size() / 2;
    // Less than one record head, so there is nothing to apply.
    if (n < 8) return r;
    std::vector<uint8_t> bytes(n);
    const char* end = nullptr;
    const int32_t got = tdu_hex_decode(hex.c_str(), &end, bytes.data(), static_cast<int32_t>(n));
    if (static_cast<size_t>(got) != n || hex.size() % 2 != 0) {
        // Odd or non-hex text ends the blob where it stops being whole bytes.
        TDU_LOG_LIMITED(k_mod, TDU_LOG_WARNING, "WARNING: blob text is not whole hex bytes after %d bytes",
                        got);
    }
    // What was decoded before the bad spot is still applied. With 25 digits n is 12: the odd digit
    // causes the warning, and the 12 whole bytes are used.
    _apply_blob(me, bytes.data(), static_cast<size_t>(got));
    return r;
}

// Expects the reader on a props element and returns 1 once its end is reached, -1 if the structure
// is not as expected, else the reader's result. Values already read stay in the bundle on failure.
// A key element names the property for the next value element.
int vprop_bundle_read_props_from_xml(vprop_bundle* me, xmlTextReaderPtr reader) {
    TDU_ASSERT(me->_change_in_progress);
    if (reader == nullptr) return -1;
    if (xmlTextReaderNodeType(reader) != k_element || !_is(reader, "props")) return -1;
    xmlChar* format = xmlTextReaderGetAttribute(reader, reinterpret_cast<const xmlChar*>("format"));
    const bool hex = format != nullptr && xmlStrEqual(format, reinterpret_cast<const xmlChar*>("hex"));
    xmlFree(format);
    if (hex) return vprop_bundle_read_props_from_blob(me, reader);
    // libxml2 reports no end node for an empty element, so the loop below would run on past it.
    if (xmlTextReaderIsEmptyElement(reader) == 1) return 1;
    const int depth = xmlTextReaderDepth(reader);
    std::string key;
    bool have_key = false;
    for (;;) {
        int r = tdu_libxml2_read(reader);
        if (r != 1) return r;
        const int d = xmlTextReaderDepth(reader), type = xmlTextReaderNodeType(reader);
        // Back at the depth of props or above it, only the closing tag of props is a proper end.
        if (d <= depth) {
            if (d == depth && type == k_end_element) return _is(reader, "props") ? 1 : -1;
            return -1;
        }
        // Passes over white space, comments and anything nested deeper; only direct child elements
        // count.
        if (d != depth + 1 || type != k_element) continue;
        if (_is(reader, "pblob")) {
            r = vprop_bundle_read_props_from_blob(me, reader);
            if (r != 1) return r;
            continue;
        }
        if (_is(reader, "key")) {
            char* text = nullptr;
            r = tdu_libxml2_read_element_text(reader, &text);
            key = text != nullptr ? text : "";
            free(text);
            if (r != 1) return r;
            have_key = true;
            continue;
        }
        // A value with no key before it is ignored. The key is used up by one value, so a second
        // value in a row is ignored as well.
        if (!have_key) continue;
        have_key = false;
        const int32_t index = vmaker_prop_index(me->vmaker.get(), key.c_str());
        // Unknown names and properties that are not persisted are skipped as a whole element. A
        // blob property is accepted by key too, although the writer puts it into pblob.
        if (index < 0 || (_def(me, index)->flags & (VPROP_FLAG_BLOB | VPROP_FLAG_XML)) == 0) {
            r = tdu_libxml2_skip_element(reader);
            if (r != 1) return r;
            continue;
        }
        r = _read_value(me, index, reader);
        // Marked before the result is checked, because _read_value may have set the cell to its
        // default even when the reader failed.
        me->modified_mask |= _bit(index);
        if (r != 1) return r;
    }
}

// ---- holders ----------------------------------------------------------------------

c3_ref<vprop_holder> vprop_holder_create(vprop_bundle* props) {
    auto* h = new (std::nothrow) vprop_holder();
    if (h == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "cannot alloc VPROP_HOLDER object");
    h->props = c3_ref<vprop_bundle>::retain(props);
    return c3_ref<vprop_holder>::adopt(h);
}

// Copies the bundle first if anyone else refers to it, so that they keep the old values and the
// bundle's own uniqueness assertion holds. The holder may have a different bundle afterwards: a
// props pointer fetched before this call must not be used for the change.
void vprop_holder_begin_change(vprop_holder* me) {
    TDU_ASSERT(!me->_change_in_progress);
    me->_change_in_progress = true;
    if (!c3_is_uniquely_referenced(me->props.get())) me->props = vprop_bundle_copy(me->props.get());
    vprop_bundle_begin_change(me->props.get());
}

void vprop_holder_set_prop_val_res(vprop_holder* me, int32_t index, c3_obj* obj) {
    TDU_ASSERT(me->_change_in_progress);
    vprop_bundle_set_prop_val_res(me->props.get(), index, obj);
}
void vprop_holder_set_prop_val_image(vprop_holder* me, int32_t index, c3_obj* obj) {
    TDU_ASSERT(me->_change_in_progress);
    vprop_bundle_set_prop_val_image(me->props.get(), index, obj);
}
void vprop_holder_set_prop_val_obj(vprop_holder* me, int32_t index, c3_obj* obj) {
    TDU_ASSERT(me->_change_in_progress);
    vprop_bundle_set_prop_val_obj(me->props.get(), index, obj);
}

void vprop_holder_end_change(vprop_holder* me) {
    TDU_ASSERT(me->_change_in_progress);
    me->_change_in_progress = false;
    vprop_bundle_end_change(me->props.get());
}

// ---- editor definitions ---------------------------------------------------------------

vprop_bundle_editor_def::~vprop_bundle_editor_def() {
    _free_entries(this);
    free(name);
}

c3_ref<vprop_bundle_editor_def> vprop_bundle_editor_def_create() {
    auto* d = new (std::nothrow) vprop_bundle_editor_def();
    if (d == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "cannot alloc vprop_bundle_editor_def object");
    return c3_ref<vprop_bundle_editor_def>::adopt(d);
}

// Replaces the entries with deep copies, so the caller keeps its array and strings. The old
// entries are freed first, so the array passed in must not be the definition's own. A count of 0
// or less just empties the definition.
void vprop_bundle_editor_def_set_entries(vprop_bundle_editor_def* me, const vprop_editor_entry* entries,
                                         int32_t count) {
    _free_entries(me);
    if (count <= 0) return;
    me->entries = new (std::nothrow) vprop_editor_entry[static_cast<size_t>(count)];
    if (me->entries == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "cannot alloc vprop_bundle_editor_def object");
    for (int32_t i = 0; i < count; ++i) {
        // The plain copy brings over the caller's string pointers as well; the next two lines
        // replace them with owned duplicates.
        me->entries[i] = entries[i];
        me->entries[i].text = _dup(entries[i].text);
        me->entries[i].title = _dup(entries[i].title);
    }
    me->entry_count = count;
}

// Builds one entry per editable property, or one per element for a list. titles and entries grow
// in step, so titles[i] belongs to entries[i]; a new path that adds an entry must add its title
// too.
c3_ref<vprop_bundle_editor_def> vprop_bundle_editor_def_create_for(const ::vmaker* maker) {
    std::vector<int32_t> order;
    for (int32_t i = 0; i < maker->prop_count; ++i) {
        if ((maker->prop_defs[i]->flags & VPROP_FLAG_EDITOR) != 0) order.push_back(i);
    }
    // The stable sort keeps properties of equal display_order in definition order: orders 2, 1, 1
    // give the indexes 1, 2, 0.
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
        return maker->prop_defs[a]->display_order < maker->prop_defs[b]->display_order;
    });
    std::vector<std::string> titles;
    std::vector<vprop_editor_entry> entries;
    titles.reserve(64);
    for (int32_t index : order) {
        const vprop_def* def = maker->prop_defs[index];
        const int32_t kind = _editor_kind(def);
        if (kind == 0) continue;
        vprop_editor_entry e;
        e.kind = kind;
        e.flag = (def->flags & VPROP_FLAG_EDITOR_FLAG) != 0 ? 1 : 0;
        e.prop_index = index;
        const vprop_fmt_arg* rec = def->fmt_arg;
        if (kind == VPROP_EDITOR_LIST_ELEMENT) {
            int32_t n = 0;
            if (rec != nullptr) {
                n = rec->elem_count;
            } else {
                // Without a format record the length comes from the default list, none if that is
                // NULL, and the elements range from 0 to 1. A default of 3 floats gives three
                // entries with params[0] of 0, 1 and 2.
                vprop_value d = vprop_default(def);
                n = d.obj != nullptr ? static_cast<const c3_array*>(d.obj)->count : 0;
            }
            for (int32_t j = 0; j < n; ++j) {
                titles.push_back(vprop_def_editor_title(def, j));
                e.params[0] = static_cast<uint32_t>(j);
                e.params[1] = rec != nullptr ? _float_bits(rec->elem_min) : 0;
                e.params[2] = _float_bits(rec != nullptr ? rec->elem_max : 1.0f);
                entries.push_back(e);
            }
            continue;
        }
        if (kind == VPROP_EDITOR_LINEAR_RANGE) {
            // The words are passed on as raw bits, so an integer range stays integer and a float
            // range stays float. The plain 0 used without a record is also the bit pattern of
            // 0.0f.
            e.params[0] = rec != nullptr ? rec->min.u : 0;
            e.params[1] = rec != nullptr ? rec->max.u : _float_bits(1.0f);
        }
        titles.push_back(vprop_def_editor_title(def));
        entries.push_back(e);
    }
    // The titles are kept in a vector that may have moved while growing:
    // point the entries at them only now.
    for (size_t i = 0; i < entries.size(); ++i)
        entries[i].title = titles[i].data();
    c3_ref<vprop_bundle_editor_def> d = vprop_bundle_editor_def_create();
    // The strings are duplicated here, before titles goes out of scope and takes the originals
    // with it.
    vprop_bundle_editor_def_set_entries(d.get(), entries.data(), static_cast<int32_t>(entries.size()));
    d->name = _dup(maker->name);
    return d;
}
