// The shape composition maker: reading and writing templates, the editor
// items, property processing; bindings and their operators.
#include "mixer/shape/vmaker_shape_compo.hpp"

#include "mixer/maker/vprop_bundle.hpp"
#include "mixer/context/vres.hpp"
#include "mixer/shape/vshape_binding.hpp"
#include "support/tdu_log_capture.hpp"
#include "support/shell_quote.hpp"
#include "support/test_locale.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

// Parses the text with a new maker. Without a result pointer the read has to return 1; with one,
// the code is handed over unchecked, so broken input can be tested too. The maker comes back in
// both cases, even after a failed read.
c3_ref<vmaker_shape_compo> read(const std::string& xml, int* result = nullptr) {
    c3_ref<vmaker_shape_compo> m = vmaker_shape_compo_create();
    const int r = vmaker_shape_compo_read_template_memory(m.get(), xml.data(), xml.size());
    if (result != nullptr)
        *result = r;
    else
        EXPECT_EQ(r, 1) << xml;
    return m;
}

// Writes through a memory stream. The buffer and its length are final only after fclose, and the
// buffer then belongs to the caller, so it is copied into the string before it is freed.
std::string written(const vmaker* m, const char* indent) {
    char* buf = nullptr;
    size_t n = 0;
    FILE* f = open_memstream(&buf, &n);
    m->write_template(f, indent);
    fclose(f);
    std::string s(buf, n);
    free(buf);
    return s;
}

// Lists the names in index order, so a position in the result is also the property's index in a
// bundle's items.
std::vector<std::string> prop_names(const vmaker* m) {
    std::vector<std::string> r;
    for (int32_t i = 0; i < m->prop_count; ++i)
        r.emplace_back(m->prop_defs[i]->name);
    return r;
}

// Copies the bits instead of casting the pointer, which would break the aliasing rules. Editor
// parameters hold floats this way: 0xc0000000 is -2.0.
float as_float(uint32_t bits) {
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

// The local reference to the bundle ends on return, so afterwards the bundle lives through the
// holder's own reference.
c3_ref<vprop_holder> holder_for(vmaker* m) {
    c3_ref<vprop_bundle> b = vprop_bundle_create(m);
    return vprop_holder_create(b.get());
}

// Value 0 is the builtin __compo. It is null until process_props has run on the holder, and the
// pointer is borrowed: a later run may put another composition there, so fetch it again after each
// run.
vshape_compo* compo_of(const vprop_holder* h) {
    return static_cast<vshape_compo*>(h->props->items[0].obj);
}

// A change mask with each bit set, so a binding that reads at least one property is run whatever
// the property's index.
constexpr uint32_t k_all = 0xffffffffu;

// These take indices 0 and 1 in front of the template's own properties, which therefore start at
// index 2.
const std::vector<std::string> k_builtins = {"__compo", "__resources"};

TEST(vmaker_shape_template, an_id_less_template_takes_a_uuid_and_writes_it_back) {
    auto m = read("<template><shapes><rect id=\"r\"/></shapes></template>");
    ASSERT_NE(m->template_id, nullptr);
    // The text form of a UUID is 36 characters long, with its first dash after eight hex digits,
    // at index 8.
    EXPECT_EQ(strlen(m->template_id), 36u);
    EXPECT_EQ(m->template_id[8], '-');
    EXPECT_TRUE(m->has_template());
    const std::string out = written(m.get(), "");
    EXPECT_EQ(out, std::string("<template id=\"") + m->template_id +
                       "\">\n\t<shapes><rect id=\"r\"/></shapes>\n</template>\n");
    // What was written reads back to the same id and lines.
    auto again = read(out);
    EXPECT_STREQ(again->template_id, m->template_id);
    EXPECT_EQ(again->lines, m->lines);
}

// The shallowest kept line, <shapes>, has four spaces, so four are cut from each line and the rect
// keeps two of its six. Blank lines and trailing blanks are dropped and do not count for the
// common indentation.
TEST(vmaker_shape_template, kept_lines_lose_their_common_indentation_only) {
    auto m = read("<template id=\"T1\">\n"
                  "    <shapes>\n"
                  "\n"
                  "      <rect id=\"r\"/>   \n"
                  "  \t \n"
                  "    </shapes>\n"
                  "</template>");
    EXPECT_EQ(m->lines, (std::vector<std::string>{"<shapes>", "  <rect id=\"r\"/>", "</shapes>"}));
    // The caller's indent comes first, then a tab for the content, then whatever indentation the
    // line kept. The template tags themselves get just the caller's indent.
    EXPECT_EQ(written(m.get(), "  "), "  <template id=\"T1\">\n"
                                      "  \t<shapes>\n"
                                      "  \t  <rect id=\"r\"/>\n"
                                      "  \t</shapes>\n"
                                      "  </template>\n");
}

TEST(vmaker_shape_template, a_second_template_is_refused_and_the_first_kept) {
    auto m = read("<template id=\"first\"><shapes><rect id=\"a\"/></shapes></template>");
    // Kept as a bare pointer for an identity check: the refused template must not even rebuild an
    // equal composition.
    vshape_compo* first = m->_def_compo.get();
    const std::string text =
        "<template id=\"second\"><shapes><rect id=\"b\"/><rect id=\"c\"/></shapes></template>";
    tdu_log_capture_start();
    // Refusing a second template is not a read error: the call still returns 1 and the refusal
    // shows in the log alone.
    EXPECT_EQ(vmaker_shape_compo_read_template_memory(m.get(), text.data(), text.size()), 1);
    m->use_default_template();
    const std::vector<std::string> lines = tdu_log_capture_lines();
    tdu_log_capture_take();
    // One message comes from the refused read and one from the refused default template, so both
    // paths have to log.
    EXPECT_EQ(lines.size(), 2u);
    for (const auto& l : lines)
        EXPECT_NE(l.find("template provided twice"), std::string::npos) << l;
    EXPECT_STREQ(m->template_id, "first");
    EXPECT_EQ(m->_def_compo.get(), first);
    // The second template has two rects, so a count of 1 shows that its shapes were not added to
    // the first one's.
    EXPECT_EQ(m->_def_compo->shapes->count, 1);
    EXPECT_EQ(written(m.get(), ""),
              "<template id=\"first\">\n\t<shapes><rect id=\"a\"/></shapes>\n</template>\n");

    // A template after the default is refused the same way.
    auto d = vmaker_shape_compo_create();
    d->use_default_template();
    tdu_log_capture_start();
    EXPECT_EQ(vmaker_shape_compo_read_template_memory(d.get(), text.data(), text.size()), 1);
    tdu_log_capture_take();
    EXPECT_STREQ(d->template_id, "default");
    // The default template sets an id but does not count as a provided template, so has_template
    // stays false after the refused read as well.
    EXPECT_FALSE(d->has_template());
}

TEST(vmaker_shape_template, without_template_properties_only_the_two_builtins_remain) {
    // Covers an empty propdefs list, a missing one and a template without content; none of them
    // may add a property or drop the builtins.
    for (const char* xml :
         {"<template id=\"a\"><shapes/><propdefs/></template>",
          "<template id=\"a\"><shapes><rect id=\"r\"/></shapes></template>", "<template id=\"a\"/>"}) {
        auto m = read(xml);
        EXPECT_EQ(prop_names(m.get()), k_builtins) << xml;
        EXPECT_EQ(m->prop_defs[0]->type_id, VPROP_TYPE_OBJ);
        // The loaded resources are left out of bundle comparison, so two bundles that differ just
        // in what has been loaded so far can still compare as equal.
        EXPECT_EQ(m->prop_defs[1]->flags, VPROP_FLAG_NOT_COMPARED);
    }
    auto d = vmaker_shape_compo_create();
    d->use_default_template();
    EXPECT_STREQ(d->template_id, "default");
    EXPECT_FALSE(d->has_template());
    EXPECT_EQ(prop_names(d.get()), k_builtins);
    // Without a provided template there is nothing to write, not even an empty template element.
    EXPECT_EQ(written(d.get(), ""), "");
}

// The second propdefs list discards "old" instead of appending to it. The propdef without a name
// is skipped and takes no index, so "level" directly follows "color" at index 3.
TEST(vmaker_shape_template, template_properties_follow_the_builtins_and_a_second_list_replaces_the_first) {
    auto m = read(R"(<template id="p">
        <propdefs><propdef name="old" type="int32"/></propdefs>
        <propdefs>
          <propdef name="color" type="int32"/>
          <propdef type="bool"/>
          <propdef name="level" type="float32"/>
        </propdefs>
        <ftype value="overlay"/>
      </template>)");
    EXPECT_EQ(prop_names(m.get()), (std::vector<std::string>{"__compo", "__resources", "color", "level"}));
    EXPECT_EQ(m->kind, VMAKER_KIND_OVERLAY);
    EXPECT_TRUE(m->is_overlay);
    EXPECT_TRUE(m->needs_a_template);
    EXPECT_STREQ(m->name, "shape-composition");

    // The kinds are compared as plain numbers, which pins their values. The last row shows that
    // the name is case-sensitive: "Overlay" is not recognised and leaves kind 0.
    struct {
        const char* value;
        int32_t kind;
    } const kinds[] = {{"transition", 2}, {"multiview", 3}, {"generator", 5}, {"input", 4}, {"Overlay", 0}};
    for (const auto& k : kinds) {
        auto t = read(std::string("<template id=\"k\"><ftype value=\"") + k.value + "\"/></template>");
        EXPECT_EQ(t->kind, k.kind) << k.value;
        EXPECT_FALSE(t->is_overlay) << k.value;
    }
}

// The template's editor with the given items behind four properties.
c3_ref<vmaker_shape_compo> with_editor(const std::string& items, const char* languages = "en") {
    // Behind the two builtins the indices are count 2, level 3, caption 4, italic 5 and bold 6.
    // The expected tables of the editor tests rely on this order.
    const std::string xml = R"(<template id="ed"><propdefs>
        <propdef name="count" type="int32"/>
        <propdef name="level" type="float32"/>
        <propdef name="caption" type="string"/>
        <propdef name="italic" type="bool"/>
        <propdef name="bold" type="bool"/>
      </propdefs><editor>)" +
                            items + "</editor></template>";
    // Does not go through read(), because the preferred languages have to be set before parsing:
    // titles and headers are chosen while the editor is read.
    c3_ref<vmaker_shape_compo> m = vmaker_shape_compo_create();
    m->languages = languages;
    EXPECT_EQ(vmaker_shape_compo_read_template_memory(m.get(), xml.data(), xml.size()), 1);
    EXPECT_TRUE(m->editor_def);
    return m;
}

// An item whose main property is missing or has the wrong type makes no entry. Of the thirteen
// items four go: the range on count, the boolean on level, the color on an unknown property and
// the font-style whose italic property is an int32. Nine entries remain, in document order.
TEST(vmaker_shape_template, editor_items_check_the_type_of_their_property) {
    auto m = with_editor(R"(<range prop="count"/><range prop="level"/><range prop="level" min="-2" max="3.5"/>
        <text-align prop="count" choice="lxr"/><text-align prop="count"/>
        <boolean prop="level"/><boolean prop="italic"/><color prop="nothing"/>
        <text text-prop="caption" prop="count" format="multi-line" align-prop="count"/>
        <text prop="caption" align-prop="count"/>
        <font-style bold-prop="bold"/><font-style italic-prop="count"/>
        <font-family family-prop="caption" italic-prop="italic" bold-prop="count"/>)");
    const vprop_bundle_editor_def* d = m->editor_def.get();
    EXPECT_STREQ(d->name, "shape-composition:ed");
    // The meaning of a1 and a2 depends on the kind: float bits of the limits for a range, a bit
    // set of choices for text-align (l is 1 and r is 4, so "lxr" gives 5), or the indices of
    // further properties. A missing main property is -1, an unusable further one 0xffffffff.
    struct {
        int32_t kind, prop;
        uint32_t a1, a2;
    } const want[] = {
        {2, 3, 0, 0x3f800000u}, // float32 without min and max: 0 and 1.0
        {2, 3, 0xc0000000u, 0x40600000u},
        {14, 2, 5, 0},           // l and r
        {14, 2, 15, 0},          // no choice
        {1, 5, 0, 0},            //
        {5, 4, 2, 0},            // multi-line with the align property's index
        {4, 4, 0, 0},            //
        {13, -1, 6, 0},          // only the bold property is usable
        {12, 4, 5, 0xffffffffu}, // the bold property is no bool
    };
    // An assertion, not an expectation: the loop below indexes the table by the entry count, so a
    // surplus entry would read past its end.
    ASSERT_EQ(d->entry_count, static_cast<int32_t>(std::size(want)));
    for (int32_t i = 0; i < d->entry_count; ++i) {
        const vprop_editor_entry& e = d->entries[i];
        EXPECT_EQ(e.kind, want[i].kind) << i;
        EXPECT_EQ(e.prop_index, want[i].prop) << i;
        EXPECT_EQ(e.params[0], want[i].a1) << i;
        EXPECT_EQ(e.params[1], want[i].a2) << i;
        EXPECT_EQ(e.params[2], 0u) << i;
        EXPECT_EQ(e.section, 0) << i;
    }
    EXPECT_EQ(as_float(d->entries[1].params[0]), -2.0f);
}

// The rank in "fr,de,en" decides, not the order in the document: "Kursiv" beats the earlier
// "Italic", and "Gras" beats "Bold". A text without a language, or with one outside the list such
// as "it" or "xx", is not taken, so the title stays null if nothing else matches.
TEST(vmaker_shape_template, titles_and_headers_follow_the_preferred_languages) {
    auto m = with_editor(R"(
        <section>
          <header lang="de">Kopf</header><header lang="en">Head</header><header>none</header>
          <boolean prop="italic">
            <title lang="en">Italic</title><title lang="de">Kursiv</title><title lang="it">Corsivo</title>
          </boolean>
          <boolean prop="bold"><title lang="fr">Gras</title><title lang="en">Bold</title></boolean>
        </section>
        <section><header lang="en">Second</header><group><range prop="level"/></group></section>
        <range prop="level"><title lang="xx">?</title></range>)",
                         "fr,de,en");
    const vprop_bundle_editor_def* d = m->editor_def.get();
    ASSERT_EQ(d->entry_count, 4);
    EXPECT_STREQ(d->entries[0].title, "Kursiv");
    EXPECT_STREQ(d->entries[0].text, "Kopf");
    EXPECT_STREQ(d->entries[1].title, "Gras");
    EXPECT_EQ(d->entries[1].text, nullptr) << "a header goes to one item only";
    // The range sits inside a group, which adds no level of its own: the item still belongs to the
    // second section and still receives its header.
    EXPECT_EQ(d->entries[2].section, 1);
    EXPECT_STREQ(d->entries[2].text, "Second") << "the rank is reset at each section's end";
    EXPECT_EQ(d->entries[2].title, nullptr);
    // The section number grows with each finished section, so an item after two of them gets 2
    // although no section element encloses it.
    EXPECT_EQ(d->entries[3].section, 2);
    EXPECT_EQ(d->entries[3].title, nullptr);
}

// The start values let a test tell whether a binding wrote: "init" for the label, 1vw for the x of
// "other" and opaque black for the box. BINDINGS is the placeholder that with_bindings replaces.
const char* const k_binding_template = R"(<template id="b">
  <shapes><rect id="box" color="#000000ff"/><text id="label">init</text><rect id="other" x="1vw"/></shapes>
  <propdefs>
    <propdef name="color" type="int32"/>
    <propdef name="alpha" type="float32"/>
    <propdef name="size" type="float32"/>
    <propdef name="right" type="bool"/>
    <propdef name="pick" type="int32"/>
    <propdef name="caption" type="string"/>
  </propdefs>
  <bindings>BINDINGS</bindings>
</template>)";

// Starts at 2 because of the two builtins and must keep the order of the propdefs above. The
// values serve both as item indices and as bit numbers in change masks.
enum : int32_t { P_COLOR = 2, P_ALPHA, P_SIZE, P_RIGHT, P_PICK, P_CAPTION };

// The 8 is the length of the placeholder. The search is case-sensitive, so it passes over the
// lower-case element name in front of it.
c3_ref<vmaker_shape_compo> with_bindings(const std::string& bindings) {
    std::string xml = k_binding_template;
    xml.replace(xml.find("BINDINGS"), 8, bindings);
    return read(xml);
}

// The colour is red, green, blue and alpha from the highest byte down: 0x33, 0x66, 0x99 and 0x80.
// The floats 0.5 and 0.25 are exact in binary, so the texts made from them are exact too.
struct values {
    int32_t color = 0x33669980;
    float alpha = 0.5f;
    float size = 0.25f;
    bool right = true;
    int32_t pick = 0;
    const char* caption = "cap";
};

// Numbers are stored straight into the items, but the string goes through the holder between begin
// and end of a change, since an object value involves references. The local reference ends on
// return. A null caption leaves the value absent.
c3_ref<vprop_holder> holder_with(vmaker* m, const values& v) {
    c3_ref<vprop_holder> h = holder_for(m);
    vprop_value* it = h->props->items;
    it[P_COLOR].i32 = v.color;
    it[P_ALPHA].f32 = v.alpha;
    it[P_SIZE].f32 = v.size;
    it[P_RIGHT].i32 = v.right ? 1 : 0;
    it[P_PICK].i32 = v.pick;
    vprop_holder_begin_change(h.get());
    c3_ref<c3_string> s = v.caption != nullptr ? c3_string_create(v.caption) : nullptr;
    vprop_holder_set_prop_val_obj(h.get(), P_CAPTION, s.get());
    vprop_holder_end_change(h.get());
    return h;
}

// The label's content after the bindings ran ("init" when nothing was
// written), "(null)" for an absent content.
std::string label_after(const std::string& ops, const values& v = values()) {
    auto m = with_bindings("<binding shape=\"label\" attr=\"content\">" + ops + "</binding>");
    c3_ref<vprop_holder> h = holder_with(m.get(), v);
    // The full mask runs the binding for whichever properties its operators read, so a result of
    // "init" means that the operators failed, not that the binding was skipped.
    m->process_props(h.get(), k_all);
    auto* t = static_cast<vshape_text*>(vshape_compo_find_shape(compo_of(h.get()), "label"));
    const c3_string* c = static_cast<vres_text_def*>(t->def.get())->content.get();
    // The result is copied into a std::string, because the content belongs to objects that go away
    // with the holder and the maker at the end of this function.
    return c == nullptr ? "(null)" : c->buf;
}

// Each row is a small stack program: getprop pushes a value, the other operators work on the top
// of the stack, and the final value becomes the attribute's text. For example, 0x80 is 128, and
// 128/255 prints as 0.501961. In toenum a null entry takes a slot while an unknown element does
// not, and floats are cut towards zero, so 2.7 gives 2 and -2.7 gives -2.
TEST(vshape_binding, operators_turn_property_values_into_attribute_texts) {
    struct {
        const char* ops;
        values v;
        const char* want;
    } const cases[] = {
        {"<getprop name=\"color\"/><tocolor/>", {}, "#336699"},
        {"<getprop name=\"color\"/><tocolor alpha=\"true\"/>", {}, "rgba(51,102,153,0.501961)"},
        {"<getprop name=\"color\"/><tocolor alpha=\"nope\"/>", {}, "#336699"},
        {"<getprop name=\"color\"/><getprop name=\"alpha\"/><setalpha/>", {}, "862361984"}, // 0x33669980
        {"<getprop name=\"color\"/>", {.color = -1}, "-1"},
        {"<getprop name=\"color\"/><getprop name=\"alpha\"/><setalpha/><tocolor alpha=\"1\"/>",
         {.alpha = 1.0f},
         "rgba(51,102,153,1)"},
        {"<getprop name=\"color\"/><getprop name=\"alpha\"/><setalpha/><tocolor alpha=\"yes\"/>",
         {.alpha = -0.2f},
         "rgba(51,102,153,0)"},
        {"<getprop name=\"size\"/><todim unit=\"vw\" multiplier=\"3\" constant=\"1\"/>", {}, "0.25vw"},
        {"<getprop name=\"size\"/><todim/>", {}, "0.25"},
        {"<getprop name=\"size\"/>", {.size = 1234567.0f}, "1.23457e+06"},
        {"<getprop name=\"pick\"/><todim unit=\"px\"/>", {.pick = -7}, "-7px"},
        {"<getprop name=\"caption\"/><todim unit=\"px\"/>", {}, "cappx"},
        {"<getprop name=\"caption\"/><todim/>", {}, "cap"},
        {"<getprop name=\"caption\"/><quote/>", {}, "\"cap\""},
        {"<getprop name=\"size\"/><quote/>", {}, "\"0.25\""},
        {"<getprop name=\"caption\"/><quote/>", {.caption = nullptr}, "(null)"},
        {"<getprop name=\"right\"/><toenum><string>left</string><string>right</string></toenum>",
         {},
         "right"},
        {"<getprop name=\"right\"/><toenum><string>left</string><string>right</string></toenum>",
         {.right = false},
         "left"},
        {"<getprop name=\"pick\"/><toenum><null/><int32>0x10</int32><float32>2.7</float32></toenum>",
         {.pick = 2},
         "2"},
        {"<getprop name=\"pick\"/><toenum><float32>-2.7</float32></toenum>", {}, "-2"},
        {"<getprop name=\"pick\"/><toenum><null/><int32>0x10</int32></toenum>", {.pick = 1}, "16"},
        {"<getprop name=\"pick\"/><toenum><string></string><string>x</string></toenum>", {}, "(null)"},
        {"<getprop name=\"pick\"/><toenum><null/><ignored/><string>x</string></toenum>", {.pick = 1}, "x"},
        {"<getprop name=\"nothing\"/><getprop name=\"caption\"/>", {}, "cap"},
        {"<getprop name=\"caption\"/><toenum/>", {}, "cap"},
        {"<getprop name=\"caption\"/><unknown/>", {}, "cap"},
        // Nothing written: a wrong input, an index outside the table, a bool
        // result, a fifth push, a lone quote.
        {"<getprop name=\"pick\"/><toenum><string>a</string><string>b</string></toenum>",
         {.pick = 2},
         "init"},
        {"<getprop name=\"pick\"/><toenum><string>a</string></toenum>", {.pick = -1}, "init"},
        {"<getprop name=\"right\"/>", {}, "init"},
        {"<getprop name=\"caption\"/><tocolor/>", {}, "init"},
        {"<getprop name=\"alpha\"/><getprop name=\"color\"/><setalpha/>", {}, "init"},
        {"<getprop name=\"right\"/><quote/>", {}, "init"},
        {"<getprop name=\"size\"/><getprop name=\"size\"/><getprop name=\"size\"/><getprop name=\"size\"/>"
         "<getprop name=\"size\"/>",
         {},
         "init"},
    };
    // The operators are the failure message, since the rows have no names of their own.
    for (const auto& c : cases)
        EXPECT_EQ(label_after(c.ops, c.v), c.want) << c.ops;
}

// Values below 0 give byte 0 and values of 1 or more give 255. Clamping has to happen before the
// conversion to an integer: 1e30 does not fit one, and converting it would be undefined.
TEST(vshape_binding, setalpha_clamps_the_new_alpha_byte) {
    struct {
        float alpha;
        uint32_t want;
    } const cases[] = {{0.5f, 0x33669980u},   {1.0f, 0x336699ffu},  {-0.2f, 0x33669900u},
                       {0.999f, 0x336699ffu}, {1e30f, 0x336699ffu}, {0.0f, 0x33669900u}};
    for (const auto& c : cases) {
        auto m = with_bindings("<binding shape=\"box\" attr=\"color\"><getprop name=\"color\"/>"
                               "<getprop name=\"alpha\"/><setalpha/><tocolor alpha=\"on\"/></binding>");
        // The colour starts with alpha 0xaa, which no row expects, so an alpha that was left alone
        // cannot pass.
        c3_ref<vprop_holder> h = holder_with(m.get(), {.color = 0x336699aa, .alpha = c.alpha});
        // The bit of alpha alone is enough: the binding's mask holds both properties it reads, and
        // one shared bit runs it with the current value of each.
        m->process_props(h.get(), 1u << P_ALPHA);
        auto* box = static_cast<vshape_rect*>(vshape_compo_find_shape(compo_of(h.get()), "box"));
        // The rgba text goes through the rect's colour reader: its alpha is
        // the byte over 255, read back to the same byte.
        EXPECT_EQ(box->color, c.want) << c.alpha;
    }
}

TEST(vshape_binding, a_dimension_text_lands_in_the_shapes_dimension_entry) {
    auto m = with_bindings(
        "<binding shape=\"other\" attr=\"x\"><getprop name=\"size\"/><todim unit=\"vw\"/></binding>");
    c3_ref<vprop_holder> h = holder_with(m.get(), {});
    m->process_props(h.get(), 1u << P_SIZE);
    const vshape_compo* c = compo_of(h.get());
    // The first write copies the composition shared with the template, so bundles of the same
    // maker do not change each other's shapes.
    EXPECT_NE(c, m->_def_compo.get()) << "the bundle's composition is its own copy";
    const vshape* other = vshape_compo_find_shape(c, "other");
    // The shape's x is an index into the composition's dimension table, not the dimension itself,
    // so it must be looked up in the table of the composition the shape came from.
    const vshape_dim d = c->dimensions.items[other->x];
    EXPECT_EQ(d.unit, VSHAPE_UNIT_VW);
    EXPECT_EQ(d.value, 0.25f);
    // The template's composition is untouched.
    const vshape* tmpl = vshape_compo_find_shape(m->_def_compo.get(), "other");
    EXPECT_EQ(m->_def_compo->dimensions.items[tmpl->x].value, 1.0f);
}

// A binding needs both shape and attr to be kept, which drops the second and third, and the
// foreign element is ignored. Missing or getprop-less operators do not drop one, so three of the
// six elements remain.
TEST(vshape_binding, loading_keeps_complete_bindings_and_their_masks) {
    auto m = with_bindings(R"(
        <binding shape="label" attr="content"><getprop name="size"/><getprop name="caption"/><todim/></binding>
        <binding shape="label"><getprop name="size"/></binding>
        <binding attr="content"/>
        <binding shape="label" attr="content"/>
        <binding shape="label" attr="content"><quote/></binding>
        <other/>)");
    ASSERT_TRUE(m->bindings);
    ASSERT_EQ(m->bindings->count, 3);
    auto* b0 = static_cast<vshape_binding*>(c3_obj_list_get(m->bindings.get(), 0));
    // The mask gathers the bits of each getprop, here 4 and 7, while todim adds none.
    EXPECT_EQ(b0->prop_mask, (1u << P_SIZE) | (1u << P_CAPTION));
    EXPECT_EQ(b0->ops->count, 3);
    auto* b1 = static_cast<vshape_binding*>(c3_obj_list_get(m->bindings.get(), 1));
    EXPECT_EQ(b1->prop_mask, 0u);
    EXPECT_FALSE(b1->ops);
    auto* b2 = static_cast<vshape_binding*>(c3_obj_list_get(m->bindings.get(), 2));
    EXPECT_EQ(b2->prop_mask, 0u) << "a binding without getprop is never run by property processing";

    // Run directly, a lone quote fails at once and writes nothing; the stack
    // is empty again afterwards.
    c3_ref<vprop_holder> h = holder_with(m.get(), {});
    // Mask 0 runs no binding but still fills value 0, which the direct call below needs as the
    // composition to work on.
    m->process_props(h.get(), 0);
    vshape_binding_exec(b2, m.get(), h.get());
    // Has to hold after a failure too, because the stack is a member of the binding and leftovers
    // would be there at the start of its next run.
    EXPECT_EQ(b2->_stack.index, 0);
    EXPECT_EQ(compo_of(h.get()), m->_def_compo.get()) << "nothing was written";
}

TEST(vmaker_shape_template, processing_without_a_shared_bit_fills_value_0_and_runs_nothing) {
    auto m = with_bindings("<binding shape=\"label\" attr=\"content\"><getprop name=\"caption\"/></binding>");
    c3_ref<vprop_holder> h = holder_with(m.get(), {});
    EXPECT_EQ(h->props->items[0].obj, nullptr);
    // This extra reference is what makes the bundle shared. It forces the copy checked below and
    // keeps the old bundle alive for comparison.
    c3_ref<vprop_bundle> before = h->props;
    // The result is 1 although no binding ran; the template without bindings further down returns
    // 0 and still gets its value 0.
    EXPECT_EQ(m->process_props(h.get(), 1u << P_SIZE), 1);
    EXPECT_EQ(h->props->items[0].obj, m->_def_compo.get());
    EXPECT_NE(h->props.get(), before.get()) << "a shared bundle is copied before it changes";
    EXPECT_EQ(before->items[0].obj, nullptr);
    // Bit 0 alone: filling in the composition marks just that value as modified.
    EXPECT_EQ(h->props->modified_mask, 1u);
    EXPECT_EQ(compo_of(h.get()), m->_def_compo.get()) << "nothing was written";

    // The bit of the caption runs it.
    EXPECT_EQ(m->process_props(h.get(), 1u << P_CAPTION), 1);
    // Once the binding has written, the holder has its own copy in place of the template's
    // composition.
    EXPECT_NE(compo_of(h.get()), m->_def_compo.get());

    auto none = read("<template id=\"n\"/>");
    c3_ref<vprop_holder> hn = holder_for(none.get());
    EXPECT_EQ(none->process_props(hn.get(), k_all), 0);
    EXPECT_EQ(hn->props->items[0].obj, none->_def_compo.get());
}

// Mixes shapes that matter for loading with ones that do not: two images with a source, a text, a
// plain rect and an image without a source, which has no definition.
const char* const k_raster_template = R"(<template id="r"><shapes>
    <image id="a" src="a.png"/><rect id="box"/><text id="t">x</text><image id="b" src="b.png"/><image id="none"/>
  </shapes></template>)";

int32_t queued(const vmaker_load_queue& q) {
    int32_t n = 0;
    for (const vmaker_load_item* it = q.first; it != nullptr; it = it->next)
        ++n;
    return n;
}

// The expected order is b, then a. The text, the rect and the image without a source are not in
// the list.
TEST(vmaker_shape_loads, image_definitions_are_collected_last_shape_first) {
    auto m = read(k_raster_template);
    // The holder is never processed, so its value 0 is still null and the definitions found are
    // those of the template's own composition.
    c3_ref<vprop_holder> h = holder_for(m.get());
    for (uint32_t mask : {0u, 1u}) {
        vmaker_res_load* list = m->collect_resource_loads(h->props.get(), mask);
        std::vector<const c3_obj*> defs;
        for (const vmaker_res_load* n = list; n != nullptr; n = n->next) {
            defs.push_back(n->def);
            // Bit 0 stands for the composition, so a set bit marks the collected definitions as
            // changed and a clear one does not.
            EXPECT_EQ(n->changed, mask == 1u);
        }
        // The nodes are freed here, but the collected definitions stay valid because the shapes
        // own them.
        vmaker_res_load_free(list);
        const auto* b = static_cast<vshape_image*>(vshape_compo_find_shape(m->_def_compo.get(), "b"));
        const auto* a = static_cast<vshape_image*>(vshape_compo_find_shape(m->_def_compo.get(), "a"));
        EXPECT_EQ(defs, (std::vector<const c3_obj*>{b->def.get(), a->def.get()}));
    }
}

TEST(vmaker_shape_loads, loads_are_queued_for_pictures_not_loaded_for_their_definition) {
    auto m = read(k_raster_template);
    c3_ref<vprop_holder> h = holder_for(m.get());
    // Fills in the composition first, since the loads are queued for its shapes.
    m->process_props(h.get(), k_all);
    {
        vmaker_load_queue q;
        m->enqueue_loads(&q, h.get(), k_all & ~1u);
        EXPECT_EQ(queued(q), 0) << "without bit 0 only the base's loads, and it has none";
    }
    vmaker_load_queue q;
    m->enqueue_loads(&q, h.get(), 1u);
    ASSERT_EQ(queued(q), 3) << "a, t and b; the image without a definition is skipped";
    // Complete the loads by hand: a picture for a and t, a failed load for b.
    c3_ref<vprop_bundle> before = h->props;
    int32_t n = 0;
    while (vmaker_load_item* it = q.first) {
        ASSERT_EQ(it->kind, VMAKER_LOAD_CALLBACK);
        // Items arrive in the order a, t, b, so n below 2 gives the first two a picture and the
        // last one none.
        c3_ref<vres_image> res = n < 2 ? vres_image_create(static_cast<vres_def*>(it->def.get())) : nullptr;
        const float size[2] = {10.0f + static_cast<float>(n), 20.0f};
        const uint32_t mask = it->callback(it->context, it->holder.get(), res.get(), size);
        // The callback returns the mask of what it changed: 2 is bit 1, the __resources value.
        EXPECT_EQ(mask, 2u);
        // The queue must move on before the item is deleted, as the next pointer lies inside the
        // item.
        q.first = it->next;
        delete it;
        ++n;
    }
    // The loop leaves first at null but last still pointing at a deleted item, so it is cleared to
    // leave a consistent empty queue.
    q.last = nullptr;
    EXPECT_NE(h->props.get(), before.get()) << "the shared bundle was copied before the change";
    EXPECT_EQ(before->items[1].obj, nullptr);
    const auto* res = static_cast<vshape_resources*>(h->props->items[1].obj);
    ASSERT_NE(res, nullptr);
    // The failed load keeps an entry as well, with a null picture. That null is what gets b queued
    // again below, while a and t are skipped.
    ASSERT_EQ(res->items.count, 3);
    EXPECT_NE(res->items.items[0].res, nullptr);
    EXPECT_EQ(res->items.items[0].width, 10.0f);
    EXPECT_NE(res->items.items[1].res, nullptr);
    EXPECT_EQ(res->items.items[2].res, nullptr);

    // Only b, whose load failed, is queued again.
    vmaker_load_queue again;
    m->enqueue_loads(&again, h.get(), 1u);
    ASSERT_EQ(queued(again), 1);
    vmaker_load_item* it = again.first;
    EXPECT_EQ(static_cast<vshape*>(it->context)->id, std::string("b"));
    const float size[2] = {1.0f, 1.0f};
    it->callback(it->context, it->holder.get(), nullptr, size);
}

// Covers a missing end tag at two depths, wrongly nested tags in the editor and in the propdefs, a
// second root element, a document type with an entity, and empty input. In several of them the
// template element starts correctly, so the error must survive a partly successful read.
TEST(vmaker_shape_xml, broken_templates_end_the_read_with_an_error) {
    const char* const docs[] = {
        "<template id=\"x\"><shapes><rect id=\"r\"/></shapes>",
        "<template id=\"x\"><bindings><binding shape=\"a\" attr=\"b\"><toenum><int32>1</int32>",
        "<template id=\"x\"><editor><boolean prop=\"a\"><title lang=\"en\">t</boolean></editor></template>",
        "<template id=\"x\"><propdefs><propdef name=\"a\" type=\"int32\"></propdefs></template>",
        "<template id=\"x\"></template><second/>",
        "<!DOCTYPE t [<!ENTITY e \"boom\">]><template id=\"x\"/>",
        "",
    };
    for (const char* d : docs) {
        int r = 0;
        tdu_log_capture_start();
        auto m = read(d, &r);
        tdu_log_capture_take();
        // Accepts 0 as well as negative codes: 1 is the success value, and the exact error is not
        // fixed here.
        EXPECT_LT(r, 1) << d;
    }
}

TEST(vmaker_shape_xml, a_missing_file_is_reported) {
    c3_ref<vmaker_shape_compo> f = vmaker_shape_compo_create();
    EXPECT_EQ(vmaker_shape_compo_read_template_file(f.get(), "/nonexistent/template.xml"),
              TDU_ERR_FILE_NOT_FOUND);
    // The failed open leaves the maker without a template id.
    EXPECT_EQ(f->template_id, nullptr);
}

TEST(vmaker_shape_xml, a_written_template_is_well_formed_whatever_its_id_and_text) {
    auto m = read(
        "<template id=\"a&quot;b&amp;c&lt;\">\n  <shapes><text id=\"t\">1 &lt; 2 &amp; 3</text></shapes>\n"
        "  <!-- note -->\n  <![CDATA[x]]>\n</template>");
    // The id is kept decoded, so writing has to escape it again; a raw quote, ampersand or
    // less-than sign would break the attribute. The content lines keep their source form, with
    // entities, comment and CDATA section as they were.
    EXPECT_STREQ(m->template_id, "a\"b&c<");
    const std::string out = written(m.get(), " ");
    auto again = read(out);
    EXPECT_STREQ(again->template_id, m->template_id);
    EXPECT_EQ(again->lines, m->lines);

    // The skip comes after the round trip above, so that part is checked even where the tool is
    // absent.
    if (system("command -v xmllint >/dev/null 2>&1") != 0) GTEST_SKIP() << "xmllint is not installed";
    std::string path;
    const int fd = make_temp_file("vmaker_shape_compo_", &path);
    ASSERT_GE(fd, 0);
    FILE* f = fdopen(fd, "w");
    // The template is wrapped in a root element and indented by a tab to check that it is also
    // well-formed as part of a larger document.
    fputs("<journal>\n", f);
    m->write_template(f, "\t");
    fputs("</journal>\n", f);
    // Closing flushes the text and also closes the descriptor handed to fdopen. It must happen
    // before the tool runs, or the tool could see an incomplete file.
    fclose(f);
    // With --noout the tool parses without printing the document, so a status of 0 means that it
    // is well-formed.
    const int rc = system(("xmllint --noout " + shell_quote(path)).c_str());
    unlink(path.c_str());
    EXPECT_EQ(rc, 0);
}

} // namespace
