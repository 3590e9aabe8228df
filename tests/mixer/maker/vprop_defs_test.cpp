// The static definitions: every list in its order with ids, types, formats,
// flags, defaults, display orders and ranges; shared records; the values
// made once (flap list defaults, the twist shader definition).
#include "mixer/context/vcontext_shader.hpp"
#include "mixer/maker/vprop_defs.hpp"
#include "vprop_test_util.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

using namespace vprop_test;

namespace {

// One expected definition together with the list it belongs to. Rows are brace-initialised by
// position, so the field order here must match the columns of the table in EveryListInOrder.
struct rec {
    const char* list;
    const char* name;
    int32_t id;
    vprop_type_id type;
    vprop_fmt_id fmt;
    uint32_t flags;
    // Read only for types that are not objects. In rows of object types the 0 is a filler that the
    // loop does not compare.
    uint32_t dflt; // the default's 4 bytes (floats as their bits)
    int32_t order;
};

// These aliases keep each table row on one line. A row of type F needs fb() around its default,
// because the comparison is on raw bits: a plain 1 would mean the integer 1, while fb(1) is
// 0x3F800000.
constexpr vprop_type_id I = VPROP_TYPE_INT32, F = VPROP_TYPE_FLOAT32, B = VPROP_TYPE_BOOL;

uint32_t fb(float f) {
    return bits(f);
}

} // namespace

// Walks the table and the static lists in step. A change of list name in the rows starts a new
// list, so the rows of one list must stay adjacent and in the order of its defs array.
TEST(vprop_defs, EveryListInOrder) {
    // The row for image holds just its own property. The seven records before it are those of gen,
    // which are compared by address at the end of the test.
    const rec rows[] = {
        {"input", "reframing_mode", 22, I, 7, 0x25, 0, 0},
        {"input", "outer_fill_mode", 24, I, 9, 0x25, 1, 0},
        {"input", "outer_fill_color", 25, I, 2, 0x25, 0xFF, 0},
        {"gen", "bg_color", 1, I, 2, 0x00, 0xFF, 0},
        {"gen", "test_pattern", 3, I, 4, 0x00, 0, 0},
        {"gen", "test_angle", 17, I, 0, 0x00, 1, 0},
        {"gen", "reframing_mode", 22, I, 7, 0x25, 0, 0},
        {"gen", "outer_fill_mode", 24, I, 9, 0x25, 1, 0},
        {"gen", "outer_fill_color", 25, I, 2, 0x25, 0xFF, 0},
        {"gen", "image_res", 31, VPROP_TYPE_IMAGE, 0, 0x08, 0, 0},
        {"image", "image", -1, VPROP_TYPE_IMAGE_DEF, 0, 0x02, 0, 0},
        {"crossfade", "duration", 0, F, 1, 0x05, fb(1), 0},
        {"cube", "duration", 0, F, 1, 0x05, fb(1), 0},
        {"wipe", "duration", 0, F, 1, 0x05, fb(1), 0},
        {"wipe", "direction", 2, F, 3, 0x05, fb(180), 0},
        {"wipe", "border_color", 4, I, 2, 0x05, 0xFFFFFFFF, 0},
        {"wipe", "border_thickness", 5, F, 5, 0x05, fb(0), 0},
        {"twist", "shader", -1, VPROP_TYPE_SHADER, 0, 0x00, 0, 0},
        {"twist", "duration", 0, F, 1, 0x05, fb(1), 0},
        {"cockpit", "duration", 0, F, 1, 0x05, fb(1), 0},
        {"cockpit", "gap_h", 18, F, 5, 0x05, fb(0), 0},
        {"cockpit", "reflection", 20, F, 5, 0x05, fb(0.3f), 0},
        {"cockpit", "reflection_gap", 21, F, 5, 0x05, fb(0), 0},
        {"split-view", "duration", -1, F, 1, 0x06, fb(1), 0},
        {"split-view", "separator_direction", -1, F, 3, 0x06, fb(75), 0},
        {"split-view", "separator_position", -1, F, 5, 0x06, fb(0.5f), 0},
        {"split-view", "separator_thickness", -1, F, 5, 0x06, fb(0.04f), 0},
        {"split-view", "separator_color", -1, I, 2, 0x06, 0xFFFFFFFF, 0},
        {"split-view", "center", -1, B, 0, 0x16, 0, 0},
        {"flap", "duration", 0, F, 1, 0x05, fb(1), 0},
        {"flap", "angle", 26, F, 5, 0x05, fb(40), 0},
        {"flap", "scale_lst", 28, VPROP_TYPE_FLOAT32_LIST, 10, 0x05, 0, 0},
        {"flap", "margin_lst", 29, VPROP_TYPE_FLOAT32_LIST, 10, 0x05, 0, 0},
        {"flap", "frame_format", 30, F, 11, 0x05, fb(0), 0},
        {"slot", "duration", 0, F, 1, 0x05, fb(1), 0},
        {"slot", "border_color", 4, I, 2, 0x05, 0xFFFFFFFF, 0},
        {"slot", "border_thickness", 5, F, 5, 0x05, fb(0.04f), 0},
        {"slot", "center", 14, B, 6, 0x15, 0, 0},
        {"pinp", "duration", 0, F, 1, 0x05, fb(1), 1},
        {"pinp", "border_color", 4, I, 2, 0x05, 0xFFFFFFFF, 3},
        {"pinp", "border_thickness", 5, F, 5, 0x05, fb(0.04f), 4},
        {"pinp", "corner_radius", 6, F, 5, 0x05, fb(0.1f), 5},
        {"pinp", "pos_x", 7, F, 5, 0x05, fb(0.574f), 8},
        {"pinp", "pos_y", 8, F, 5, 0x05, fb(-0.537f), 9},
        {"pinp", "scale", 10, F, 5, 0x05, fb(0.33f), 10},
        {"pinp", "yaw", 11, F, 5, 0x05, fb(0), 11},
        {"pinp", "pitch", 12, F, 5, 0x05, fb(0), 12},
        {"pinp", "roll", 13, F, 3, 0x05, fb(0), 13},
        {"pinp", "frame_crop_h", 15, F, 5, 0x05, fb(0), 6},
        {"pinp", "frame_crop_v", 16, F, 5, 0x05, fb(0), 7},
        {"pinp", "frame_format", 30, F, 11, 0x05, fb(0), 2},
        {"logo", "x", -1, F, 0, 0x02, fb(0), 0},
        {"logo", "y", -1, F, 0, 0x02, fb(0), 0},
        {"logo", "height", -1, F, 0, 0x02, fb(0.2f), 0},
        {"logo", "image", -1, VPROP_TYPE_IMAGE_DEF, 0, 0x02, 0, 0},
        {"logo", "image_res", -1, VPROP_TYPE_IMAGE, 0, 0x08, 0, 0},
        {"shape-composition", "__compo", -1, VPROP_TYPE_OBJ, 0, 0x08, 0, 0},
        {"shape-composition", "__resources", -1, VPROP_TYPE_OBJ, 0, 0x08, 0, 0},
    };
    // Collects addresses, not contents. The reframing_mode rows of input and gen are equal in
    // every column, yet they must be two separate records for the final count to come out at 58.
    std::set<const vprop_def*> records;
    std::string list;
    int32_t at = 0;
    const vprop_def_lst* lst = nullptr;
    for (const rec& r : rows) {
        // The list name starts empty, so the first row enters this branch too. It has no finished
        // list to check yet, which is what the null test on lst is for.
        if (list != r.list) {
            // Here at is the number of entries consumed from the finished list. Equality with
            // count proves that the list has no extra entries behind the ones in the table; for
            // image that is 7 + 1 = 8.
            if (lst != nullptr) {
                EXPECT_EQ(at, lst->count) << list;
            }
            list = r.list;
            lst = vprop_defs_by_name(r.list);
            ASSERT_NE(lst, nullptr) << r.list;
            // The image maker's list is gen's followed by its own.
            at = list == "image" ? 7 : 0;
        }
        // Must come before the indexing below. A list shorter than its rows ends the test here
        // instead of being read past its end.
        ASSERT_LT(at, lst->count) << r.list << " " << r.name;
        const vprop_def* d = lst->defs[at++];
        records.insert(d);
        // Adds the list and property name to each failure in the rest of this iteration, since the
        // checks below do not name the row themselves.
        SCOPED_TRACE(std::string(r.list) + " " + r.name);
        EXPECT_STREQ(d->name, r.name);
        EXPECT_EQ(d->prop_id, r.id);
        EXPECT_EQ(d->type_id, r.type);
        EXPECT_EQ(d->fmt_id, r.fmt);
        EXPECT_EQ(d->flags, r.flags);
        EXPECT_EQ(d->display_order, r.order);
        // Integers, floats and bools are all compared through the first four bytes of the value,
        // so one column serves the three types and float defaults must match bit for bit. Such a
        // default is stored in the record itself, hence no provider.
        if (!vprop_type_is_obj(r.type)) {
            uint32_t v;
            memcpy(&v, d->default_value.bytes, 4);
            EXPECT_EQ(v, r.dflt);
            EXPECT_EQ(d->default_value_provider, nullptr);
        } else if (r.type != VPROP_TYPE_FLOAT32_LIST) {
            // Float lists are left out here because their defaults are made on demand.
            // RangesAndResetValues obtains them through vprop_default and checks their elements.
            EXPECT_EQ(d->default_value.obj, nullptr);
        }
    }
    // The count check in the loop runs when the next list begins, so the last list needs its own
    // check after the loop.
    EXPECT_EQ(at, lst->count) << list;
    EXPECT_EQ(records.size(), 58u) << "58 records, none shared between the lists but gen and image";
    const vprop_def_lst* gen = vprop_defs_by_name("gen");
    const vprop_def_lst* image = vprop_defs_by_name("image");
    // Compares pointers: both lists must refer to the same seven records, not to equal copies.
    // This is also why the image rows add just one address to the set above.
    for (int32_t i = 0; i < 7; ++i)
        EXPECT_EQ(gen->defs[i], image->defs[i]);
    EXPECT_EQ(vprop_defs_by_name("cut"), nullptr) << "the cut transition has no properties";
    // The lookup is case-sensitive; the list itself is named pinp.
    EXPECT_EQ(vprop_defs_by_name("Pinp"), nullptr);
}

TEST(vprop_defs, RangesAndResetValues) {
    // Expected limits of one float property. The ns column is compared with title_ns, where
    // nullptr means that the record gives no namespace for the editor title.
    struct range {
        const char* list;
        const char* name;
        float min, max;
        const char* ns;
    } ranges[] = {
        {"wipe", "border_thickness", 0, 0.2f, nullptr},
        {"split-view", "separator_position", 0, 1, nullptr},
        {"split-view", "separator_thickness", 0, 0.2f, nullptr},
        {"flap", "angle", 0, 70, "flap"},
        {"slot", "border_thickness", 0, 0.2f, nullptr},
        {"pinp", "border_thickness", 0, 0.1f, nullptr},
        {"pinp", "corner_radius", 0, 1, nullptr},
        {"pinp", "pos_x", -1, 1, nullptr},
        {"pinp", "pos_y", -1, 1, nullptr},
        {"pinp", "scale", 0.1f, 1.2f, nullptr},
        {"pinp", "yaw", -75, 75, nullptr},
        {"pinp", "pitch", -75, 75, nullptr},
        {"pinp", "frame_crop_h", 0, 0.9f, nullptr},
        {"pinp", "frame_crop_v", 0, 0.9f, nullptr},
    };
    for (const range& r : ranges) {
        auto m = maker(r.list);
        const vprop_def* d = m->prop_defs[index_of(m.get(), r.name)];
        ASSERT_NE(d->fmt_arg, nullptr) << r.name;
        // The limits are read through the f member of a union, which fits because every property
        // in this table is a float. Exact comparison works since both sides are float values, with
        // no arithmetic in between.
        EXPECT_EQ(d->fmt_arg->min.f, r.min) << r.list << " " << r.name;
        EXPECT_EQ(d->fmt_arg->max.f, r.max) << r.list << " " << r.name;
        // EXPECT_STREQ accepts two null pointers as equal but not a null pointer and a string, so
        // the nullptr rows really demand that no namespace is set.
        EXPECT_STREQ(d->fmt_arg->title_ns, r.ns) << r.list << " " << r.name;
    }
    // Without a format record: the cockpit's ranges and the pinp frame format.
    auto cockpit = maker("cockpit"), pinp = maker("pinp"), flap = maker("flap");
    for (const char* n : {"gap_h", "reflection", "reflection_gap"})
        EXPECT_EQ(cockpit->prop_defs[index_of(cockpit.get(), n)]->fmt_arg, nullptr) << n;
    EXPECT_EQ(pinp->prop_defs[index_of(pinp.get(), "frame_format")]->fmt_arg, nullptr);
    // Both frame_format properties share id 30 and format 11, but the flap's one has a format
    // record for its title namespace. A change to one must not be carried over to the other.
    ASSERT_NE(flap->prop_defs[index_of(flap.get(), "frame_format")]->fmt_arg, nullptr);
    EXPECT_STREQ(flap->prop_defs[index_of(flap.get(), "frame_format")]->fmt_arg->title_ns, "flap");

    // The flap's lists: records and defaults made once and shared.
    struct lst {
        // The expected default elements a and b, followed by the limits that apply to each element
        // of the list.
        const char* name;
        float a, b, min, max;
    } lsts[] = {{"scale_lst", 1.0f, 0.5f, 0.5f, 1.0f}, {"margin_lst", 0.0f, 0.03f, 0.0f, 0.4f}};
    for (const lst& l : lsts) {
        const vprop_def* d = flap->prop_defs[index_of(flap.get(), l.name)];
        ASSERT_NE(d->fmt_arg, nullptr);
        // Each element has its own key, in element order: for scale_lst, element 0 is "flap" with
        // default 1.0 and element 1 is "inset" with default 0.5.
        EXPECT_EQ(d->fmt_arg->elem_count, 2);
        EXPECT_EQ(d->fmt_arg->key_count, 2);
        EXPECT_STREQ(d->fmt_arg->elem_keys[0], "flap");
        EXPECT_STREQ(d->fmt_arg->elem_keys[1], "inset");
        EXPECT_EQ(d->fmt_arg->elem_min, l.min);
        EXPECT_EQ(d->fmt_arg->elem_max, l.max);
        vprop_value v = vprop_default(d);
        ASSERT_NE(v.obj, nullptr);
        // Holders of the default share one array, so writing into it would change the default for
        // all of them.
        EXPECT_EQ(v.obj, vprop_default(d).obj) << "made once, then shared";
        auto* a = static_cast<c3_array*>(v.obj);
        ASSERT_EQ(a->count, 2);
        EXPECT_EQ(a->items<float>()[0], l.a);
        EXPECT_EQ(a->items<float>()[1], l.b);
    }
}

TEST(vprop_defs, TwistShaderAutoinit) {
    auto twist = maker("twist");
    EXPECT_TRUE(twist->has_loads);
    // Index 0 relies on shader standing before duration in the twist list, as the table in
    // EveryListInOrder requires.
    const vprop_def* shader = twist->prop_defs[0];
    ASSERT_NE(shader->autoinit, nullptr);
    // Both references are held at once, so equal addresses below mean one shared object and cannot
    // come from memory that was freed and used again.
    c3_ref<c3_obj> a = shader->autoinit(), b = shader->autoinit();
    // Has to pass before the static_cast below, which does no check of its own.
    ASSERT_TRUE(c3_is_class(a.get(), &vres_shader_def_class));
    EXPECT_EQ(a.get(), b.get()) << "created once";
    EXPECT_STREQ(static_cast<vres_shader_def*>(a.get())->name, "twist");
    // The table ends with an entry whose name is null. Every record other than the twist shader,
    // told apart by address, must have no autoinit.
    for (const vprop_def_lst_entry* e = VPROP_DEF_LSTS; e->name != nullptr; ++e) {
        for (int32_t i = 0; i < e->lst.count; ++i) {
            if (e->lst.defs[i] != shader) {
                EXPECT_EQ(e->lst.defs[i]->autoinit, nullptr) << e->name;
            }
        }
    }
}
