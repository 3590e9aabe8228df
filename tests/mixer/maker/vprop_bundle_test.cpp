// Bundles and holders: defaults, changes and their masks, copy-on-write,
// equality and comparison, the props XML writer and reader, the hex blob
// (also hostile ones), the editor definition.
#include "mixer/maker/vprop_bundle.hpp"
#include "mixer/context/vres.hpp"
#include "foundation/tdu_log.hpp"
#include "support/tdu_log_capture.hpp"
#include "vprop_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace vprop_test;

namespace {

// Sets value index of a bundle outside the setters (a sole owner's change).
void set_f32(vprop_bundle* b, const char* name, float v) {
    // The write goes straight into the item, so neither modified_mask nor _change_in_progress is
    // involved; tests that check masks have to go through begin_change and a setter instead.
    b->items[index_of(b->vmaker.get(), name)].f32 = v;
}
void set_i32(vprop_bundle* b, const char* name, int32_t v) {
    b->items[index_of(b->vmaker.get(), name)].i32 = v;
}
float get_f32(const vprop_bundle* b, const char* name) {
    return b->items[index_of(b->vmaker.get(), name)].f32;
}
int32_t get_i32(const vprop_bundle* b, const char* name) {
    return b->items[index_of(b->vmaker.get(), name)].i32;
}
std::vector<float> get_list(const vprop_bundle* b, const char* name) {
    // The cast is unchecked: name must be a list property, since every item keeps its object in
    // the same obj field whatever its type.
    auto* a = static_cast<const c3_array*>(b->items[index_of(b->vmaker.get(), name)].obj);
    // A null object and an empty array both come back as an empty vector, so a test that must tell
    // them apart has to look at obj itself first.
    if (a == nullptr) return {};
    return std::vector<float>(a->items<float>(), a->items<float>() + a->count);
}
std::string xml_of(const vprop_bundle* b, const char* indent = "") {
    return written([&](FILE* f) { vprop_bundle_write_props_to_xml(b, f, indent); });
}
std::string blob_props(const std::string& hex) {
    // The text is pasted in unescaped, with any white space around the digits kept, so that
    // malformed blobs reach the reader as they stand.
    return "<props><pblob>" + hex + "</pblob></props>";
}

} // namespace

TEST(vprop_bundle, DefaultsWriteAnEmptyElement) {
    for (const vprop_def_lst_entry* e = VPROP_DEF_LSTS; e->name != nullptr; ++e) {
        auto m = maker(e->name);
        auto b = vprop_bundle_create(m.get());
        EXPECT_EQ(b->count, e->lst.count);
        // An item holds a float, an integer or an object pointer in the same 8 bytes.
        EXPECT_EQ(b->elem_size, 8);
        EXPECT_EQ(b->data, b->items);
        EXPECT_FALSE(vprop_bundle_has_non_default_values(b.get())) << e->name;
        // Without any value to write, the opening and closing tags still appear, both at the
        // caller's indent.
        EXPECT_EQ(xml_of(b.get(), "  "), "  <props>\n  </props>\n") << e->name;
        // The copy is a temporary that lives to the end of the full expression, which is long
        // enough for its raw pointer to be used in the call. 2 is the result for bundles without
        // any difference.
        EXPECT_EQ(vprop_bundle_compare(b.get(), vprop_bundle_copy(b.get()).get()), 2) << e->name;
    }
}

TEST(vprop_bundle, WritesKeysAndBlob) {
    // The wipe with duration 2.5: id 0, size 4, 2.5 least significant byte
    // first.
    auto wipe = maker("wipe");
    auto b = vprop_bundle_create(wipe.get());
    set_f32(b.get(), "duration", 2.5f);
    // 2.5f has the bits 0x40200000, hence the last eight digits 00002040. The record is a 4-byte
    // id, a 4-byte size and then the value.
    EXPECT_EQ(xml_of(b.get()), "<props>\n\t<pblob>000000000400000000002040</pblob>\n</props>\n");
    EXPECT_TRUE(vprop_bundle_has_non_default_values(b.get()));
    set_i32(b.get(), "border_color", 0x11223344);
    // The blob writer gives the bare digits, without tags or a line break, and the records follow
    // each other with no separator. The second one reads id 4, size 4, then 0x11223344 turned
    // round to 44332211. The id is not the property's index: border_color has id 4 but sits at
    // index 2.
    EXPECT_EQ(written([&](FILE* f) { vprop_bundle_write_props_to_blob(b.get(), f); }),
              "000000000400000000002040"
              "040000000400000044332211");

    // XML-flagged values: a key line and a value line, one tab deeper.
    auto split = maker("split-view");
    auto s = vprop_bundle_create(split.get());
    set_i32(s.get(), "center", 1);
    set_f32(s.get(), "separator_position", 0.25f);
    // The keys come out in property order, not in the order of the changes: center was set first
    // but is written last. The integer 1 of a boolean property becomes a true element.
    EXPECT_EQ(xml_of(s.get(), "\t"), "\t<props>\n"
                                     "\t\t<key>separator_position</key>\n"
                                     "\t\t<real>0.25</real>\n"
                                     "\t\t<key>center</key>\n"
                                     "\t\t<true/>\n"
                                     "\t</props>\n");

    // Flap lists as 4-byte elements; an image definition as XML; values
    // without bit 0 or 1 are never written.
    auto flap = maker("flap");
    auto f = vprop_bundle_create(flap.get());
    c3_ref<c3_array> lst = c3_array_f32_create(3);
    lst->items<float>()[0] = 1.0f;
    lst->items<float>()[1] = 0.5f;
    lst->items<float>()[2] = -2.0f;
    // Object values go through the setters, which handle the reference counts, and the setters
    // need an open change.
    vprop_bundle_begin_change(f.get());
    vprop_bundle_set_prop_val_obj(f.get(), index_of(flap.get(), "scale_lst"), lst.get());
    vprop_bundle_end_change(f.get());
    // 1c is id 28 and 0c the size of 12 bytes for three floats. 1.0f is 0x3f800000, 0.5f is
    // 0x3f000000 and -2.0f is 0xc0000000, each with its lowest byte first.
    EXPECT_EQ(xml_of(f.get()),
              "<props>\n\t<pblob>1c0000000c0000000000803f0000003f000000c0</pblob>\n</props>\n");

    auto logo = maker("logo");
    auto l = vprop_bundle_create(logo.get());
    auto img = vres_image_def_create();
    vres_image_def_set_src(img.get(), "file:///l.png");
    auto res = vres_image_create(img.get());
    vprop_bundle_begin_change(l.get());
    vprop_bundle_set_prop_val_image(l.get(), index_of(logo.get(), "image"), img.get());
    vprop_bundle_set_prop_val_res(l.get(), index_of(logo.get(), "image_res"), res.get());
    vprop_bundle_end_change(l.get());
    // Both image and image_res hold an object here, but just the definition is written; the
    // resource made from it leaves no trace in the XML.
    EXPECT_EQ(xml_of(l.get()), "<props>\n\t<key>image</key>\n\t<image src=\"file:///l.png\" />\n</props>\n");

    auto gen = maker("gen");
    auto g = vprop_bundle_create(gen.get());
    set_i32(g.get(), "bg_color", 5);
    EXPECT_FALSE(vprop_bundle_has_non_default_values(g.get())) << "bg_color is neither blob nor XML";
    EXPECT_EQ(xml_of(g.get()), "<props>\n</props>\n");
}

TEST(vprop_bundle, InnerIndentIsCutTo127) {
    auto split = maker("split-view");
    auto s = vprop_bundle_create(split.get());
    set_i32(s.get(), "center", 1);
    // 130 tabs would need 131 for the inner lines. The cut applies to those alone: the props tags
    // keep all 130, so the keys end up three tabs shallower than the element around them.
    const std::string deep(130, '\t');
    const std::string out = xml_of(s.get(), deep.c_str());
    const std::string inner(127, '\t');
    EXPECT_EQ(out,
              deep + "<props>\n" + inner + "<key>center</key>\n" + inner + "<true/>\n" + deep + "</props>\n");
}

TEST(vprop_bundle, RoundTripThroughXml) {
    auto pinp = maker("pinp");
    auto a = vprop_bundle_create(pinp.get());
    set_f32(a.get(), "pos_x", -0.25f);
    set_f32(a.get(), "scale", 0.5f);
    // The value lies above INT32_MAX, so the cast makes it negative; the top bit has to survive
    // the trip through the blob.
    set_i32(a.get(), "border_color", static_cast<int32_t>(0x80FF00FFu));
    // As floats, -0.0f and 0.0f compare equal although their sign bits differ, so a plain float
    // comparison would not notice a lost sign.
    set_f32(a.get(), "yaw", -0.0f);
    auto b = vprop_bundle_create(pinp.get());
    EXPECT_EQ(read_props(b.get(), xml_of(a.get())), 1);
    EXPECT_TRUE(vprop_bundle_equals(a.get(), b.get()));
    // The second comparison is on the written text, which also covers what the first might treat
    // as equal.
    EXPECT_EQ(xml_of(a.get()), xml_of(b.get()));

    auto split = maker("split-view");
    auto s = vprop_bundle_create(split.get());
    set_f32(s.get(), "separator_direction", 12.5f);
    set_i32(s.get(), "separator_color", 0x12345678);
    set_i32(s.get(), "center", 1);
    auto t = vprop_bundle_create(split.get());
    EXPECT_EQ(read_props(t.get(), xml_of(s.get())), 1);
    // 0x32 is bits 1, 4 and 5, one for each of the three properties set above. Bit 5 is center,
    // the other two are the separator's direction and colour. Properties at their default were not
    // written, so the reader leaves their bits clear.
    EXPECT_EQ(t->modified_mask, 0x32u);
    EXPECT_EQ(vprop_bundle_compare(s.get(), t.get()), 2);
}

TEST(vprop_bundle, ReaderForms) {
    auto split = maker("split-view");
    // In the mask column separator_position is bit 2 (0x4) and center is bit 5 (0x20), together
    // 0x24. A bit means that a value was met for the key, not that it differs from before: the
    // integer row sets 0x4 although the position stays at its default 0.5. In the broken-off row
    // both bits are set, yet the position is again 0.5 and just center shows the value from the
    // text.
    struct row {
        const char* xml;
        int result;
        uint32_t mask;
        float position;
        int32_t center;
        const char* what;
    } rows[] = {
        {"<props/>", 1, 0, 0.5f, 0, "empty element"},
        {"<props><key>separator_position</key><float32>0.75</float32></props>", 1, 0x4, 0.75f, 0, "float32"},
        {"<props><key>nope</key><real>3</real><key>center</key><true/></props>", 1, 0x20, 0.5f, 1,
         "an unknown key consumes its value"},
        {"<props><key>separator_position</key><integer>3</integer></props>", 1, 0x4, 0.5f, 0,
         "a value of another kind gives the default"},
        {"<props><key>separator_position</key>\n<!-- c -->\n<real>0.1</real></props>", 1, 0x4, 0.1f, 0,
         "comments and blanks between key and value"},
        {"<props><other><key>center</key><true/></other></props>", 1, 0, 0.5f, 0,
         "keys deeper down are not the bundle's"},
        {"<props><real>0.3</real><key>center</key></props>", 1, 0, 0.5f, 0,
         "a value without key, a key alone"},
        {"<props><key>center</key><true/><key>separator_position</key><real>0.2</real></props", -1, 0x24,
         0.5f, 1, "broken off: the values read before stay"},
        {"<props><key>center</key><true/><key>separator_position</key>xx</props>", 1, 0x20, 0.5f, 1,
         "text where a value belongs is ignored"},
    };
    for (const row& r : rows) {
        // A new bundle for every row, so that mask and values come from that row's text alone.
        auto b = vprop_bundle_create(split.get());
        EXPECT_EQ(read_props(b.get(), r.xml), r.result) << r.what;
        EXPECT_EQ(b->modified_mask, r.mask) << r.what;
        EXPECT_EQ(get_f32(b.get(), "separator_position"), r.position) << r.what;
        EXPECT_EQ(get_i32(b.get(), "center"), r.center) << r.what;
    }
    // Not a props element.
    auto b = vprop_bundle_create(split.get());
    xml_reader x("<other/>");
    ASSERT_TRUE(x.to("other"));
    // The change is opened first because the reader aborts without one. The two -1 results below
    // are then due to the wrong element and the null reader.
    vprop_bundle_begin_change(b.get());
    EXPECT_EQ(vprop_bundle_read_props_from_xml(b.get(), x.r), -1);
    EXPECT_EQ(vprop_bundle_read_props_from_xml(b.get(), nullptr), -1);
    vprop_bundle_end_change(b.get());

    // Strings and image definitions of a bundle (a maker over definitions
    // read from XML for the string).
    auto logo = maker("logo");
    auto l = vprop_bundle_create(logo.get());
    EXPECT_EQ(read_props(l.get(),
                         "<props><key>image</key><image src=\"file:///x.png\"/><key>height</key>"
                         "<real>0.5</real><key>image_res</key><image src=\"file:///y.png\"/></props>"),
              1);
    // The cast fits because image is an image definition property; obj itself carries no type that
    // could be checked here.
    auto* img = static_cast<vres_image_def*>(l->items[index_of(logo.get(), "image")].obj);
    ASSERT_NE(img, nullptr);
    EXPECT_STREQ(img->src->buf, "file:///x.png");
    EXPECT_EQ(l->items[index_of(logo.get(), "image_res")].obj, nullptr)
        << "image_res is neither blob nor XML";
    // 0x0C is bits 2 and 3, for image and height. The image_res key is passed over like an unknown
    // one and leaves its bit clear.
    EXPECT_EQ(l->modified_mask, 0x0Cu);
    // Read into the same bundle on purpose: the definition with x.png is still there and has to
    // give way to the default, which is null.
    EXPECT_EQ(read_props(l.get(), "<props><key>image</key><image/></props>"), 1);
    EXPECT_EQ(l->items[index_of(logo.get(), "image")].obj, nullptr)
        << "an image without src gives the default";

    xml_reader defs("<propdef name=\"label\" type=\"string\"><key>default</key><string>d</string></propdef>");
    ASSERT_TRUE(defs.to("propdef"));
    vprop_def* label = nullptr;
    // The definition is handed over through the pointer and belongs to the test, which frees it at
    // the end.
    ASSERT_EQ(vprop_def_xml_read(defs.r, &label), 1);
    ASSERT_NE(label, nullptr);
    {
        const vprop_def* one[] = {label};
        const vprop_def_lst lst{one, 1};
        c3_ref<vmaker> m = vmaker_create();
        _vmaker_init_prop_lst(m.get(), &lst, 1);
        auto s = vprop_bundle_create(m.get());
        EXPECT_STREQ(static_cast<c3_string*>(s->items[0].obj)->buf, "d");
        // The entity is decoded on reading and encoded again on writing, so the bundle holds the
        // three characters a&b.
        EXPECT_EQ(read_props(s.get(), "<props><key>label</key><string>a&amp;b</string></props>"), 1);
        EXPECT_STREQ(static_cast<c3_string*>(s->items[0].obj)->buf, "a&b");
        EXPECT_EQ(xml_of(s.get()), "<props>\n\t<key>label</key>\n\t<string>a&amp;b</string>\n</props>\n");
        // Null is a value of its own here, not the default, which is "d". It therefore has to be
        // written as a null element; leaving the key out would bring "d" back on the next read.
        EXPECT_EQ(read_props(s.get(), "<props><key>label</key><null/></props>"), 1);
        EXPECT_EQ(s->items[0].obj, nullptr);
        EXPECT_EQ(xml_of(s.get()), "<props>\n\t<key>label</key>\n\t<null/>\n</props>\n");
        // The item is null at this point, so getting "d" shows that a value of the wrong kind
        // really stores the default and does not just leave the old value alone.
        EXPECT_EQ(read_props(s.get(), "<props><key>label</key><integer>1</integer></props>"), 1);
        EXPECT_STREQ(static_cast<c3_string*>(s->items[0].obj)->buf, "d");
    }
    vprop_def_free(label);
}

TEST(vprop_bundle, ChangesAndMasks) {
    auto logo = maker("logo");
    auto b = vprop_bundle_create(logo.get());
    auto img = vres_image_def_create();
    const int32_t i = index_of(logo.get(), "image");
    vprop_bundle_begin_change(b.get());
    vprop_bundle_set_prop_val_image(b.get(), i, img.get());
    vprop_bundle_end_change(b.get());
    // The mask has one bit per property index, so the image at index i gives 1u << i.
    EXPECT_EQ(b->modified_mask, 1u << i);
    // One reference is the test's own, the other the bundle's.
    EXPECT_EQ(img->ref_count.load(), 2);
    // Setting the same object again still marks the bit.
    vprop_bundle_begin_change(b.get());
    // Opening a change clears the mask, so after end_change it describes the latest change and not
    // the sum of several.
    EXPECT_EQ(b->modified_mask, 0u);
    vprop_bundle_set_prop_val_image(b.get(), i, img.get());
    vprop_bundle_end_change(b.get());
    EXPECT_EQ(b->modified_mask, 1u << i);
    // Still 2: the new reference is balanced by the release of the old one. If the old one were
    // released first without the test's own reference, the object could be gone before it is
    // stored again.
    EXPECT_EQ(img->ref_count.load(), 2);
    // A copy retains the objects; releasing the bundles releases them.
    auto c = vprop_bundle_copy(b.get());
    // The copy is shallow: it points to the same image definition and adds a reference of its own,
    // 2 + 1 = 3.
    EXPECT_EQ(img->ref_count.load(), 3);
    // The state of a change is not copied along. The source still has its bit set, the copy starts
    // with an empty mask and no open change.
    EXPECT_EQ(c->modified_mask, 0u);
    EXPECT_FALSE(c->_change_in_progress);
    c.reset();
    b.reset();
    EXPECT_EQ(img->ref_count.load(), 1);
}

TEST(vprop_bundle, HolderCopiesOnWrite) {
    auto logo = maker("logo");
    auto shared = vprop_bundle_create(logo.get());
    auto h1 = vprop_holder_create(shared.get()), h2 = vprop_holder_create(shared.get());
    // Dropping the test's reference leaves the two holders as the owners, so the copy made below
    // is due to them and not to this variable.
    shared.reset();
    auto img = vres_image_def_create();
    const int32_t i = index_of(logo.get(), "image");
    // The raw pointer stays valid after h1 lets go of the bundle, because h2 still owns it.
    vprop_bundle* before = h1->props.get();
    vprop_holder_begin_change(h1.get());
    EXPECT_NE(h1->props.get(), before) << "a shared bundle is replaced by a copy";
    vprop_holder_set_prop_val_image(h1.get(), i, img.get());
    vprop_holder_end_change(h1.get());
    EXPECT_EQ(h1->props->items[i].obj, img.get());
    EXPECT_EQ(h2->props.get(), before);
    EXPECT_EQ(h2->props->items[i].obj, nullptr) << "the other holder's bundle is untouched";
    // The mask belongs to the copy, so h1 reports its change while h2's bundle stays as it was.
    EXPECT_EQ(h1->props->modified_mask, 1u << i);
    EXPECT_FALSE(vprop_bundle_equals(h1->props.get(), h2->props.get()));

    // A reader keeping the bundle sees no change either; a sole holder
    // changes its bundle in place.
    c3_ref<vprop_bundle> reader = h1->props;
    vprop_holder_begin_change(h1.get());
    vprop_holder_set_prop_val_image(h1.get(), i, nullptr);
    vprop_holder_end_change(h1.get());
    EXPECT_EQ(reader->items[i].obj, img.get());
    // With the reader gone h1 is the sole owner of its bundle, which is the condition for a change
    // in place.
    reader.reset();
    vprop_bundle* sole = h1->props.get();
    vprop_holder_begin_change(h1.get());
    // The general object setter works on an image property as well; the caller must see to it that
    // the object has the property's type.
    vprop_holder_set_prop_val_obj(h1.get(), i, img.get());
    vprop_holder_end_change(h1.get());
    EXPECT_EQ(h1->props.get(), sole);
}

TEST(vprop_bundle, EqualsAndCompare) {
    // gen and gen2 are built separately from the same list, so equality cannot rest on the address
    // of the maker.
    auto gen = maker("gen"), gen2 = maker("gen"), logo = maker("logo");
    auto a = vprop_bundle_create(gen.get()), b = vprop_bundle_create(gen2.get());
    EXPECT_TRUE(vprop_bundle_equals(a.get(), b.get())) << "equal makers of other objects";
    EXPECT_FALSE(vprop_bundle_equals(a.get(), nullptr));
    EXPECT_EQ(vprop_bundle_compare(a.get(), nullptr), 0);
    // Bundles of different makers are not compared item by item; they simply count as different.
    EXPECT_EQ(vprop_bundle_compare(a.get(), vprop_bundle_create(logo.get()).get()), 0);
    // image_res is not compared.
    auto img = vres_image_def_create();
    auto res = vres_image_create(img.get());
    vprop_bundle_begin_change(b.get());
    vprop_bundle_set_prop_val_res(b.get(), index_of(gen.get(), "image_res"), res.get());
    vprop_bundle_end_change(b.get());
    EXPECT_TRUE(vprop_bundle_equals(a.get(), b.get()));
    EXPECT_EQ(vprop_bundle_compare(a.get(), b.get()), 2);
    // Unlike image_res above, test_angle takes part in the comparison, so this single difference
    // turns 2 into 0.
    set_i32(b.get(), "test_angle", 2);
    EXPECT_FALSE(vprop_bundle_equals(a.get(), b.get()));
    EXPECT_EQ(vprop_bundle_compare(a.get(), b.get()), 0);

    // A transition property makes the result 1 without being compared; a
    // difference elsewhere still gives 0.
    xml_reader x(
        "<d><propdef name=\"t\" type=\"float32\" tran=\"1\"/><propdef name=\"v\" type=\"int32\"/></d>");
    vprop_def *t = nullptr, *v = nullptr;
    // Each call moves the reader on to the next propdef, so t gets the first definition and v the
    // second.
    ASSERT_TRUE(x.to("propdef"));
    ASSERT_EQ(vprop_def_xml_read(x.r, &t), 1);
    ASSERT_TRUE(x.to("propdef"));
    ASSERT_EQ(vprop_def_xml_read(x.r, &v), 1);
    {
        const vprop_def* two[] = {t, v};
        const vprop_def_lst lst{two, 2};
        c3_ref<vmaker> m = vmaker_create();
        _vmaker_init_prop_lst(m.get(), &lst, 1);
        auto p = vprop_bundle_create(m.get()), q = vprop_bundle_create(m.get());
        // The two bundles are still identical here. That the maker has a transition property is
        // enough for 1, so 2 cannot be reached with this list.
        EXPECT_EQ(vprop_bundle_compare(p.get(), q.get()), 1);
        q->items[0].f32 = 3.0f;
        EXPECT_EQ(vprop_bundle_compare(p.get(), q.get()), 1);
        // The two functions differ on this point: equals does look at the transition property, and
        // 0 against 3.0 makes the bundles unequal while compare still says 1.
        EXPECT_FALSE(vprop_bundle_equals(p.get(), q.get()));
        // A difference in an ordinary property outweighs the transition property, whatever the
        // order of the two in the list.
        q->items[1].i32 = 3;
        EXPECT_EQ(vprop_bundle_compare(p.get(), q.get()), 0);
    }
    vprop_def_free(t);
    vprop_def_free(v);
}

TEST(vprop_bundleDeathTest, ContractViolations) {
    auto wipe = maker("wipe");
    auto b = vprop_bundle_create(wipe.get());
    // The second reference makes the bundle shared. A holder would copy it at this point, but a
    // bundle changed directly has to have one owner.
    c3_ref<vprop_bundle> other = b;
    // The statement runs in a child process, so the parent's bundle is unaffected by it and the
    // steps below start from the state before. The text has to match what the child prints to
    // stderr as it dies.
    EXPECT_DEATH(vprop_bundle_begin_change(b.get()), "uniquely");
    other.reset();
    vprop_bundle_begin_change(b.get());
    // Changes do not nest: the first one is still open when the second begins.
    EXPECT_DEATH(vprop_bundle_begin_change(b.get()), "_change_in_progress");
    vprop_bundle_end_change(b.get());
    EXPECT_DEATH(vprop_bundle_set_prop_val_obj(b.get(), 0, nullptr), "_change_in_progress");
    xml_reader x("<props/>");
    // The reader stands on a valid props element, so the missing begin_change is the one thing
    // wrong with the call below.
    ASSERT_TRUE(x.to("props"));
    EXPECT_DEATH(vprop_bundle_read_props_from_xml(b.get(), x.r), "_change_in_progress");
    auto h = vprop_holder_create(b.get());
    EXPECT_DEATH(vprop_holder_end_change(h.get()), "_change_in_progress");
    c3_ref<vmaker> m = vmaker_create();
    // Setting the flag on a bare maker is enough; the check comes before any property matters.
    m->needs_a_template = true;
    EXPECT_DEATH(vprop_bundle_create(m.get()), "needs_a_template");
}

// ---- blobs -------------------------------------------------------------------------------

TEST(vprop_blob, Records) {
    auto gen = maker("gen"), flap = maker("flap"), wipe = maker("wipe");
    // A record is a 4-byte id and a 4-byte size, lowest byte first, then size bytes of value. In
    // the first row 1f is id 31 and 16 is id 22, both of size 4; the second value, 2, becomes
    // reframing_mode. In the flap row of size 6, 6 / 4 gives one element, 0xbf800000 or -1.0, and
    // two bytes are left over. The checks after the loop address rows by number, so a new row in
    // the middle shifts them.
    struct row {
        const char* list;
        std::string hex;
        uint32_t mask;
        const char* warning; // the one line logged, or ""
        const char* what;
    } rows[] = {
        {"gen", "1f000000040000000100000016000000040000000200000000", 0x48, "WARNING: ignored property id=31",
         "an image id: warned, bit set; then reframing_mode"},
        {"gen", "63000000040000000100000011000000040000000500000000", 0x04, "",
         "an id the maker does not have is skipped without a message"},
        {"flap", "1c00000006000000000080bf0000", 0x04, "", "size 6: one element"},
        {"flap", "1d00000000000000", 0x08, "", "size 0: an empty list"},
        {"wipe", "0000000002000000aaaa0400000004000000ff00ff00", 0x05,
         "WARNING: ignored property id=0 size=2",
         "a 4-byte type of another size: warned, bit set, value kept"},
        {"wipe", "000000000400000000002040000000", 0x01, "", "a tail shorter than a record head is left"},
        {"wipe", "00000000040000000000204004000000ffffff7f", 0x01,
         "WARNING: blob record id=4 size=2147483647 runs past the blob", "a size past the end ends the read"},
        {"wipe", "0000000004000000000020400400000000000080", 0x01,
         "WARNING: blob record id=4 size=-2147483648 runs past the blob", "a negative size ends the read"},
        {"wipe", "000000000400000000002040040000000400000", 0x01,
         "WARNING: blob text is not whole hex bytes after 19 bytes", "odd text"},
        {"wipe", "00000000040000000000204004000000040000zz44332211", 0x01,
         "WARNING: blob text is not whole hex bytes after 19 bytes", "a non-hex digit"},
        {"wipe", "  \n0000000004000000000020400400000004000000FFEEDDCC\n ", 0x05, "",
         "white space around, upper-case digits"},
        {"wipe", "00000000", 0, "", "shorter than a record"},
        {"split-view", "ffffffff0400000000002040", 0, "", "id -1: never stored in a blob, names no property"},
    };
    for (const row& r : rows) {
        auto m = maker(r.list);
        auto b = vprop_bundle_create(m.get());
        tdu_log_capture_start();
        // The result is 1 for every row: a damaged blob costs the records from the damage on, but
        // does not make reading the element fail.
        EXPECT_EQ(read_props(b.get(), blob_props(r.hex)), 1) << r.what;
        const std::string log = tdu_log_capture_take();
        // An empty warning is checked too, so a row without one fails if anything at all is
        // logged.
        EXPECT_EQ(log, *r.warning ? std::string(r.warning) + "\n" : "") << r.what;
        EXPECT_EQ(b->modified_mask, r.mask) << r.what;
    }
    // Values of the cases above.
    auto g = vprop_bundle_create(gen.get());
    read_props(g.get(), blob_props(rows[0].hex));
    EXPECT_EQ(get_i32(g.get(), "reframing_mode"), 2);
    auto f = vprop_bundle_create(flap.get());
    read_props(f.get(), blob_props(rows[2].hex));
    // Bytes 00 00 80 bf are -1.0f; the two bytes after them do not make up an element and are
    // dropped.
    EXPECT_EQ(get_list(f.get(), "scale_lst"), std::vector<float>{-1.0f});
    read_props(f.get(), blob_props(rows[3].hex));
    // Needed because get_list gives an empty vector for null as well; a record of size 0 has to
    // store an array with no elements.
    ASSERT_NE(f->items[index_of(flap.get(), "margin_lst")].obj, nullptr);
    EXPECT_EQ(get_list(f.get(), "margin_lst"), std::vector<float>{});
    auto w = vprop_bundle_create(wipe.get());
    // The row read first logs a warning, which is caught here and thrown away since the loop has
    // already checked its text.
    tdu_log_capture_start();
    read_props(w.get(), blob_props(rows[4].hex));
    read_props(w.get(), blob_props(rows[10].hex));
    tdu_log_capture_take();
    EXPECT_EQ(get_f32(w.get(), "duration"), 2.5f);
    // The digits FFEEDDCC are read lowest byte first, which gives 0xCCDDEEFF. It is the second
    // read that sets both values checked here, replacing the colour from the first.
    EXPECT_EQ(static_cast<uint32_t>(get_i32(w.get(), "border_color")), 0xCCDDEEFFu);
    auto split = maker("split-view");
    auto s = vprop_bundle_create(split.get());
    // Taken from the end of the table, so the row with id -1 has to stay the last one.
    read_props(s.get(), blob_props(rows[std::size(rows) - 1].hex));
    // The record carries 2.5 under the same id -1 that the property itself has. Matching on the id
    // alone would store it.
    EXPECT_EQ(get_f32(s.get(), "duration"), 1.0f) << "the split view's duration (id -1) is kept";
}

TEST(vprop_blob, HexFormatAndRoundTrip) {
    auto flap = maker("flap");
    auto a = vprop_bundle_create(flap.get());
    set_f32(a.get(), "angle", 12.0f);
    // 16/9 has no exact float, so the comparison of the bits below shows that the blob carries the
    // value without rounding.
    set_f32(a.get(), "frame_format", 16.0f / 9.0f);
    c3_ref<c3_array> lst = c3_array_f32_create(2);
    lst->items<float>()[0] = std::numeric_limits<float>::quiet_NaN();
    lst->items<float>()[1] = 0.25f;
    vprop_bundle_begin_change(a.get());
    vprop_bundle_set_prop_val_obj(a.get(), index_of(flap.get(), "margin_lst"), lst.get());
    vprop_bundle_end_change(a.get());
    const std::string hex = written([&](FILE* f) { vprop_bundle_write_props_to_blob(a.get(), f); });

    // The whole text of a props element with format="hex" is a blob; key
    // elements in it are not read.
    auto b = vprop_bundle_create(flap.get());
    EXPECT_EQ(read_props(b.get(), "<props format=\"hex\">" + hex + "</props>"), 1);
    // 0x1A is bits 1, 3 and 4: angle, margin_lst and frame_format.
    EXPECT_EQ(b->modified_mask, 0x1Au);
    EXPECT_EQ(bits(get_f32(b.get(), "frame_format")), bits(16.0f / 9.0f));
    const std::vector<float> m = get_list(b.get(), "margin_lst");
    ASSERT_EQ(m.size(), 2u);
    EXPECT_TRUE(std::isnan(m[0]));
    // A NaN is unequal even to itself, so the bundles differ although the blob has been carried
    // over faithfully.
    EXPECT_FALSE(vprop_bundle_equals(a.get(), b.get())) << "a NaN element never matches";
    auto c = vprop_bundle_create(flap.get());
    // With the hex format the key element is not looked at and there are no digits to decode, so
    // the read succeeds and changes nothing.
    EXPECT_EQ(read_props(c.get(), "<props format=\"hex\"><key>angle</key><real>3</real></props>"), 1);
    EXPECT_EQ(c->modified_mask, 0u);
    EXPECT_EQ(get_f32(c.get(), "angle"), 40.0f);
}

TEST(vprop_blob, HostileBlobsEndCleanly) {
    // Random blobs over every list: records with random ids from the lists'
    // own, random sizes and bytes, cut anywhere. Run under the sanitizers
    // with the parser suites.
    // Their warnings are not what is checked here. Filtered out, they leave
    // no count of suppressed lines at the rate-limited call sites, which the
    // next line there (another test's) would carry.
    struct warnings_off {
        warnings_off() { tdu_log_set_filter("vprop_bundle=error"); }
        ~warnings_off() { tdu_log_set_filter(nullptr); }
    } quiet;
    // The seed is fixed and the sequence of mt19937 is laid down by the standard, so a failing
    // blob comes up again on the next run.
    std::mt19937 rng(52);
    std::vector<int32_t> ids = {-1, 0, 1, 2, 3, 4, 5, 14, 22, 28, 29, 30, 31, 99};
    for (int round = 0; round < 400; ++round) {
        std::vector<uint8_t> bytes;
        // 0 to 4 records; 0 gives an empty blob.
        const int records = static_cast<int>(rng() % 5);
        for (int i = 0; i < records; ++i) {
            const int32_t id = ids[rng() % ids.size()];
            // Sizes from 0 to 12 cover values that are too short, fitting and too long for 4
            // bytes, and lists of up to three floats.
            int32_t size = static_cast<int32_t>(rng() % 13);
            // About one record in eight gets an arbitrary 32-bit size instead, which may be
            // negative or far larger than the blob.
            if (rng() % 8 == 0) size = static_cast<int32_t>(rng());
            for (int k = 0; k < 4; ++k)
                bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(id) >> (8 * k)));
            for (int k = 0; k < 4; ++k)
                bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(size) >> (8 * k)));
            // A size within 0 to 12 is followed by that many bytes, any other by 3, so that the
            // stated size does not match what is there. A size of 5 gets five bytes, one of 70000
            // gets three.
            for (int k = 0; k < (size >= 0 && size < 13 ? size : 3); ++k)
                bytes.push_back(static_cast<uint8_t>(rng()));
        }
        // Cuts off 0 to 2 bytes; the minimum keeps the subtraction from wrapping round when the
        // blob is empty.
        bytes.resize(bytes.size() - std::min<size_t>(bytes.size(), rng() % 3));
        std::string hex;
        static const char digits[] = "0123456789abcdef";
        for (uint8_t v : bytes) {
            hex += digits[v >> 4];
            hex += digits[v & 15];
        }
        // Dropping one digit leaves half a byte at the end, for about a quarter of the blobs.
        if (rng() % 4 == 0 && !hex.empty()) hex.pop_back();
        // The modulus is a plain 13, so the table must have at least that many lists before its
        // closing entry; lists beyond the thirteenth would not be drawn.
        const vprop_def_lst_entry& e = VPROP_DEF_LSTS[rng() % 13];
        auto m = maker(e.name);
        auto b = vprop_bundle_create(m.get());
        tdu_log_capture_start();
        EXPECT_EQ(read_props(b.get(), blob_props(hex)), 1) << e.name << " " << hex;
        tdu_log_capture_take();
        // Whatever was read writes and reads back the same.
        auto c = vprop_bundle_create(m.get());
        tdu_log_capture_start();
        EXPECT_EQ(read_props(c.get(), xml_of(b.get())), 1);
        tdu_log_capture_take();
        // The texts are compared and not the bundles, because random bytes can form a NaN, and a
        // list holding one does not even equal its own copy.
        EXPECT_EQ(xml_of(b.get()), xml_of(c.get())) << e.name << " " << hex;
    }
}

// ---- editor definitions ----------------------------------------------------------------------

TEST(vprop_editor, EntriesByDisplayOrder) {
    auto pinp = maker("pinp");
    vprop_bundle_editor_def* ed = vmaker_get_editor_def(pinp.get());
    ASSERT_NE(ed, nullptr);
    // The second call has to return the same pointer, which is why the test can go on using ed.
    EXPECT_EQ(vmaker_get_editor_def(pinp.get()), ed) << "built once";
    EXPECT_STREQ(ed->name, "pinp");
    // This is the order of display, which need not be that of the properties; prop_index leads
    // from an entry back to its definition.
    const char* order[] = {"duration",      "frame_format", "border_color", "border_thickness",
                           "corner_radius", "frame_crop_h", "frame_crop_v", "pos_x",
                           "pos_y",         "scale",        "yaw",          "pitch",
                           "roll"};
    ASSERT_EQ(ed->entry_count, 13);
    for (int i = 0; i < 13; ++i) {
        // One side is a std::string, so the texts are compared and not the pointers.
        EXPECT_EQ(ed->entries[i].title, std::string("$$") + order[i]);
        EXPECT_STREQ(pinp->prop_defs[ed->entries[i].prop_index]->name, order[i]);
        EXPECT_EQ(ed->entries[i].text, nullptr);
    }
    // The entry column counts in display order, so 3 is border_thickness and 7 is pos_x. Range
    // limits are kept as the raw bits of floats: 0 to 0.1 for the thickness, -1 to 1 for the
    // position. Parameters that a kind does not use are 0.
    struct row {
        int entry;
        int32_t kind;
        uint32_t p1, p2, p3;
    } rows[] = {
        {0, VPROP_EDITOR_DURATION, 0, 0, 0},
        {1, VPROP_EDITOR_FRAME_FORMAT, 0, 0, 0},
        {2, VPROP_EDITOR_COLOR, 0, 0, 0},
        {3, VPROP_EDITOR_LINEAR_RANGE, bits(0.0f), bits(0.1f), 0},
        {7, VPROP_EDITOR_LINEAR_RANGE, bits(-1.0f), bits(1.0f), 0},
        {12, VPROP_EDITOR_DIRECTION, 0, 0, 0},
    };
    for (const row& r : rows) {
        const vprop_editor_entry& e = ed->entries[r.entry];
        EXPECT_EQ(e.kind, r.kind) << r.entry;
        EXPECT_EQ(e.params[0], r.p1) << r.entry;
        EXPECT_EQ(e.params[1], r.p2) << r.entry;
        EXPECT_EQ(e.params[2], r.p3) << r.entry;
    }
}

TEST(vprop_editor, KindsListsAndFlags) {
    // flap: list elements expanded with their keys; cockpit: linear ranges
    // without a record give 0 and 1.0; input: the fitting flag; gen: no
    // entries for definitions without the editor bit.
    struct row {
        // The parameters are float bits in hex, so 428c0000 is 70, 3f000000 is 0.5 and 3ecccccd is
        // 0.4. For a plain range P1 and P2 are the limits; for a list element P1 is its position
        // in the list and the limits move to P2 and P3. Both scale_lst lines therefore share
        // property index 2 and differ in P1.
        const char* list;
        std::vector<std::string> lines; // "KIND FLAG TITLE INDEX P1 P2 P3"
    } rows[] = {
        {"flap",
         {"8 0 $$duration 0 0 0 0", "2 0 $$angle.flap 1 0 428c0000 0",
          "3 0 $$scale_lst.flap 2 0 3f000000 3f800000", "3 0 $$scale_lst.inset 2 1 3f000000 3f800000",
          "3 0 $$margin_lst.flap 3 0 0 3ecccccd", "3 0 $$margin_lst.inset 3 1 0 3ecccccd",
          "11 0 $$frame_format.flap 4 0 0 0"}},
        {"cockpit",
         {"8 0 $$duration 0 0 0 0", "2 0 $$gap_h 1 0 3f800000 0", "2 0 $$reflection 2 0 3f800000 0",
          "2 0 $$reflection_gap 3 0 3f800000 0"}},
        {"input",
         {"9 1 $$reframing_mode 0 0 0 0", "10 1 $$outer_fill_mode 1 0 0 0",
          "6 1 $$outer_fill_color 2 0 0 0"}},
        {"slot",
         {"8 0 $$duration 0 0 0 0", "6 0 $$border_color 1 0 0 0", "2 0 $$border_thickness 2 0 3e4ccccd 0",
          "1 0 $$center 3 0 0 0"}},
        {"logo", {}},
        {"twist", {"8 0 $$duration 1 0 0 0"}},
    };
    for (const row& r : rows) {
        auto m = maker(r.list);
        const vprop_bundle_editor_def* ed = vmaker_get_editor_def(m.get());
        std::vector<std::string> lines;
        // For logo the definition exists with an entry_count of 0, so the loop is skipped and the
        // result is the empty list expected.
        for (int32_t i = 0; i < ed->entry_count; ++i) {
            const vprop_editor_entry& e = ed->entries[i];
            char buf[256];
            // %x prints neither a prefix nor leading zeros, so 0.0f appears as 0 in the expected
            // lines.
            snprintf(buf, sizeof buf, "%d %d %s %d %x %x %x", e.kind, e.flag, e.title, e.prop_index,
                     e.params[0], e.params[1], e.params[2]);
            lines.push_back(buf);
        }
        EXPECT_EQ(lines, r.lines) << r.list;
    }
}

TEST(vprop_editor, SetEntriesCopiesTexts) {
    auto d = vprop_bundle_editor_def_create();
    char title[] = "$$a";
    char text[] = "t";
    vprop_editor_entry e;
    e.kind = 4;
    e.title = title;
    e.text = text;
    vprop_bundle_editor_def_set_entries(d.get(), &e, 1);
    // The caller's buffer is changed after the call; the entry would now read $$b if it had kept
    // the pointer instead of the text.
    title[2] = 'b';
    ASSERT_EQ(d->entry_count, 1);
    EXPECT_STREQ(d->entries[0].title, "$$a");
    EXPECT_STREQ(d->entries[0].text, "t");
    // A null pointer is accepted together with a count of 0 and removes the entries set before.
    vprop_bundle_editor_def_set_entries(d.get(), nullptr, 0);
    EXPECT_EQ(d->entry_count, 0);
}
