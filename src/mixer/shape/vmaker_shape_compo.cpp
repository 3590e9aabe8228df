/*
 * Turns a template in XML into a default shape composition, property definitions, bindings and an
 * editor description, then drives filters from the values kept in a property holder. Property 0
 * holds the composition and property 1 the loaded resources, and the steps below meet in these two
 * slots. process_props fills an empty slot 0 and runs the bindings, enqueue_loads asks for the
 * resources the shapes still lack, and the load handler stores each result in slot 1.
 * update_filter then passes both objects to the filter. A template must have been read, or the
 * default one chosen, before process_props runs.
 */
#include "mixer/shape/vmaker_shape_compo.hpp"

#include "foundation/tdu_apl.hpp"
#include "foundation/tdu_enc.hpp"
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_file.hpp"
#include "foundation/tdu_libxml2.hpp"
#include "foundation/tdu_log.hpp"
#include "mixer/shape/vfilter_shape_compo.hpp"
#include "mixer/maker/vprop_bundle.hpp"
#include "mixer/maker/vprop_defs.hpp"
#include "mixer/shape/vshape_binding.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unistd.h>

const c3_class vmaker_shape_compo_class{"vmaker_shape_compo", &vmaker_class};

namespace {

constexpr const char* k_mod = "vmaker_shape_compo";

const char* cstr(const xmlChar* s) {
    return reinterpret_cast<const char*>(s);
}

bool is_named(xmlTextReaderPtr reader, const char* name) {
    const char* n = cstr(xmlTextReaderConstName(reader));
    return n != nullptr && strcmp(n, name) == 0;
}

// The attribute's text, or "" with *present false when absent.
std::string attribute(xmlTextReaderPtr reader, const char* name, bool* present = nullptr) {
    // libxml2 returns a copy that the caller owns, so it is moved into a std::string and released
    // with xmlFree here; callers never handle the raw pointer.
    xmlChar* v = xmlTextReaderGetAttribute(reader, reinterpret_cast<const xmlChar*>(name));
    if (present != nullptr) *present = v != nullptr;
    if (v == nullptr) return std::string();
    std::string r(cstr(v));
    xmlFree(v);
    return r;
}

bool has_attribute(xmlTextReaderPtr reader, const char* name) {
    bool present = false;
    attribute(reader, name, &present);
    return present;
}

// Takes every control character as blank, not just space and tab. The argument is unsigned so that
// the bytes of UTF-8 sequences, 0x80 and above, don't compare as negative and count as blank.
bool is_blank(unsigned char c) {
    return c <= 0x20 && c != '\0';
}

// The non-blank lines of text, without the indentation they share and
// without their trailing blanks.
std::vector<std::string> template_lines(const char* text) {
    // Works in two passes: the first collects the lines and trims their ends, the second removes
    // the smallest indentation found. Lines indented by 2, 3 and 2 tabs come out with 0, 1 and 0.
    // Blanks are counted by character, so a tab weighs the same as a space.
    std::vector<std::string> kept;
    const char* p = text;
    while (*p != '\0') {
        const char* e = p;
        while (*e != '\0' && *e != '\n' && *e != '\r')
            ++e;
        std::string line(p, e);
        while (!line.empty() && is_blank(static_cast<unsigned char>(line.back())))
            line.pop_back();
        if (!line.empty()) kept.push_back(line);
        // Steps over one line-end character only. A "\r\n" pair therefore yields an extra empty
        // line between the two, which the test above drops.
        p = *e != '\0' ? e + 1 : e;
    }
    // Stays at SIZE_MAX only when no line was kept, and then the erasing loop has nothing to do.
    size_t cut = SIZE_MAX;
    for (const auto& l : kept) {
        size_t n = 0;
        while (n < l.size() && is_blank(static_cast<unsigned char>(l[n])))
            ++n;
        cut = std::min(cut, n);
    }
    for (auto& l : kept)
        l.erase(0, cut);
    return kept;
}

// Position of a two-letter code in the language list; -1 when absent.
int32_t language_rank(const char* languages, const std::string& lang) {
    if (lang.empty() || languages == nullptr) return -1;
    int32_t rank = 0;
    const char* p = languages;
    while (*p != '\0') {
        const char* e = strchr(p, ',');
        // Whole entries are compared, length first, so that "e" doesn't match "en". With the list
        // "de,en,fr", "en" gives 1 and "it" gives -1; a lower rank is a more preferred language.
        const size_t n = e != nullptr ? static_cast<size_t>(e - p) : strlen(p);
        if (n == lang.size() && strncmp(p, lang.c_str(), n) == 0) return rank;
        ++rank;
        if (e == nullptr) break;
        p = e + 1;
    }
    return -1;
}

// The two properties every template has: the composition at index 0 and its resources at index 1.
// Code below uses these indices directly, so the assertion guards the count they depend on.
const vprop_def_lst& builtins() {
    const vprop_def_lst* l = vprop_defs_by_name("shape-composition");
    TDU_ASSERT(l != nullptr && l->count == 2);
    return *l;
}

// Copies the bit pattern rather than converting the value, so that a float can travel in an
// integer editor parameter: 1.0f becomes 0x3f800000, not 1.
uint32_t float_bits(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof u);
    return u;
}

// An editor entry being built while the reader is inside its element. prop stays -1 until a usable
// property is found, and title_rank starts at the maximum so that the first title in a listed
// language is taken.
struct editor_item {
    int32_t kind = 0;
    int32_t prop = -1;
    int32_t arg1 = 0;
    int32_t arg2 = 0;
    std::string title;
    int32_t title_rank = INT32_MAX;
    bool has_title = false;
};

} // namespace

vmaker_shape_compo::vmaker_shape_compo() {
    clazz = &vmaker_shape_compo_class;
    name = "shape-composition";
    needs_a_template = true;
}

namespace {

// Frees the definitions this maker owns. The property list is built from the same pointers, so it
// has to be dropped with _vmaker_free_prop_lst first, as both callers do.
void free_tmpl_defs(vmaker_shape_compo* me) {
    for (const vprop_def* d : me->_tmpl_defs)
        vprop_def_free(const_cast<vprop_def*>(d));
    me->_tmpl_defs.clear();
}

void set_prop_list(vmaker_shape_compo* me) {
    // The built-in definitions go first, which is what puts the composition at index 0 and the
    // resources at index 1; the template's own properties follow them.
    const vprop_def_lst lsts[2] = {builtins(),
                                   {me->_tmpl_defs.data(), static_cast<int32_t>(me->_tmpl_defs.size())}};
    _vmaker_init_prop_lst(me, lsts, 2);
}

// Gives -1 both for an unknown name and for a property of another type. It searches the list as it
// stands at the time of the call, so an editor element can refer only to properties whose propdefs
// element has already been read.
int32_t typed_prop(const vmaker* me, const std::string& name, vprop_type_id type) {
    const int32_t i = vmaker_prop_index(me, name.c_str());
    return i >= 0 && me->prop_defs[i]->type_id == type ? i : -1;
}

// Starts an item for the element the reader stands on; false when the
// element is no item or its main property is not usable.
bool start_item(const vmaker* me, xmlTextReaderPtr reader, editor_item* it) {
    struct simple {
        const char* element;
        vprop_type_id type;
        int32_t kind;
    };
    static const simple k_simple[] = {
        {"boolean", VPROP_TYPE_BOOL, VPROP_EDITOR_BOOL},
        {"color", VPROP_TYPE_INT32, VPROP_EDITOR_COLOR},
        {"direction", VPROP_TYPE_FLOAT32, VPROP_EDITOR_DIRECTION},
        {"duration", VPROP_TYPE_FLOAT32, VPROP_EDITOR_DURATION},
        {"reframing", VPROP_TYPE_INT32, VPROP_EDITOR_REFRAMING_MODE},
        {"outer-fill-mode", VPROP_TYPE_INT32, VPROP_EDITOR_OUTER_FILL_MODE},
        {"frame-format", VPROP_TYPE_FLOAT32, VPROP_EDITOR_FRAME_FORMAT},
    };
    *it = editor_item();
    for (const auto& s : k_simple) {
        if (!is_named(reader, s.element)) continue;
        it->kind = s.kind;
        it->prop = typed_prop(me, attribute(reader, "prop"), s.type);
        return it->prop >= 0;
    }
    if (is_named(reader, "range")) {
        it->kind = VPROP_EDITOR_LINEAR_RANGE;
        it->prop = typed_prop(me, attribute(reader, "prop"), VPROP_TYPE_FLOAT32);
        bool has_min = false;
        bool has_max = false;
        const std::string mn = attribute(reader, "min", &has_min);
        const std::string mx = attribute(reader, "max", &has_max);
        // The bounds are stored as float bits, and a missing attribute means 0 for the minimum and
        // 1 for the maximum. Whoever reads params[0] and params[1] of a linear range has to turn
        // the bits back into floats.
        it->arg1 = static_cast<int32_t>(float_bits(has_min ? vprop_parse_real(mn.c_str()) : 0.0f));
        it->arg2 = static_cast<int32_t>(float_bits(has_max ? vprop_parse_real(mx.c_str()) : 1.0f));
        return it->prop >= 0;
    }
    if (is_named(reader, "text")) {
        const bool multi = attribute(reader, "format") == "multi-line";
        it->kind = multi ? VMAKER_SHAPE_EDITOR_MULTILINE : VPROP_EDITOR_STRING;
        // "text-prop" wins over "prop" when both are given; the font-family element below prefers
        // "prop" to its longer name.
        const char* key = has_attribute(reader, "text-prop") ? "text-prop" : "prop";
        it->prop = typed_prop(me, attribute(reader, key), VPROP_TYPE_STRING);
        if (multi) it->arg1 = vmaker_prop_index(me, attribute(reader, "align-prop").c_str());
        return it->prop >= 0;
    }
    if (is_named(reader, "font-family")) {
        it->kind = VMAKER_SHAPE_EDITOR_FONT_FAMILY;
        const char* key = has_attribute(reader, "prop") ? "prop" : "family-prop";
        it->prop = typed_prop(me, attribute(reader, key), VPROP_TYPE_STRING);
        // Italic and bold are optional: -1 in arg1 or arg2 says the template offers no such
        // property, and the item is still kept as long as the family is usable.
        it->arg1 = typed_prop(me, attribute(reader, "italic-prop"), VPROP_TYPE_BOOL);
        it->arg2 = typed_prop(me, attribute(reader, "bold-prop"), VPROP_TYPE_BOOL);
        return it->prop >= 0;
    }
    if (is_named(reader, "font-style")) {
        it->kind = VMAKER_SHAPE_EDITOR_FONT_STYLE;
        it->prop = typed_prop(me, attribute(reader, "italic-prop"), VPROP_TYPE_BOOL);
        it->arg1 = typed_prop(me, attribute(reader, "bold-prop"), VPROP_TYPE_BOOL);
        // One of the two properties is enough, so an entry of this kind can have a prop_index of
        // -1 with only the bold property set in params[0].
        return it->prop >= 0 || it->arg1 >= 0;
    }
    if (is_named(reader, "text-align")) {
        it->kind = VMAKER_SHAPE_EDITOR_TEXT_ALIGN;
        it->prop = typed_prop(me, attribute(reader, "prop"), VPROP_TYPE_INT32);
        bool has_choice = false;
        const std::string choice = attribute(reader, "choice", &has_choice);
        int32_t bits = 0;
        // Builds a mask of the alignments on offer: "lr" gives 1 | 4 = 5, and letters other than
        // l, c, r and j add nothing. Without the attribute all four are offered (15), whereas an
        // empty attribute offers none (0).
        for (char c : choice)
            bits |= c == 'l' ? 1 : c == 'c' ? 2 : c == 'r' ? 4 : c == 'j' ? 8 : 0;
        it->arg1 = has_choice ? bits : 15;
        return it->prop >= 0;
    }
    return false;
}

// Walks the whole editor subtree as one flat stream of nodes. An item is opened at its start
// element, gathers titles while pending, and becomes an entry at the next end element; headers and
// the section number are carried along between items.
int read_editor(vmaker_shape_compo* me, xmlTextReaderPtr reader) {
    const char* langs = me->languages != nullptr ? me->languages : tdu_preferred_languages();
    std::vector<vprop_editor_entry> entries;
    struct item_texts {
        std::string header, title;
        bool has_header, has_title;
    };
    // Growing the vector moves the strings, and a short string keeps its characters inside the
    // object itself, so a pointer taken before the last push_back could dangle.
    std::vector<item_texts> texts; // beside entries; pointers are set at the end
    bool pending = false;
    editor_item item;
    std::string header;
    bool has_header = false;
    int32_t header_rank = INT32_MAX;
    int32_t section = 0;
    int result = 1;

    auto produce = [&]() {
        vprop_editor_entry e;
        e.kind = item.kind;
        e.section = section;
        e.prop_index = item.prop;
        e.params[0] = static_cast<uint32_t>(item.arg1);
        e.params[1] = static_cast<uint32_t>(item.arg2);
        entries.push_back(e);
        texts.push_back({header, item.title, has_header, item.has_title});
        // A header belongs to the first item that follows it; clearing it here keeps the later
        // items from repeating it.
        has_header = false;
        header.clear();
        pending = false;
    };

    if (!xmlTextReaderIsEmptyElement(reader)) {
        const int depth = xmlTextReaderDepth(reader);
        for (;;) {
            const int r = tdu_libxml2_read(reader);
            // 1 means a node was read. Anything else, the end of the input or an error, stops the
            // walk and becomes the result, though the entries gathered so far are still put into
            // the definition.
            if (r != 1) {
                result = r;
                break;
            }
            const int type = xmlTextReaderNodeType(reader);
            if (type == XML_READER_TYPE_END_ELEMENT) {
                // The first end element met while an item is pending completes it, so an item's
                // titles have to stand inside it.
                if (pending) produce();
                const int d = xmlTextReaderDepth(reader);
                // An end element has the depth of its start element, so equal depth means the
                // editor element itself has closed.
                if (d == depth) break;
                // Only sections directly below the editor are counted. Items take the number
                // current when they are completed, so those of the first section get 0 and those
                // of the second get 1. The header rank starts afresh for the next section.
                if (d == depth + 1 && is_named(reader, "section")) {
                    ++section;
                    header_rank = INT32_MAX;
                }
                continue;
            }
            if (type != XML_READER_TYPE_ELEMENT) continue;
            const bool is_title = is_named(reader, "title");
            if (is_title || is_named(reader, "header")) {
                // The language is read before the text, because reading the text moves the reader
                // off the start element that carries the attribute.
                const int32_t rank = language_rank(langs, attribute(reader, "lang"));
                char* text = nullptr;
                const int t = tdu_libxml2_read_element_text(reader, &text);
                if (t != 1) {
                    free(text);
                    result = t;
                    break;
                }
                if (rank >= 0) {
                    // A title counts only within an open item, and only when its language ranks
                    // better than the one held. With "de,en", an "en" title (1) gives way to a
                    // later "de" title (0), while a "fr" title (-1) was already ruled out. On
                    // equal ranks the first stays.
                    if (is_title && pending && rank < item.title_rank) {
                        item.title = text;
                        item.title_rank = rank;
                        item.has_title = true;
                    } else if (!is_title && rank < header_rank) {
                        header = text;
                        header_rank = rank;
                        has_header = true;
                    }
                }
                free(text);
                continue;
            }
            // While an item is pending no other can start. Elements that are no items, such as a
            // section, are simply passed by, and their children are met on the following reads.
            if (!pending && start_item(me, reader, &item)) {
                pending = true;
                // The reader reports no end element for an empty one like <boolean prop="x"/>, so
                // the entry has to be made at once.
                if (xmlTextReaderIsEmptyElement(reader)) produce();
            }
        }
    }
    // Both vectors are complete and no longer move, so the text pointers can be taken now. A null
    // pointer marks a missing header or title, as opposed to an empty one.
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i].text = texts[i].has_header ? texts[i].header.data() : nullptr;
        entries[i].title = texts[i].has_title ? texts[i].title.data() : nullptr;
    }
    c3_ref<vprop_bundle_editor_def> def = vprop_bundle_editor_def_create();
    vprop_bundle_editor_def_set_entries(def.get(), entries.data(), static_cast<int32_t>(entries.size()));
    const std::string ident =
        std::string(me->name) + ":" + (me->template_id != nullptr ? me->template_id : "");
    def->name = strdup(ident.c_str());
    if (def->name == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "out of memory");
    me->editor_def = def;
    return result;
}

int read_propdefs(vmaker_shape_compo* me, xmlTextReaderPtr reader) {
    // A second propdefs element replaces the first. The list goes before the definitions it was
    // built from.
    _vmaker_free_prop_lst(me);
    free_tmpl_defs(me);
    const int r = tdu_libxml2_each_child(reader, [&]() -> int {
        if (!is_named(reader, "propdef")) return tdu_libxml2_skip_element(reader);
        vprop_def* def = nullptr;
        const int d = vprop_def_xml_read(reader, &def);
        if (d != 1) return d;
        // A result of 1 with no definition is allowed for: that element is passed over and the
        // reading goes on.
        if (def != nullptr) me->_tmpl_defs.push_back(def);
        return 1;
    });
    // Done even when a child failed, so that the property list again matches the definitions now
    // held.
    set_prop_list(me);
    return r;
}

int read_bindings(vmaker_shape_compo* me, xmlTextReaderPtr reader) {
    return tdu_libxml2_each_child(reader, [&]() -> int {
        if (!is_named(reader, "binding")) return tdu_libxml2_skip_element(reader);
        c3_ref<vshape_binding> b = vshape_binding_create();
        const int l = vshape_binding_load(b.get(), me, reader);
        if (l < 1) return l;
        // A result of 2 adds the binding to the maker; 1 means the element was read but the
        // binding is left out, and anything lower ends the reading. The list is created with the
        // first binding kept, so it stays null for a template without any.
        if (l == 2) {
            if (!me->bindings) me->bindings = c3_obj_list_create();
            c3_obj_list_add(me->bindings.get(), b.get());
        }
        return 1;
    });
}

bool already_has_template(const vmaker_shape_compo* me) {
    if (!me->_def_compo && me->template_id == nullptr) return false;
    tdu_log(k_mod, TDU_LOG_ERROR, "template provided twice: the first one (\"%s\") is kept",
            me->template_id != nullptr ? me->template_id : "");
    return true;
}

} // namespace

vmaker_shape_compo::~vmaker_shape_compo() {
    _vmaker_free_prop_lst(this);
    free_tmpl_defs(this);
}

bool vmaker_shape_compo::has_template() const {
    // The default template has an id but no lines, so it doesn't count here and write_template
    // writes nothing for it.
    return template_id != nullptr && !lines.empty();
}

void vmaker_shape_compo::write_template(FILE* file, const char* indent) const {
    if (!has_template()) return;
    // The id may come from outside: escaped so that the journal stays well
    // formed whatever it holds.
    char* id = tdu_xml_enc_a(template_id, "&<>\"'\n\r");
    if (id == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "out of memory");
    fprintf(file, "%s<template id=\"%s\">\n", indent, id);
    free(id);
    // The lines are written unescaped because they are markup already, taken from the template's
    // inner XML; only the common indentation and blank lines were removed.
    for (const auto& l : lines)
        fprintf(file, "%s\t%s\n", indent, l.c_str());
    fprintf(file, "%s</template>\n", indent);
}

int vmaker_shape_compo::read_template_from_xml(xmlTextReaderPtr reader) {
    // The first template stays in force. The element is still skipped as a whole, so that the
    // caller's reader ends up past it.
    if (already_has_template(this)) return tdu_libxml2_skip_element(reader);
    _def_compo = vshape_compo_create();
    bool has_id = false;
    const std::string id = attribute(reader, "id", &has_id);
    template_id = has_id ? strdup(id.c_str()) : tdu_apl_uuid_string();
    if (template_id == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "out of memory");

    // Taking the inner XML leaves the reader on the template element, so its children can still be
    // read one by one below. The copy is kept for write_template only; the composition is built
    // from the children.
    xmlChar* inner = xmlTextReaderReadInnerXml(reader);
    lines = template_lines(inner != nullptr ? cstr(inner) : "");
    xmlFree(inner);

    bool had_propdefs = false;
    // Children are handled in document order, and their order matters: bindings and editor are
    // read against the maker as the elements before them have left it. Unknown elements are
    // skipped, and "ftype" also ends in the skip once its value is taken.
    const int r = tdu_libxml2_each_child(reader, [&]() -> int {
        if (is_named(reader, "shapes")) return vshape_compo_load_shapes(_def_compo.get(), reader);
        if (is_named(reader, "animations")) return vshape_compo_load_animations(_def_compo.get(), reader);
        if (is_named(reader, "propdefs")) {
            had_propdefs = true;
            return read_propdefs(this, reader);
        }
        if (is_named(reader, "bindings")) return read_bindings(this, reader);
        if (is_named(reader, "editor")) return read_editor(this, reader);
        if (is_named(reader, "ftype")) {
            const std::string v = attribute(reader, "value");
            kind = vmaker_kind_from_name(v.c_str());
            if (kind == VMAKER_KIND_OVERLAY) is_overlay = true;
        }
        return tdu_libxml2_skip_element(reader);
    });
    // Without a propdefs element the list hasn't been set yet; it then holds the built-in
    // properties alone.
    if (!had_propdefs) set_prop_list(this);
    return r;
}

void vmaker_shape_compo::use_default_template() {
    if (already_has_template(this)) return;
    _def_compo = vshape_compo_create();
    template_id = strdup("default");
    if (template_id == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "out of memory");
    set_prop_list(this);
}

int32_t vmaker_shape_compo::process_props(vprop_holder* holder, uint32_t changed) {
    TDU_ASSERT(template_id != nullptr);
    TDU_ASSERT(_def_compo);
    TDU_ASSERT(holder->props->count >= 1);
    // An empty slot 0 gets the maker's own default composition, not a copy of it. It is then
    // shared, which is why vmaker_shape_compo_set_shape_prop_g clones a composition with other
    // references before changing it.
    if (holder->props->items[0].obj == nullptr) {
        vprop_holder_begin_change(holder);
        vprop_holder_set_prop_val_obj(holder, 0, _def_compo.get());
        vprop_holder_end_change(holder);
    }
    if (!bindings) return 0;
    for (int32_t i = 0; i < bindings->count; ++i) {
        auto* b = static_cast<vshape_binding*>(c3_obj_list_get(bindings.get(), i));
        // Bit i of the masks stands for property i. A binding with mask 0x4 runs when changed is
        // 0x6 and is passed over when it is 0x3.
        if ((b->prop_mask & changed) != 0) vshape_binding_exec(b, this, holder);
    }
    // Tells whether the maker has bindings, not whether one of them ran in this call.
    return bindings->count > 0 ? 1 : 0;
}

c3_ref<vfilter> vmaker_shape_compo::create_filter(voutput* output, vprop_bundle* bundle) {
    TDU_ASSERT(bundle != nullptr);
    c3_ref<vfilter_shape_compo> f = vfilter_shape_compo_create(output);
    f->set_level(f.get(), 1.0f);
    update_filter(f.get(), bundle, 0xffffffffu);
    return f;
}

// The change mask is ignored: vfilter_shape_compo_set_compo compares both objects with the current
// ones itself. The composition must be there, so process_props has to come first; the resources
// may still be null while nothing is loaded.
void vmaker_shape_compo::update_filter(vfilter* filter, vprop_bundle* bundle, uint32_t) {
    TDU_ASSERT(c3_is_class(filter, &vfilter_shape_compo_class));
    TDU_ASSERT(bundle->count >= 2);
    c3_obj* compo = bundle->items[0].obj;
    c3_obj* res = bundle->items[1].obj;
    TDU_ASSERT(compo != nullptr && c3_is_class(compo, &vshape_compo_class));
    TDU_ASSERT(res == nullptr || c3_is_class(res, &vshape_resources_class));
    vfilter_shape_compo_set_compo(static_cast<vfilter_shape_compo*>(filter),
                                  static_cast<vshape_compo*>(compo), static_cast<vshape_resources*>(res));
}

vmaker_res_load* vmaker_shape_compo::collect_resource_loads(vprop_bundle* bundle, uint32_t changed) {
    const c3_obj* v0 = bundle->count >= 1 ? bundle->items[0].obj : nullptr;
    // Falls back to the template's composition while the bundle holds none, so loads can be
    // collected before process_props has filled slot 0.
    const vshape_compo* compo = v0 != nullptr ? static_cast<const vshape_compo*>(v0) : _def_compo.get();
    vmaker_res_load* list = nullptr;
    for (int32_t i = 0; compo != nullptr && i < compo->shapes->count; ++i) {
        auto* s = static_cast<vshape*>(c3_obj_list_get(compo->shapes.get(), i));
        if (!c3_is_class(s, &vshape_image_class)) continue;
        vres_def* def = static_cast<vshape_image*>(s)->def.get();
        if (def == nullptr || !c3_is_class(def, &vres_image_def_class)) continue;
        auto* n = new (std::nothrow) vmaker_res_load();
        if (n == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "out of memory");
        // Each node holds its own reference to the definition, which whoever consumes the list has
        // to release. Nodes are put in front, so images A, B, C come out as C, B, A.
        n->def = c3_retain(static_cast<c3_obj*>(def));
        n->changed = (changed & 1u) != 0;
        n->next = list;
        list = n;
    }
    return list;
}

void vmaker_shape_compo::enqueue_loads(vmaker_load_queue* queue, vprop_holder* holder, uint32_t changed) {
    vmaker::enqueue_loads(queue, holder, changed);
    const vprop_bundle* props = holder->props.get();
    TDU_ASSERT(props->count >= 1);
    c3_obj* v0 = props->items[0].obj;
    TDU_ASSERT(v0 != nullptr && c3_is_class(v0, &vshape_compo_class));
    // Raster shapes are looked at only when the composition itself, property 0, has changed.
    if ((changed & 1u) == 0) return;
    const auto* compo = static_cast<const vshape_compo*>(v0);
    c3_obj* v1 = props->count >= 2 ? props->items[1].obj : nullptr;
    const auto* loaded = v1 != nullptr && c3_is_class(v1, &vshape_resources_class)
                             ? static_cast<const vshape_resources*>(v1)
                             : nullptr;
    for (int32_t i = 0; i < compo->shapes->count; ++i) {
        auto* s = static_cast<vshape*>(c3_obj_list_get(compo->shapes.get(), i));
        if (!c3_is_kind_of(s, &vshape_raster_class)) continue;
        auto* raster = static_cast<vshape_raster*>(s);
        if (!raster->def) continue;
        // A shape whose slot already holds a resource with an equal definition isn't loaded again.
        // An index outside the list, or an empty slot, leads to a load.
        if (loaded != nullptr && raster->res_index >= 0 && raster->res_index < loaded->items.count) {
            const vres* res = loaded->items.items[raster->res_index].res;
            if (res != nullptr && res->def && vres_def_equals(res->def.get(), raster->def.get())) continue;
        }
        // The queue receives the shape as a bare context pointer, so this reference keeps it alive
        // until _vmaker_shape_compo_load_handler releases it.
        c3_retain(raster);
        vmaker_load_queue_add_callback(queue, holder, raster->def.get(), nullptr, raster,
                                       _vmaker_shape_compo_load_handler);
    }
}

// Receives one finished load and stores it at the shape's index in the resources of property 1.
// The returned mask tells which properties are marked as modified. It also gives up the reference
// to the shape taken in enqueue_loads, so it has to run once for each callback queued.
uint32_t _vmaker_shape_compo_load_handler(void* ctx, vprop_holder* holder, c3_obj* resource,
                                          const float size[2]) {
    auto* shape = static_cast<vshape_raster*>(ctx);
    vprop_holder_begin_change(holder);
    vprop_bundle* props = holder->props.get();
    TDU_ASSERT(props->count >= 1);
    TDU_ASSERT(props->items[0].obj != nullptr);
    if (props->count >= 2 && shape->res_index >= 0) {
        c3_obj* v1 = props->items[1].obj;
        if (v1 == nullptr) {
            c3_ref<vshape_resources> fresh = vshape_resources_create();
            vprop_holder_set_prop_val_obj(holder, 1, fresh.get());
        } else if (!c3_is_uniquely_referenced(v1)) {
            c3_ref<vshape_resources> copy = vshape_resources_copy(static_cast<vshape_resources*>(v1));
            vprop_holder_set_prop_val_obj(holder, 1, copy.get());
        }
        // Read again through the holder, because either branch above may have put a different list
        // into the slot.
        auto* res = static_cast<vshape_resources*>(holder->props->items[1].obj);
        vshape_resources_set_item(res, shape->res_index, static_cast<vres*>(resource), size[0], size[1]);
        // A list changed in place has changed all the same.
        holder->props->modified_mask |= 1u << 1;
    }
    vprop_holder_end_change(holder);
    c3_release(shape);
    return holder->props->modified_mask;
}

c3_ref<vmaker_shape_compo> vmaker_shape_compo_create() {
    auto* m = new (std::nothrow) vmaker_shape_compo();
    if (m == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "cannot allocate a vmaker_shape_compo");
    return c3_ref<vmaker_shape_compo>::adopt(m);
}

void vmaker_shape_compo_set_shape_prop_g(vmaker* maker, vprop_holder* holder, const char* shape_id,
                                         const char* attr, c3_string* value) {
    TDU_ASSERT(c3_is_kind_of(maker, &vmaker_shape_compo_class));
    vprop_holder_begin_change(holder);
    vprop_bundle* props = holder->props.get();
    TDU_ASSERT(props->count >= 1);
    c3_obj* cur = props->items[0].obj;
    if (cur != nullptr && c3_is_class(cur, &vshape_compo_class)) {
        auto* compo = static_cast<vshape_compo*>(cur);
        // Copy on write: a composition that is also held elsewhere, such as the maker's default
        // one, is cloned first so that the change reaches this holder only.
        if (!c3_is_uniquely_referenced(compo)) {
            c3_ref<vshape_compo> copy = vshape_compo_clone(compo);
            vprop_holder_set_prop_val_obj(holder, 0, copy.get());
            // The local reference ends with this block; after that the pointer relies on the
            // reference the holder keeps.
            compo = copy.get();
        }
        vshape_compo_set_prop_g(compo, shape_id, attr, value);
    }
    vprop_holder_end_change(holder);
}

namespace {

// Takes over the reader and frees it once reading ends. The first element is taken as the template
// whatever its name, and a null reader gives -1.
int read_document(vmaker_shape_compo* me, xmlTextReaderPtr reader) {
    if (reader == nullptr) return -1;
    int r;
    while ((r = tdu_libxml2_read(reader)) == 1) {
        const int type = xmlTextReaderNodeType(reader);
        // Entities are declared in the document type, so refusing it here, before the root element
        // is reached, keeps templates from defining their own.
        if (type == XML_READER_TYPE_DOCUMENT_TYPE) {
            tdu_log(k_mod, TDU_LOG_ERROR, "a template with a document type declaration is refused");
            r = -1;
            break;
        }
        if (type != XML_READER_TYPE_ELEMENT) continue;
        r = me->read_template_from_xml(reader);
        if (r == 1) {
            // The rest of the document must be well formed too.
            int rest;
            // Reading to the end makes the parser check what follows the template; an error there
            // replaces the success.
            while ((rest = tdu_libxml2_read(reader)) == 1) {
            }
            if (rest < 0) r = rest;
        }
        break;
    }
    xmlFreeTextReader(reader);
    return r;
}

} // namespace

int vmaker_shape_compo_read_template_memory(vmaker_shape_compo* me, const char* data, size_t size) {
    // Checked before parsing, and also before the size is narrowed to the int that
    // xmlReaderForMemory takes.
    if (size > VMAKER_SHAPE_TEMPLATE_MAX_BYTES) {
        tdu_log(k_mod, TDU_LOG_ERROR, "vmaker_shape_compo: a template of more than %zu bytes is refused",
                VMAKER_SHAPE_TEMPLATE_MAX_BYTES);
        return TDU_ERR_OVERFLOW;
    }
    tdu_libxml2_quiet_scope quiet;
    // XML_PARSE_NONET keeps the parser from fetching anything over the network.
    return read_document(me, xmlReaderForMemory(data, static_cast<int>(size), "template:", nullptr,
                                                XML_PARSE_NONET | TDU_LIBXML2_QUIET));
}

int vmaker_shape_compo_read_template_file(vmaker_shape_compo* me, const char* path) {
    int64_t size = 0;
    const int fd = tdu_open_regular_file(path, &size);
    if (fd == TDU_ERR_ILLEGAL_STATE) {
        tdu_log(k_mod, TDU_LOG_ERROR, "vmaker_shape_compo: the template '%s' is not a regular file",
                tdu_log_escape(path).c_str());
        return TDU_ERR_ILLEGAL_STATE;
    }
    // Every other failure to open, and a failed read further down, is reported as a file not
    // found.
    if (fd < 0) return TDU_ERR_FILE_NOT_FOUND;
    // One byte more than a template may hold tells a file that grew past it.
    std::string text(static_cast<size_t>(std::min<int64_t>(size, VMAKER_SHAPE_TEMPLATE_MAX_BYTES)) + 1, '\0');
    // Usually the file ends before the buffer does: 100 bytes are read into 101 and the text is
    // cut to 100. A file over the limit fills the buffer to the limit plus one, which
    // vmaker_shape_compo_read_template_memory then refuses.
    const int32_t n = tdu_read_fully_32(fd, text.data(), static_cast<int32_t>(text.size()));
    close(fd);
    if (n < 0) return TDU_ERR_FILE_NOT_FOUND;
    text.resize(static_cast<size_t>(n));
    return vmaker_shape_compo_read_template_memory(me, text.data(), text.size());
}
