// The filter registry: its rows and its lookups.
#include "mixer/filter/vfilter_def.hpp"

#include "mixer/maker/vmaker.hpp"
#include "mixer/maker/vmaker_registry.hpp"
#include "mixer/maker/vprop_bundle.hpp"
#include "mixer/maker/vprop_defs.hpp"
#include "transition_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// The expected numbers are written out instead of taken from the constants, so renumbering a kind
// or adding a property to a list fails here. Kind 2 is the transitions and 3 the multiviews. Of
// the rows listed, just the multiviews give an input count other than 0.
TEST(vfilter_def, Rows) {
    struct row {
        const char* name;
        int32_t kind;
        int32_t inputs;
        int32_t props;
    } rows[] = {
        {"input", 4, 0, 3},      {"gen", 5, 0, 7},  {"cut", 2, 0, 0},   {"crossfade", 2, 0, 1},
        {"wipe", 2, 0, 4},       {"cube", 2, 0, 1}, {"twist", 2, 0, 2}, {"cockpit", 3, 4, 4},
        {"split-view", 3, 2, 6}, {"flap", 3, 2, 5}, {"slot", 3, 4, 4},  {"pinp", 3, 2, 13},
    };
    for (const row& r : rows) {
        const vfilter_def* d = vfilter_def_lookup(r.name);
        // Stops the test on a missing name, since the checks below read through the pointer.
        ASSERT_NE(d, nullptr) << r.name;
        EXPECT_STREQ(d->name, r.name);
        EXPECT_EQ(d->kind, r.kind) << r.name;
        EXPECT_EQ(d->input_count, r.inputs) << r.name;
        EXPECT_EQ(d->prop_count, r.props) << r.name;
        EXPECT_EQ(d->reserved, nullptr) << r.name;
        // Cut has no properties and skips this check, which reads through the result of the list
        // lookup. The lists are compared by address, so an equal copy would fail.
        if (r.props > 0) {
            // The filter's own list, shared with the static lists.
            EXPECT_EQ(d->prop_defs, vprop_defs_by_name(r.name)->defs) << r.name;
        }
    }
    // The rows without a filter of their own.
    EXPECT_EQ(vfilter_def_lookup("input")->create, nullptr);
    EXPECT_EQ(vfilter_def_lookup("cut")->create, nullptr);
}

TEST(vfilter_def, Lookup) {
    // The built-ins, then the transitions, then the multiviews, in order.
    const vfilter_def* split = vfilter_def_lookup("split-view");
    // Rows are compared by address: the lookup by name and the lookup by index must return the
    // same object. Split-view has index 1 because the cockpit comes first among the multiviews.
    EXPECT_EQ(split, vfilter_def_multiview_at(1));
    EXPECT_EQ(vfilter_def_lookup("cut"), vfilter_def_transition_at(0));
    EXPECT_EQ(vfilter_def_lookup("twist"), vfilter_def_transition_at(4));
    EXPECT_EQ(vfilter_def_lookup("pinp"), vfilter_def_multiview_at(4));
    EXPECT_EQ(vfilter_def_lookup("gen"), vfilter_def_builtin_at(1));
    // Names must match exactly, including case and the hyphen, so "Cut" and "split_view" find
    // nothing.
    for (const char* name : {"Cut", "CUT", "split_view", "", "image", "logo", "shape-composition", "none"})
        EXPECT_EQ(vfilter_def_lookup(name), nullptr) << name;
    EXPECT_EQ(vfilter_def_lookup(nullptr), nullptr);
    // Both tables hold five rows, at indices 0 to 4, so 5 is the first index past the end.
    for (int32_t i : {-1, 5, 100}) {
        EXPECT_EQ(vfilter_def_transition_at(i), nullptr) << i;
        EXPECT_EQ(vfilter_def_multiview_at(i), nullptr) << i;
    }
    for (int32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(vfilter_def_transition_at(i)->kind, VMAKER_KIND_TRANSITION);
        EXPECT_EQ(vfilter_def_multiview_at(i)->kind, VMAKER_KIND_MULTIVIEW);
    }
}

using vfilter_def_build = transition_test::fixture;

// The transition rows build their filters through the generic maker, which
// loads the twist's program into its "shader" property.
TEST_F(vfilter_def_build, the_transition_rows_build_their_filters) {
    using namespace transition_test;
    // Wipe and twist both report the class name of the plain composer, so the name alone cannot
    // tell them apart. The comparison of property lists in the loop does.
    struct row {
        const char* name;
        const char* clazz;
    } const rows[] = {{"crossfade", "vfilter_cross_fade"},
                      {"wipe", "vfilter_composer"},
                      {"cube", "vfilter_cube"},
                      {"twist", "vfilter_composer"}};
    c3_ref<picture> a = make_picture(out.get(), k_red);
    c3_ref<picture> b = make_picture(out.get(), k_green);
    for (const row& r : rows) {
        const vfilter_def* d = vfilter_def_lookup(r.name);
        ASSERT_NE(d->create, nullptr) << r.name;
        c3_ref<vmaker> m = vmaker_create_by_name(r.name);
        c3_ref<vprop_bundle> bundle = vprop_bundle_create(m.get());
        c3_ref<vprop_holder> h = vprop_holder_create(bundle.get());
        // The holder must be filled before create_filter is called, because the filter is built
        // from the holder's values. For the twist they include its program.
        m->load_props(ctx.get(), h.get(), VMAKER_ALL_PROPS);
        c3_ref<vfilter> f = m->create_filter(out.get(), h->props.get());
        ASSERT_TRUE(f) << r.name;
        EXPECT_STREQ(f->clazz->name, r.clazz);
        EXPECT_EQ(f->_prop_def_lst, d->prop_defs) << r.name;
        // The filter takes four inputs although the transition rows give an input count of 0, so
        // the two numbers are not interchangeable.
        EXPECT_EQ(f->input_count_max, 4) << r.name;
        // Near the end every kind shows input 1 in the middle of the frame.
        image img = render(f.get(), a.get(), b.get(), 0.99f);
        // Level 0.99 stops just short of the end, because at 1 the cross-fade paints input 1
        // directly and the effect itself would go untested. The tolerance of 40 allows for what is
        // left of input 0.
        EXPECT_TRUE(near_rgb(img, 80, 45, 0, 255, 0, 40)) << r.name;
        // Takes the filter off the output before its reference goes at the end of the pass, so the
        // next row starts with no input set.
        out->set_input(out.get(), nullptr);
    }
    EXPECT_EQ(vfilter_def_lookup("cut")->create, nullptr);
}

// The multiview rows build their filters at level 1 with their own
// property lists.
TEST_F(vfilter_def_build, the_multiview_rows_build_their_filters) {
    using namespace transition_test;
    // Each layout puts input 1 elsewhere, so the column to probe is part of the row. All three lie
    // right of the middle, column 80.
    struct row {
        const char* name;
        const char* clazz;
        int32_t x; // a column that shows input 1 at level 1
    } const rows[] = {{"cockpit", "vfilter_cockpit", 120},
                      {"split-view", "vfilter_composer", 150},
                      {"flap", "vfilter_flap", 140}};
    c3_ref<picture> a = make_picture(out.get(), k_red);
    c3_ref<picture> b = make_picture(out.get(), k_green);
    for (const row& r : rows) {
        const vfilter_def* d = vfilter_def_lookup(r.name);
        ASSERT_NE(d->create, nullptr) << r.name;
        c3_ref<vmaker> m = vmaker_create_by_name(r.name);
        c3_ref<vprop_bundle> bundle = vprop_bundle_create(m.get());
        c3_ref<vprop_holder> h = vprop_holder_create(bundle.get());
        m->load_props(ctx.get(), h.get(), VMAKER_ALL_PROPS);
        c3_ref<vfilter> f = m->create_filter(out.get(), h->props.get());
        ASSERT_TRUE(f) << r.name;
        EXPECT_STREQ(f->clazz->name, r.clazz);
        EXPECT_EQ(f->_prop_def_lst, d->prop_defs) << r.name;
        // Has to be read before render, which is given a level of its own and would hide a wrong
        // starting value.
        EXPECT_FLOAT_EQ(f->_level, 1.0f) << r.name;
        image img = render(f.get(), a.get(), b.get(), 1.0f);
        EXPECT_TRUE(near_rgb(img, r.x, 45, 0, 255, 0, 40)) << r.name;
        out->set_input(out.get(), nullptr);
    }
}

// The slot and pinp rows build their multiviews through the generic maker,
// at level 1: both inputs shown at once.
TEST_F(vfilter_def_build, the_slot_and_pinp_rows_build_their_filters) {
    using namespace transition_test;
    struct row {
        const char* name;
        const char* clazz;
    } const rows[] = {{"slot", "vfilter_flat_compo"}, {"pinp", "vfilter_pinp"}};
    c3_ref<picture> a = make_picture(out.get(), k_red);
    c3_ref<picture> b = make_picture(out.get(), k_green);
    for (const row& r : rows) {
        const vfilter_def* d = vfilter_def_lookup(r.name);
        ASSERT_NE(d->create, nullptr) << r.name;
        c3_ref<vmaker> m = vmaker_create_by_name(r.name);
        c3_ref<vprop_bundle> bundle = vprop_bundle_create(m.get());
        c3_ref<vprop_holder> h = vprop_holder_create(bundle.get());
        m->load_props(ctx.get(), h.get(), VMAKER_ALL_PROPS);
        c3_ref<vfilter> f = m->create_filter(out.get(), h->props.get());
        ASSERT_TRUE(f) << r.name;
        EXPECT_STREQ(f->clazz->name, r.clazz);
        EXPECT_EQ(f->_prop_def_lst, d->prop_defs) << r.name;
        // No level is set in this test, so the picture below depends on the one the filter was
        // built with.
        EXPECT_EQ(f->_level, 1.0f) << r.name;
        // Does the steps by hand: inputs first, then the filter onto the output, then one rendered
        // image. This way the level is left alone, whereas the render helper takes one as an
        // argument.
        f->put_input(f.get(), 0, a.get());
        f->put_input(f.get(), 1, b.get());
        out->set_input(out.get(), f.get());
        voutput_image_render(out.get(), 1000);
        image img;
        voutput_image_get_dimension(out.get(), &img.w, &img.h);
        // The output tells how many bytes it needs, and the vector must have that size before
        // read_pixels writes into it.
        img.rgba.resize(static_cast<size_t>(voutput_image_get_buffer_size(out.get())));
        voutput_image_read_pixels(out.get(), img.rgba.data());
        // Input 0 on the left half (slot) or the background (pinp), input 1
        // at the bottom right.
        EXPECT_TRUE(near_rgb(img, 20, 20, 255, 0, 0)) << r.name;
        // The two probes lie where both layouts agree, so one pair of points serves slot and pinp
        // alike. Seeing both colours in one image proves that neither input hides the other.
        EXPECT_TRUE(near_rgb(img, 130, 70, 0, 255, 0)) << r.name;
        out->set_input(out.get(), nullptr);
    }
}

} // namespace
