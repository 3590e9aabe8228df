/*
 * Checks how shape compositions are read from XML, animated, cloned and resolved to numbers,
 * together with the resource lists that shapes draw from. The XML tests hand a document to load,
 * then look at the shapes and the two animation lists of the result. Shapes and animations hold
 * indexes into the composition's dimension list, which is resolved into a plain float vector, so a
 * test finds a value as v[s->x]; index 0 stands for an unset attribute. Resolving comes before
 * evaluating animations, because evaluation overwrites entries of that same vector.
 */
#include "mixer/shape/vshape_compo.hpp"

#include "vshape_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using vshape_test::load;
using vshape_test::loaded;

// The cast rests on the list holding nothing but shapes. The pointer is borrowed and good while
// the composition keeps the shape.
vshape* shape_at(const vshape_compo* c, int32_t i) {
    return static_cast<vshape*>(c3_obj_list_get(c->shapes.get(), i));
}

vshape_animation* anim_at(const c3_obj_list* l, int32_t i) {
    return static_cast<vshape_animation*>(c3_obj_list_get(l, i));
}

// An absent animation list counts as an empty one.
int32_t count(const c3_ref<c3_obj_list>& l) {
    return l ? l->count : 0;
}

// The values of a composition resolved with the bases 1, 1, 1.
std::vector<float> values(const vshape_compo* c) {
    // Bases of 1 make a resolved value equal the number in the text: 5px gives 5 and 2vw gives 2.
    std::vector<float> v(static_cast<size_t>(c->dimensions.count));
    vshape_compo_eval_dimensions(c, 1.0f, 1.0f, 1.0f, v.data());
    return v;
}

// The circle is no known shape, so it is skipped and its x adds no dimension entry. Markup inside
// a text is flattened: the b element leaves just its letters.
TEST(vshape_xml, shapes_are_read_in_order_with_their_attributes) {
    loaded l = load(R"(<template><shapes>
        <rect id="bg" x="0vw" y="0vh" width="2vw" height="2vh" color="#10203040"/>
        <image id="logo" src="logo.png" width="100px"><ignored/></image>
        <circle id="nope" x="1px"/>
        <text id="t" style="font-size:20px">Hello <b>world</b></text>
        <video id="v" channel="2" reframing="fill"/>
      </shapes></template>)");
    ASSERT_EQ(l.shapes, 1);
    const vshape_compo* c = l.compo.get();
    ASSERT_EQ(c->shapes->count, 4);
    EXPECT_TRUE(c3_is_class(shape_at(c, 0), &vshape_rect_class));
    EXPECT_TRUE(c3_is_class(shape_at(c, 1), &vshape_image_class));
    EXPECT_TRUE(c3_is_class(shape_at(c, 2), &vshape_text_class));
    EXPECT_TRUE(c3_is_class(shape_at(c, 3), &vshape_video_class));
    EXPECT_STREQ(shape_at(c, 0)->id, "bg");
    EXPECT_EQ(static_cast<vshape_rect*>(shape_at(c, 0))->color, 0x10203040u);
    // Entries are numbered as the attributes are read: x 1, y 2, width 3, height 4, then the
    // image's width 5.
    EXPECT_EQ(shape_at(c, 0)->x, 1);
    EXPECT_EQ(shape_at(c, 0)->height, 4);
    auto* text = static_cast<vshape_text*>(shape_at(c, 2));
    ASSERT_TRUE(text->def);
    EXPECT_STREQ(static_cast<vres_text_def*>(text->def.get())->content->buf, "Hello world");
    // Image and text draw their resource indexes from one count in reading order; the rect before
    // them takes none.
    EXPECT_EQ(static_cast<vshape_raster*>(shape_at(c, 1))->res_index, 0);
    EXPECT_EQ(text->res_index, 1);
    EXPECT_EQ(static_cast<vshape_video*>(shape_at(c, 3))->channel, 2);
    EXPECT_EQ(static_cast<vshape_video*>(shape_at(c, 3))->reframing, 1);
    // Four rect entries, the image's width, and entry 0.
    EXPECT_EQ(c->dimensions.count, 6);
}

// The failure may surface in a loader's result or in load's own last read, and either place is
// accepted.
TEST(vshape_xml, malformed_documents_end_the_read_with_an_error) {
    const char* docs[] = {
        "<shapes><rect x='1px'></shapes>",
        "<shapes><rect x='1px'/><text>abc</shapes>",
        "<shapes><rect x='1px'/>",
        "<shapes><rect x=1px/></shapes>",
        "<animations><animation shape='a' attr='x' phase='in'></animations>",
    };
    for (const char* d : docs) {
        loaded l = load(d);
        // A document cut short may show its last element whole: the
        // reader's error then comes with the next read.
        const int r = l.shapes != 0 ? l.shapes : l.animations;
        // load stops after a failing loader, and last then still holds the 1 of the read before
        // it. Looking at last alone would miss that error.
        EXPECT_TRUE(r < 0 || l.last < 0) << d << ": " << r << " " << l.last;
    }
}

// One entity is external and one internal, since a parser can treat the two differently; neither
// may reach the text.
TEST(vshape_xml, entities_and_external_documents_are_not_expanded) {
    loaded l = load(R"(<?xml version="1.0"?>
<!DOCTYPE t [<!ENTITY e SYSTEM "file:///etc/hostname"><!ENTITY w "inner">]>
<t><shapes><text id="a">&e;&w;</text></shapes></t>)");
    ASSERT_EQ(l.shapes, 1);
    auto* text = static_cast<vshape_text*>(shape_at(l.compo.get(), 0));
    ASSERT_TRUE(text->def);
    const char* content = static_cast<vres_text_def*>(text->def.get())->content->buf;
    EXPECT_EQ(strstr(content, "inner"), nullptr) << content;
    // A host name file normally ends in a newline, so a newline in the content would show that the
    // external entity was read.
    EXPECT_EQ(std::string(content).find('\n'), std::string::npos) << content;
}

// One animation on a single rect. The entries are the resting value, the start and the end, which
// land at indexes 1, 2 and 3.
struct anim_case {
    const char* name;
    const char* shape_attrs;
    const char* anim_attrs;
    int32_t target;             // index of the animated attribute afterwards
    std::vector<float> entries; // values of entries 1 and on
};

// A missing end on the resting side takes the resting value: alpha 1 animated in from 0 gives {1,
// 0, 1}, and alpha 0.5 animated out gives {0.5, 0.5, 0}. When x is unset, an in animation to 2vw
// also makes 2 its resting value. An end that is given but does not parse becomes 0 instead, so
// 20px on scale 2 gives {2, 0, 0}.
TEST(vshape_animation_xml, resting_start_and_end_entries) {
    const anim_case cases[] = {
        {"in, unset alpha, no from or to", "", R"(attr="alpha" phase="in")", 1, {0, 0, 0}},
        {"in from 0 on alpha 1", R"(alpha="1")", R"(attr="alpha" phase="in" from="0")", 1, {1, 0, 1}},
        {"out, no from or to", R"(alpha="0.5")", R"(attr="alpha" phase="out")", 1, {0.5f, 0.5f, 0}},
        {"out, unset x, to 1px", "", R"(attr="x" phase="out" to="1px")", 1, {0, 0, 1}},
        {"in, unset x, from that does not parse",
         "",
         R"(attr="x" phase="in" from="abc" to="2vw")",
         1,
         {2, 0, 2}},
        {"in, to scale 20px", R"(scale="2")", R"(attr="scale" phase="in" to="20px")", 1, {2, 0, 0}},
    };
    for (const anim_case& c : cases) {
        SCOPED_TRACE(c.name);
        loaded l =
            load(std::string("<t><shapes><rect id=\"a\" ") + c.shape_attrs +
                 "/></shapes><animations><animation shape=\"a\" " + c.anim_attrs + "/></animations></t>");
        ASSERT_EQ(l.shapes, 1);
        ASSERT_EQ(l.animations, 1);
        const vshape_compo* comp = l.compo.get();
        int32_t* idx = nullptr;
        int32_t kind = 0;
        // The name is recovered from the XML text of the case; x is what remains when neither
        // longer name occurs.
        const char* attr = strstr(c.anim_attrs, "alpha")   ? "alpha"
                           : strstr(c.anim_attrs, "scale") ? "scale"
                                                           : "x";
        ASSERT_TRUE(shape_at(comp, 0)->get_attr_ref(attr, &idx, &kind));
        EXPECT_EQ(*idx, c.target);
        const std::vector<float> v = values(comp);
        // The extra one is entry 0. The exact size also shows that the hold added to the other
        // phase brings no entries of its own.
        ASSERT_EQ(v.size(), c.entries.size() + 1);
        for (size_t i = 0; i < c.entries.size(); ++i)
            EXPECT_FLOAT_EQ(v[i + 1], c.entries[i]) << "entry " << i + 1;
        // The quotes are part of the search text, so it matches the phase value and not letters
        // inside another word.
        const bool in = strstr(c.anim_attrs, "\"in\"") != nullptr;
        const c3_obj_list* list = in ? comp->in_animations.get() : comp->out_animations.get();
        ASSERT_NE(list, nullptr);
        const vshape_animation* a = anim_at(list, 0);
        EXPECT_EQ(a->target_idx, c.target);
        // Start and end are appended after the resting entry, which makes them the last two of the
        // list.
        EXPECT_EQ(a->from_idx, comp->dimensions.count - 2);
        EXPECT_EQ(a->to_idx, comp->dimensions.count - 1);
    }
}

// A time is a number followed by t or T, with blanks allowed around both. Other texts leave the
// defaults, duration 1 and delay 0. An infinite delay is refused from XML, although the loader's
// own holds use one.
TEST(vshape_animation_xml, delays_durations_and_easing) {
    const struct {
        const char* attrs;
        float duration, delay;
        int32_t easing;
    } cases[] = {
        {R"(duration="0.5t" delay="0.25T")", 0.5f, 0.25f, 1},
        {R"(duration=" 0.5 t ")", 0.5f, 0.0f, 1},
        {R"(duration="0.5")", 1.0f, 0.0f, 1},
        {R"(duration="0.5s")", 1.0f, 0.0f, 1},
        {R"(duration="0.5tt")", 1.0f, 0.0f, 1},
        {R"(delay="inft")", 1.0f, 0.0f, 1},
        {R"(delay="t")", 1.0f, 0.0f, 1},
        {R"(easing="easeInQuad")", 1.0f, 0.0f, easing_find("easeInQuad")},
        {R"(easing="wobble")", 1.0f, 0.0f, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attrs);
        loaded l = load(std::string(R"(<t><shapes><rect id="a"/></shapes><animations>)") +
                        R"(<animation shape="a" attr="x" phase="in" )" + c.attrs + "/></animations></t>");
        ASSERT_EQ(l.animations, 1);
        const vshape_animation* a = anim_at(l.compo->in_animations.get(), 0);
        EXPECT_FLOAT_EQ(a->duration, c.duration);
        EXPECT_FLOAT_EQ(a->delay, c.delay);
        EXPECT_EQ(a->easing, c.easing);
        // Easing 1 carries no function and leaves progress linear.
        EXPECT_EQ(a->easing_fn_ptr != nullptr, c.easing != 1);
    }
}

// Progress is (t - delay) / duration, kept within 0 and 1. For x at t 0.5 that is (0.5 - 0.25) /
// 0.5 = 0.5, and at 0.75 it has reached 1. The alpha animation spans the whole phase and squares
// its progress, so 0.75 gives 0.5625. At t 1.5 both stay at their ends.
TEST(vshape_animation_eval, progress_follows_delay_and_duration) {
    loaded l = load(R"(<t><shapes><rect id="a" x="0px"/></shapes><animations>
        <animation shape="a" attr="x" phase="in" from="0px" to="1px" delay="0.25t" duration="0.5t"/>
        <animation shape="a" attr="alpha" phase="in" from="0" to="1" easing="easeInQuad"/>
      </animations></t>)");
    ASSERT_EQ(l.animations, 1);
    const vshape_compo* c = l.compo.get();
    auto* s = shape_at(c, 0);
    const struct {
        float t, x, alpha;
    } cases[] = {{0.0f, 0, 0},        {0.25f, 0, 0.0625f}, {0.5f, 0.5f, 0.25f},
                 {0.75f, 1, 0.5625f}, {1.0f, 1, 1},        {1.5f, 1, 1}};
    for (const auto& k : cases) {
        // Each step starts from freshly resolved entries, since evaluation writes the animated
        // value over the resting one.
        std::vector<float> v = values(c);
        vshape_compo_eval_animations(c->in_animations.get(), v.data(), k.t);
        EXPECT_FLOAT_EQ(v[s->x], k.x) << k.t;
        EXPECT_FLOAT_EQ(v[s->alpha], k.alpha) << k.t;
    }
    // A phase without animations may have no list at all; evaluating it must not touch the values,
    // which are null here.
    vshape_compo_eval_animations(nullptr, nullptr, 0.5f);
}

// An attribute animated in one phase alone gets a hold in the other, added after the animations
// that were read: x in the in list, making three, and alpha in the out list, making two. A hold
// has an infinite delay, so its progress is 0 at any finite t and the target takes the value of
// the from entry.
TEST(vshape_animation_eval, an_attribute_animated_in_only_holds_its_end_value_during_out) {
    loaded l = load(R"(<t><shapes><rect id="a" alpha="0.8"/><rect id="b"/></shapes><animations>
        <animation shape="a" attr="alpha" phase="in" from="0" to="0.3"/>
        <animation shape="a" attr="alpha" phase="in" from="0" to="0.6"/>
        <animation shape="b" attr="x" phase="out" from="1px" to="3px"/>
      </animations></t>)");
    ASSERT_EQ(l.animations, 1);
    const vshape_compo* c = l.compo.get();
    ASSERT_EQ(count(c->in_animations), 3);
    ASSERT_EQ(count(c->out_animations), 2);
    const vshape_animation* out_hold = anim_at(c->out_animations.get(), 1);
    EXPECT_TRUE(std::isinf(out_hold->delay));
    EXPECT_EQ(out_hold->target_idx, shape_at(c, 0)->alpha);
    // Of the two in animations on alpha the later one counts, so the hold gives 0.6, neither the
    // earlier end 0.3 nor the resting 0.8.
    EXPECT_EQ(out_hold->from_idx, anim_at(c->in_animations.get(), 1)->to_idx);
    const vshape_animation* in_hold = anim_at(c->in_animations.get(), 2);
    EXPECT_TRUE(std::isinf(in_hold->delay));
    EXPECT_EQ(in_hold->target_idx, shape_at(c, 1)->x);
    for (float t : {0.0f, 0.5f, 1.0f}) {
        std::vector<float> v = values(c);
        vshape_compo_eval_animations(c->out_animations.get(), v.data(), t);
        EXPECT_FLOAT_EQ(v[shape_at(c, 0)->alpha], 0.6f) << t;
        EXPECT_FLOAT_EQ(v[shape_at(c, 1)->x], 1.0f + 2.0f * t) << t;
        v = values(c);
        vshape_compo_eval_animations(c->in_animations.get(), v.data(), t);
        // During the in phase x already shows 1, the start of its out animation, so it does not
        // jump when that phase begins.
        EXPECT_FLOAT_EQ(v[shape_at(c, 1)->x], 1.0f) << t;
    }
}

// The cases are an unknown phase, an unknown shape id, an attribute that has no dimension entry,
// and no shape named.
TEST(vshape_animation_xml, an_unusable_animation_stops_the_later_ones) {
    const char* bad[] = {
        R"(<animation shape="a" attr="x" phase="both"/>)",
        R"(<animation shape="zz" attr="x" phase="in"/>)",
        R"(<animation shape="a" attr="color" phase="in"/>)",
        R"(<animation attr="x" phase="in"/>)",
    };
    for (const char* b : bad) {
        loaded l = load(std::string(R"(<t><shapes><rect id="a"/></shapes><animations>)") +
                        R"(<animation shape="a" attr="y" phase="in" to="1px"/>)" + b +
                        R"(<animation shape="a" attr="x" phase="in" to="1px"/><other/></animations>)" +
                        R"(<shapes><rect id="after"/></shapes></t>)");
        // An unusable animation is no read error: the loader still returns 1 and keeps the y
        // animation that came before it.
        EXPECT_EQ(l.animations, 1) << b;
        EXPECT_EQ(count(l.compo->in_animations), 1) << b;
        // The hold of y was still added, and reading went on after the element.
        EXPECT_EQ(count(l.compo->out_animations), 1) << b;
        EXPECT_EQ(l.compo->shapes->count, 2) << b;
        // The x animation after the bad one was dropped, so x never got an entry.
        EXPECT_EQ(shape_at(l.compo.get(), 0)->x, 0) << b;
    }
}

// A clone shares the template's shapes but has its own dimension list. Setting a property must
// therefore first replace the shared shape in the clone.
TEST(vshape_compo, set_prop_g_on_a_clone_leaves_the_template) {
    loaded l = load(R"(<t><shapes><rect id="a" x="1px" color="red"/><rect/></shapes></t>)");
    vshape_compo* tpl = l.compo.get();
    vshape* a = shape_at(tpl, 0);
    c3_ref<vshape_compo> copy = vshape_compo_clone(tpl);
    EXPECT_EQ(shape_at(copy.get(), 0), a);
    EXPECT_EQ(copy->dimensions.count, tpl->dimensions.count);
    c3_ref<c3_string> v = c3_string_create("5px");
    // x overwrites entry 1 of the clone's list, y was unset and appends a new entry there, and an
    // unknown id changes nothing.
    vshape_compo_set_prop_g(copy.get(), "a", "x", v.get());
    vshape_compo_set_prop_g(copy.get(), "a", "y", v.get());
    vshape_compo_set_prop_g(copy.get(), "nobody", "x", v.get());
    vshape* ca = shape_at(copy.get(), 0);
    EXPECT_NE(ca, a);
    // The rect that was not touched is still shared by both compositions.
    EXPECT_EQ(shape_at(copy.get(), 1), shape_at(tpl, 1));
    EXPECT_EQ(values(tpl)[a->x], 1.0f);
    EXPECT_EQ(a->y, 0);
    EXPECT_EQ(tpl->dimensions.count, 2);
    EXPECT_EQ(values(copy.get())[ca->x], 5.0f);
    EXPECT_EQ(values(copy.get())[ca->y], 5.0f);
    EXPECT_EQ(static_cast<vshape_rect*>(ca)->color, 0xff0000ffu);
    // An unshared shape is changed in place.
    c3_ref<c3_string> w = c3_string_create("7px");
    vshape_compo_set_prop_g(copy.get(), "a", "x", w.get());
    EXPECT_EQ(shape_at(copy.get(), 0), ca);
    EXPECT_EQ(values(copy.get())[ca->x], 7.0f);
}

// A different base for each unit shows which one was applied: 2 * 10, 3 * 100 and 4 * 1000. The
// rotation is a plain number and stays unscaled.
TEST(vshape_compo, eval_dimensions_scales_by_unit) {
    loaded l = load(R"(<t><shapes><rect x="2vw" y="3vh" width="4px" rotation="1"/></shapes></t>)");
    const vshape_compo* c = l.compo.get();
    std::vector<float> v(static_cast<size_t>(c->dimensions.count));
    vshape_compo_eval_dimensions(c, 10.0f, 100.0f, 1000.0f, v.data());
    EXPECT_EQ(v, (std::vector<float>{0, 20, 300, 4000, 1}));
}

TEST(vshape_resources, set_item_grows_with_empty_items_and_copies_retain) {
    c3_ref<vshape_resources> r = vshape_resources_create();
    c3_ref<vres_image_def> def = vres_image_def_create();
    c3_ref<vres_image> res = vres_image_create(def.get());
    vshape_resources_set_item(r.get(), 3, res.get(), 2.0f, 1.0f);
    ASSERT_EQ(r->items.count, 4);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(r->items.items[i].res, nullptr);
    EXPECT_EQ(r->items.items[3].res, res.get());
    EXPECT_EQ(r->items.items[3].width, 2.0f);
    // One reference is the test's own, the other the item's. The copy below adds a third and gives
    // it back at the end of its scope.
    EXPECT_EQ(res->ref_count.load(), 2);
    {
        c3_ref<vshape_resources> copy = vshape_resources_copy(r.get());
        EXPECT_EQ(copy->items.count, 4);
        EXPECT_EQ(res->ref_count.load(), 3);
    }
    // A null resource releases the old one but does not shorten the list.
    vshape_resources_set_item(r.get(), 3, nullptr, 0.0f, 0.0f);
    EXPECT_EQ(res->ref_count.load(), 1);
    EXPECT_EQ(r->items.count, 4);
}

// EXPECT_DEATH runs the call in a child process and looks for the text in its error output, so
// rewording the checked conditions breaks this test.
TEST(vshape_resources_death, shared_lists_and_negative_indexes_are_refused) {
    // With this style gtest starts the test binary anew for the child instead of going on from a
    // plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    c3_ref<vshape_resources> r = vshape_resources_create();
    EXPECT_DEATH(vshape_resources_set_item(r.get(), -1, nullptr, 0, 0), "index >= 0");
    // A second reference is enough to make the list shared, and a shared list may not be changed.
    c3_ref<vshape_resources> other = r;
    EXPECT_DEATH(vshape_resources_set_item(r.get(), 0, nullptr, 0, 0), "c3_is_uniquely_referenced");
}

} // namespace
