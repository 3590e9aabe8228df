// The maker record: kind names, base equality, the list of definitions and
// lookup by name.
#include "mixer/vmaker.hpp"
#include "vprop_test_util.hpp"

#include <gtest/gtest.h>

#include <cstring>

using namespace vprop_test;

// Checks the maker record through its functions: kind numbers to names and back, equality of two
// records, and the property list that a record builds from several definition lists. The equality
// and list tests start from an empty record of vmaker_create(), held by a c3_ref, and set only the
// fields they need.
TEST(vmaker, KindNames) {
    struct row {
        int32_t kind;
        const char* name;
    } rows[] = {{0, "none"},      {2, "transition"}, {3, "multiview"}, {4, "input"},
                {5, "generator"}, {6, "overlay"},    {7, "none"},      {-1, "none"}};
    for (const row& r : rows) {
        EXPECT_STREQ(vmaker_kind_name(r.kind), r.name) << r.kind;
        // 0, 7 and -1 all give "none", so that name cannot lead back to the row's number; it maps
        // to 0, as checked after the loop.
        if (strcmp(r.name, "none") != 0) {
            EXPECT_EQ(vmaker_kind_from_name(r.name), r.kind);
        }
    }
    EXPECT_EQ(vmaker_kind_from_name("Overlay"), 0) << "case-sensitive";
    EXPECT_EQ(vmaker_kind_from_name("none"), 0);
    EXPECT_EQ(vmaker_kind_from_name(nullptr), 0);
}

TEST(vmaker, Equality) {
    auto make = [](int32_t kind, const char* name, const char* tpl) {
        c3_ref<vmaker> m = vmaker_create();
        m->kind = kind;
        m->name = name;
        // Without a tpl the field keeps its initial value, which lets the test compare a record
        // that has a template id with one that has none.
        if (tpl != nullptr) m->template_id = strdup(tpl);
        return m;
    };
    auto a = make(2, "wipe", nullptr);
    // The temporary c3_ref lives until the end of the full expression, so the raw pointer stays
    // valid during the call.
    EXPECT_TRUE(vmaker_equals(a.get(), make(2, "wipe", nullptr).get()));
    EXPECT_FALSE(vmaker_equals(a.get(), nullptr));
    EXPECT_FALSE(vmaker_equals(a.get(), make(3, "wipe", nullptr).get()));
    EXPECT_FALSE(vmaker_equals(a.get(), make(2, "cube", nullptr).get()));
    EXPECT_FALSE(vmaker_equals(a.get(), make(2, "wipe", "t1").get()));
    auto t = make(6, "logo", "t1");
    EXPECT_TRUE(vmaker_equals(t.get(), make(6, "logo", "t1").get()));
    EXPECT_FALSE(vmaker_equals(t.get(), make(6, "logo", "t2").get()));
    EXPECT_FALSE(t->has_template()) << "the base has no template";
}

TEST(vmaker, PropertyLists) {
    c3_ref<vmaker> m = vmaker_create();
    EXPECT_EQ(m->kind, 0);
    EXPECT_EQ(m->prop_count, 0);
    const vprop_def_lst empty{nullptr, 0};
    _vmaker_init_prop_lst(m.get(), &empty, 1);
    EXPECT_EQ(m->prop_count, 0);
    EXPECT_EQ(m->prop_defs, nullptr);
    EXPECT_EQ(vmaker_get_editor_def(m.get())->entry_count, 0);

    // Concatenated in order; the first definition of a name is found.
    const vprop_def_lst lsts[] = {*vprop_defs_by_name("gen"), *vprop_defs_by_name("input"),
                                  *vprop_defs_by_name("twist")};
    // The three lists hold 7, 3 and 2 definitions, 12 in all, so the second starts at index 7 and
    // the third at 7 + 3 = 10, where "shader" is found.
    _vmaker_init_prop_lst(m.get(), lsts, 3);
    ASSERT_EQ(m->prop_count, 12);
    EXPECT_EQ(m->prop_defs[7], lsts[1].defs[0]);
    EXPECT_EQ(m->prop_defs[10], lsts[2].defs[0]);
    EXPECT_EQ(vmaker_prop_index(m.get(), "reframing_mode"), 3);
    EXPECT_EQ(vmaker_prop_index(m.get(), "shader"), 10);
    EXPECT_EQ(vmaker_prop_index(m.get(), "Shader"), -1);
    EXPECT_EQ(vmaker_prop_index(m.get(), nullptr), -1);
    EXPECT_TRUE(m->has_loads) << "the twist shader has an autoinit";
    EXPECT_FALSE(maker("pinp")->has_loads);

    // The base template reader skips the element.
    xml_reader x("<a><template id=\"x\"><l>1</l></template><b/></a>");
    // The reader has to stand on the template element before the call; afterwards its sibling b
    // must still be reachable, so the skip may not run past the closing tag.
    ASSERT_TRUE(x.to("template"));
    EXPECT_EQ(m->read_template_from_xml(x.r), 1);
    ASSERT_TRUE(x.to("b"));
}
