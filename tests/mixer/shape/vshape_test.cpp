/*
 * Checks shapes one at a time, setting attributes directly on them without any XML. Setting a
 * geometric attribute parses its text by the attribute's kind, stores a unit and value in the
 * composition's dimension list and leaves the index of that entry in the shape. Colour, channel,
 * reframing and id live in the shape itself, while images and texts keep their content and style
 * in a separate definition. The clone tests follow what copies share and when a change makes them
 * part.
 */
#include "mixer/shape/vshape.hpp"

#include "mixer/shape/vshape_compo.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Returned by value, so a later growth of the list cannot leave the caller with a stale reference.
vshape_dim entry(const vshape_compo* c, int32_t index) {
    EXPECT_GE(index, 0);
    EXPECT_LT(index, c->dimensions.count);
    return c->dimensions.items[index];
}

// One attribute text with the entry it must produce.
struct attr_case {
    const char* attr;
    const char* text;
    uint8_t unit;
    float value;
};

// Lengths keep their unit, angles become radians (90deg and 0.25turn are both pi / 2 = 1.5707964)
// and percentages become fractions. Anchors and crops accept a length or a number. Text of the
// wrong kind falls back to a default, 0 for a length but 1 for scale. Units are read in either
// case, and blanks around the text are ignored.
TEST(vshape_attr, texts_become_dimension_entries_of_the_attribute_kind) {
    const attr_case cases[] = {
        {"x", "10px", VSHAPE_UNIT_PX, 10.0f},
        {"x", "10", VSHAPE_UNIT_NUMBER, 0.0f}, // a plain number is no length
        {"y", " 2.5VW ", VSHAPE_UNIT_VW, 2.5f},
        {"height", "-1vh", VSHAPE_UNIT_VH, -1.0f},
        {"width", "3%", VSHAPE_UNIT_NUMBER, 0.0f},
        {"rotation", "90deg", VSHAPE_UNIT_NUMBER, 1.5707964f},
        {"rotation", "0.25turn", VSHAPE_UNIT_NUMBER, 1.5707964f},
        {"rotation", "1.5", VSHAPE_UNIT_NUMBER, 1.5f},
        {"rotation", "30px", VSHAPE_UNIT_NUMBER, 0.0f},
        {"alpha", "50%", VSHAPE_UNIT_NUMBER, 0.5f},
        {"alpha", "", VSHAPE_UNIT_NUMBER, 1.0f},
        {"scale", "20px", VSHAPE_UNIT_NUMBER, 1.0f},
        {"scale", "2", VSHAPE_UNIT_NUMBER, 2.0f},
        {"anchor-x", "20px", VSHAPE_UNIT_PX, 20.0f},
        {"anchor-y", "-1", VSHAPE_UNIT_NUMBER, -1.0f},
        {"crop-left", "60%", VSHAPE_UNIT_NUMBER, 0.6f},
        {"crop-top", "1vh", VSHAPE_UNIT_VH, 1.0f},
        {"crop-right", "10deg", VSHAPE_UNIT_NUMBER, 0.0f},
        {"crop-bottom", "abc", VSHAPE_UNIT_NUMBER, 0.0f},
    };
    for (const attr_case& c : cases) {
        SCOPED_TRACE(std::string(c.attr) + "=" + c.text);
        c3_ref<vshape_compo> compo = vshape_compo_create();
        c3_ref<vshape_rect> s = vshape_rect_create();
        // True means that the shape knows the attribute, not that the text parsed: rotation 30px
        // also returns true.
        EXPECT_TRUE(s->set_attr(compo.get(), c.attr, c.text));
        int32_t* index = nullptr;
        int32_t kind = 0;
        ASSERT_TRUE(s->get_attr_ref(c.attr, &index, &kind));
        // A new composition already has entry 0, so the first attribute set gets index 1.
        EXPECT_EQ(*index, 1);
        EXPECT_EQ(compo->dimensions.count, 2);
        const vshape_dim d = entry(compo.get(), *index);
        EXPECT_EQ(d.unit, c.unit);
        EXPECT_FLOAT_EQ(d.value, c.value);
        // The lookup also works backwards, from an entry's index to the attribute that owns it.
        EXPECT_STREQ(s->get_attr_name(*index), c.attr);
    }
}

// width takes entry 1 and x entry 2. The second width finds its index already set and replaces
// both unit and value there, so the count stays at 3.
TEST(vshape_attr, a_second_assignment_overwrites_the_first_entry) {
    c3_ref<vshape_compo> compo = vshape_compo_create();
    c3_ref<vshape_video> s = vshape_video_create();
    ASSERT_TRUE(s->set_attr(compo.get(), "width", "10px"));
    ASSERT_TRUE(s->set_attr(compo.get(), "x", "1vw"));
    ASSERT_TRUE(s->set_attr(compo.get(), "width", "2vh"));
    EXPECT_EQ(compo->dimensions.count, 3);
    EXPECT_EQ(s->width, 1);
    EXPECT_EQ(s->x, 2);
    EXPECT_EQ(entry(compo.get(), 1).unit, VSHAPE_UNIT_VH);
    EXPECT_FLOAT_EQ(entry(compo.get(), 1).value, 2.0f);
    // Entry 0 stays the unset value.
    EXPECT_EQ(entry(compo.get(), 0).unit, 0);
    EXPECT_EQ(entry(compo.get(), 0).value, 0.0f);
}

TEST(vshape_attr, an_index_beyond_the_list_grows_it_with_zero_entries) {
    c3_ref<vshape_compo> compo = vshape_compo_create();
    c3_ref<vshape_rect> s = vshape_rect_create();
    // The index is set by hand while the list holds just entry 0. Storing at 4 must first grow the
    // list to 5 entries.
    s->alpha = 4;
    ASSERT_TRUE(s->set_attr(compo.get(), "alpha", "0.5"));
    ASSERT_EQ(compo->dimensions.count, 5);
    EXPECT_FLOAT_EQ(entry(compo.get(), 4).value, 0.5f);
    for (int32_t i = 1; i < 4; ++i)
        EXPECT_EQ(entry(compo.get(), i).value, 0.0f);
}

// A false result tells the caller that no class took the attribute, and then neither the shape nor
// the dimension list may have changed.
TEST(vshape_attr, names_and_values_no_class_handles_change_nothing) {
    c3_ref<vshape_compo> compo = vshape_compo_create();
    c3_ref<vshape_rect> r = vshape_rect_create();
    c3_ref<vshape_image> i = vshape_image_create();
    EXPECT_FALSE(r->set_attr(compo.get(), "src", "a.png"));
    EXPECT_FALSE(r->set_attr(compo.get(), "bogus", "1"));
    EXPECT_FALSE(i->set_attr(compo.get(), "color", "red"));
    EXPECT_FALSE(r->set_attr_obj(compo.get(), "x", nullptr));
    EXPECT_FALSE(r->set_attr_obj(compo.get(), "id", nullptr));
    EXPECT_FALSE(r->set_attr_obj(compo.get(), "color", nullptr));
    EXPECT_EQ(compo->dimensions.count, 1);
    // Unset attributes share index 0, so it cannot name one of them; 7 belongs to no attribute of
    // this shape.
    EXPECT_EQ(r->get_attr_name(0), nullptr);
    EXPECT_EQ(r->get_attr_name(7), nullptr);
    EXPECT_FALSE(i->def);
    EXPECT_EQ(i->res_index, -1);
    EXPECT_TRUE(r->set_attr(compo.get(), "id", "r1"));
    EXPECT_STREQ(r->id, "r1");
    // For the id a null text is a valid value and clears it.
    EXPECT_TRUE(r->set_attr(compo.get(), "id", nullptr));
    EXPECT_EQ(r->id, nullptr);
}

TEST(vshape_attr, colours_reframing_and_channel) {
    c3_ref<vshape_compo> compo = vshape_compo_create();
    c3_ref<vshape_rect> r = vshape_rect_create();
    const struct {
        const char* text;
        uint32_t color;
    } colours[] = {
        {"#11223344", 0x11223344u}, {"#abc", 0xaabbccffu},      {"red", 0xff0000ffu},
        {"nocolour", 0xff0000ffu},  {"#1122334g", 0xff0000ffu}, {"rgba(0, 0, 255, 0.5)", 0x0000ff80u},
    };
    // The order of the table matters, as one shape is used throughout: the two texts that do not
    // parse keep the colour red set just before them. Three digits are doubled and made opaque,
    // and an alpha of 0.5 becomes 0x80.
    for (const auto& c : colours) {
        EXPECT_TRUE(r->set_attr(compo.get(), "color", c.text)) << c.text;
        EXPECT_EQ(r->color, c.color) << c.text;
    }
    c3_ref<vshape_video> v = vshape_video_create();
    const struct {
        const char* text;
        int32_t mode;
    } modes[] = {{"fill", 1}, {"stretch", 2}, {"cover", 0}, {"fit", 0}};
    // Unlike a colour, an unknown mode does not keep the old value: cover comes after stretch and
    // resets the mode to 0.
    for (const auto& m : modes) {
        EXPECT_TRUE(v->set_attr(compo.get(), "reframing", m.text));
        EXPECT_EQ(v->reframing, m.mode) << m.text;
    }
    EXPECT_TRUE(v->set_attr(compo.get(), "channel", "2"));
    EXPECT_EQ(v->channel, 2);
    EXPECT_TRUE(v->set_attr(compo.get(), "channel", "two"));
    EXPECT_EQ(v->channel, 0);
    // None of these attributes is geometric, so the list still holds entry 0 alone.
    EXPECT_EQ(compo->dimensions.count, 1);
}

// Resource indexes follow the order in which content is set, not the order of creation: the text
// gets 0 although the image was made first.
TEST(vshape_raster, definitions_take_resource_indexes_and_styles) {
    c3_ref<vshape_compo> compo = vshape_compo_create();
    c3_ref<vshape_image> i = vshape_image_create();
    c3_ref<vshape_text> t = vshape_text_create();
    EXPECT_TRUE(t->set_attr(compo.get(), "content", "Hello"));
    EXPECT_TRUE(i->set_attr(compo.get(), "style", "width:10px"));
    EXPECT_TRUE(i->set_attr(compo.get(), "style:height", "5vh"));
    EXPECT_TRUE(i->set_attr(compo.get(), "src", "a.png"));
    EXPECT_EQ(t->res_index, 0);
    EXPECT_EQ(i->res_index, 1);
    // Style, style property and src together took a single index for the image.
    EXPECT_EQ(compo->next_res_index, 2);
    ASSERT_TRUE(c3_is_class(i->def.get(), &vres_image_def_class));
    ASSERT_TRUE(c3_is_class(t->def.get(), &vres_text_def_class));
    EXPECT_STREQ(static_cast<vres_image_def*>(i->def.get())->src->buf, "a.png");
    // The single property was merged into the existing style. height comes first although it was
    // set second.
    EXPECT_STREQ(vres_def_style(i->def.get()), "height:5vh;width:10px");
    EXPECT_STREQ(static_cast<vres_text_def*>(t->def.get())->content->buf, "Hello");
    // A style property on a text without style.
    EXPECT_TRUE(t->set_attr(compo.get(), "style:color", "red"));
    EXPECT_STREQ(vres_def_style(t->def.get()), "color:red");
    // Absent values go to the definition's setters.
    EXPECT_TRUE(i->set_attr_obj(compo.get(), "src", nullptr));
    EXPECT_FALSE(static_cast<vres_image_def*>(i->def.get())->src);
}

// Both the shape and its definition are shared after cloning, so changing src must separate both
// before it writes.
TEST(vshape_raster, a_change_on_a_clone_leaves_the_templates_definition) {
    c3_ref<vshape_compo> tpl = vshape_compo_create();
    c3_ref<vshape_image> shape = vshape_image_create();
    c3_obj_list_add(tpl->shapes.get(), shape.get());
    shape->set_attr(tpl.get(), "id", "logo");
    shape->set_attr(tpl.get(), "src", "a.png");
    shape->set_attr(tpl.get(), "x", "1vw");
    // Kept as a plain pointer for comparing identities; the template's shape goes on owning the
    // definition.
    vres_def* tpl_def = shape->def.get();

    c3_ref<vshape_compo> copy = vshape_compo_clone(tpl.get());
    c3_ref<c3_string> b = c3_string_create("b.png");
    vshape_compo_set_prop_g(copy.get(), "logo", "src", b.get());

    auto* changed = static_cast<vshape_image*>(c3_obj_list_get(copy->shapes.get(), 0));
    EXPECT_NE(changed, shape.get());
    EXPECT_EQ(shape->def.get(), tpl_def);
    EXPECT_STREQ(static_cast<vres_image_def*>(tpl_def)->src->buf, "a.png");
    EXPECT_NE(changed->def.get(), tpl_def);
    EXPECT_STREQ(static_cast<vres_image_def*>(changed->def.get())->src->buf, "b.png");
    // The changed shape keeps its resource and dimension indexes, which stay valid because the
    // clone's lists use the same numbering. No new resource index is taken.
    EXPECT_EQ(changed->res_index, shape->res_index);
    EXPECT_EQ(changed->x, shape->x);
    EXPECT_STREQ(changed->id, "logo");
    EXPECT_EQ(copy->next_res_index, tpl->next_res_index);
    // The copy no longer holds the template's shape: the template's list and
    // this test do.
    EXPECT_EQ(shape->ref_count.load(), 2);
}

// Clones are made directly here, without a composition clone. Each must come back as the same
// class with its own fields carried over.
TEST(vshape_clone, keeps_every_kinds_values) {
    c3_ref<vshape_compo> compo = vshape_compo_create();
    c3_ref<vshape_rect> r = vshape_rect_create();
    r->set_attr(compo.get(), "color", "#01020304");
    r->set_attr(compo.get(), "crop-top", "1px");
    c3_ref<vshape> rc = r->clone();
    ASSERT_TRUE(c3_is_class(rc.get(), &vshape_rect_class));
    EXPECT_EQ(static_cast<vshape_rect*>(rc.get())->color, 0x01020304u);
    // Indexes are copied as they are, so original and clone refer to the same dimension entry
    // until one of them is given another.
    EXPECT_EQ(rc->crop_top, r->crop_top);
    c3_ref<vshape_video> v = vshape_video_create();
    v->set_attr(compo.get(), "channel", "3");
    v->set_attr(compo.get(), "reframing", "stretch");
    c3_ref<vshape> vc = v->clone();
    ASSERT_TRUE(c3_is_class(vc.get(), &vshape_video_class));
    EXPECT_EQ(static_cast<vshape_video*>(vc.get())->channel, 3);
    EXPECT_EQ(static_cast<vshape_video*>(vc.get())->reframing, 2);
    c3_ref<vshape_text> t = vshape_text_create();
    t->set_attr(compo.get(), "content", "x");
    c3_ref<vshape> tc = t->clone();
    ASSERT_TRUE(c3_is_class(tc.get(), &vshape_text_class));
    // The definition is not duplicated by cloning the shape; both hold the same one.
    EXPECT_EQ(static_cast<vshape_text*>(tc.get())->def, t->def);
}

} // namespace
