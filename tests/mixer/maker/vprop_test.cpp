// Property definitions and single values: byte-wise comparison, object
// ownership of cells, the XML form of one value (also under a decimal-comma
// locale), the value-element and "propdef" readers, editor titles.
#include "mixer/context/vcontext_shader.hpp"
#include "mixer/maker/vprop.hpp"
#include "mixer/maker/vprop_defs.hpp"
#include "mixer/context/vres.hpp"
#include "support/test_locale.hpp"
#include "vprop_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using namespace vprop_test;

namespace {

// Builds a definition with just a type and a name; the other fields keep their initial values.
// Despite its name it also serves for object types, and the tests rely on the default then being a
// null object.
vprop_def scalar_def(vprop_type_id type) {
    vprop_def d;
    d.type_id = type;
    d.name = "v";
    return d;
}

// Clears all eight bytes through i64 before setting the float, so the half that the float does not
// cover has a known content.
vprop_value f32(float f) {
    vprop_value v{.i64 = 0};
    v.f32 = f;
    return v;
}

// Copies the pattern in without passing through a float, so a NaN payload such as 0x7fc00001
// arrives unchanged.
vprop_value from_bits(uint32_t u) {
    vprop_value v{.i64 = 0};
    memcpy(v.bytes, &u, 4);
    return v;
}

// The returned reference owns the array. A vprop_value made from it holds just the raw pointer, so
// the caller has to keep the reference alive while the value is in use.
c3_ref<c3_array> flist(std::initializer_list<float> values) {
    c3_ref<c3_array> a = c3_array_f32_create(static_cast<int32_t>(values.size()));
    int i = 0;
    for (float f : values)
        a->items<float>()[i++] = f;
    return a;
}

} // namespace

// Pins the difference between byte comparison and float comparison: 0.0 and -0.0 compare equal as
// floats but differ in the sign bit, whereas a NaN is unequal to itself as a float but has the
// same bytes.
TEST(vprop, ScalarsCompareByteWise) {
    const vprop_def fd = scalar_def(VPROP_TYPE_FLOAT32);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct row {
        vprop_value a, b;
        bool equal;
        const char* what;
    } rows[] = {
        {f32(0.0f), f32(-0.0f), false, "0.0 and -0.0"},
        {f32(nan), f32(nan), true, "the same NaN bits"},
        {from_bits(0x7fc00000), from_bits(0x7fc00001), false, "two NaN payloads"},
        {f32(1.5f), f32(1.5f), true, "equal floats"},
    };
    for (const row& r : rows)
        EXPECT_EQ(vprop_equals(&fd, &r.a, &r.b), r.equal) << r.what;

    // Only the type's bytes count: the upper half of a 4-byte value is not
    // part of it.
    const vprop_def id = scalar_def(VPROP_TYPE_INT32);
    vprop_value a{.i64 = 0}, b{.i64 = 0};
    a.i32 = b.i32 = 7;
    // Byte 5 lies outside the four bytes of an int32, so the two values still compare equal. The
    // same pair differs under type 12 below, whose size is eight bytes.
    a.bytes[5] = 1;
    EXPECT_TRUE(vprop_equals(&id, &a, &b));
    const vprop_def ld = scalar_def(12);
    EXPECT_FALSE(vprop_equals(&ld, &a, &b));
    EXPECT_EQ(vprop_type_size(12), 8);
    EXPECT_EQ(vprop_type_size(VPROP_TYPE_BOOL), 4);
    // Object types are stored as a pointer, so their size follows the platform.
    EXPECT_EQ(vprop_type_size(VPROP_TYPE_FLOAT32_LIST), static_cast<int32_t>(sizeof(void*)));
}

// The counterpart of ScalarsCompareByteWise: list elements follow float rules, so the results for
// zeros and NaN are the reverse of those for single floats.
TEST(vprop, FloatListsCompareAsFloats) {
    const vprop_def d = scalar_def(VPROP_TYPE_FLOAT32_LIST);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // One array is used on both sides of its row. A shortcut that treats equal pointers as equal
    // lists would make that row fail.
    auto with_nan = flist({1.0f, nan});
    struct row {
        c3_ref<c3_array> a, b;
        bool equal;
        const char* what;
    } rows[] = {
        {flist({1.0f, 0.5f}), flist({1.0f, 0.5f}), true, "equal elements"},
        {flist({0.0f}), flist({-0.0f}), true, "0.0 and -0.0 are equal floats"},
        {with_nan, with_nan, false, "a NaN element never matches, even in the same list"},
        {flist({1.0f}), flist({1.0f, 0.5f}), false, "counts differ"},
        {nullptr, flist({}), true, "NULL counts as no element"},
        {nullptr, flist({1.0f}), false, "NULL against one element"},
    };
    for (const row& r : rows) {
        // The values borrow the pointers; the row's references keep the arrays alive during the
        // comparison.
        vprop_value a{.obj = r.a.get()}, b{.obj = r.b.get()};
        EXPECT_EQ(vprop_equals(&d, &a, &b), r.equal) << r.what;
    }
}

TEST(vprop, StringsAndResources) {
    const vprop_def sd = scalar_def(VPROP_TYPE_STRING);
    // x1 and x2 are separate objects with the same text, so they can be equal only by content.
    auto empty = c3_string_create(""), x1 = c3_string_create("x"), x2 = c3_string_create("x");
    vprop_value null_v{.obj = nullptr}, empty_v{.obj = empty.get()}, a{.obj = x1.get()}, b{.obj = x2.get()};
    EXPECT_TRUE(vprop_is_default(&sd, &null_v)) << "NULL string, NULL default";
    EXPECT_FALSE(vprop_is_default(&sd, &empty_v)) << "an empty string is not NULL";
    EXPECT_TRUE(vprop_equals(&sd, &a, &b));
    EXPECT_FALSE(vprop_equals(&sd, &a, &empty_v));

    // Image definitions by their own equality; loaded images by their
    // definitions; a present value never equals NULL.
    const vprop_def dd = scalar_def(VPROP_TYPE_IMAGE_DEF), rd = scalar_def(VPROP_TYPE_IMAGE);
    // d1 and d2 are distinct objects with one source, d3 has another. The loaded images further
    // down are built from the same three, so the expected results repeat.
    auto d1 = vres_image_def_create(), d2 = vres_image_def_create(), d3 = vres_image_def_create();
    vres_image_def_set_src(d1.get(), "file:///a.png");
    vres_image_def_set_src(d2.get(), "file:///a.png");
    vres_image_def_set_src(d3.get(), "file:///b.png");
    vprop_value v1{.obj = d1.get()}, v2{.obj = d2.get()}, v3{.obj = d3.get()};
    EXPECT_TRUE(vprop_equals(&dd, &v1, &v2));
    EXPECT_FALSE(vprop_equals(&dd, &v1, &v3));
    EXPECT_FALSE(vprop_equals(&dd, &v1, &null_v));
    EXPECT_TRUE(vprop_equals(&dd, &null_v, &null_v));
    auto r1 = vres_image_create(d1.get()), r2 = vres_image_create(d2.get()), r3 = vres_image_create(d3.get());
    vprop_value w1{.obj = r1.get()}, w2{.obj = r2.get()}, w3{.obj = r3.get()};
    EXPECT_TRUE(vprop_equals(&rd, &w1, &w2));
    EXPECT_FALSE(vprop_equals(&rd, &w1, &w3));
    // Null is tried on either side, since the comparison must not follow whichever pointer is
    // missing.
    EXPECT_FALSE(vprop_equals(&rd, &w1, &null_v));
    EXPECT_FALSE(vprop_equals(&rd, &null_v, &w1));
}

// A shader value holds a definition until it is loaded, then the program
// built from it; comparing the two kinds, or a shader with an image, must
// neither read one as the other nor call into it.
TEST(vprop, ShaderValuesByTheirDefinitions) {
    const vprop_def sd = scalar_def(VPROP_TYPE_SHADER);
    // One table for all three definitions, so the name is the only difference between them. Static
    // storage also makes it outlive every definition created here.
    static const vres_shader_inputs table{};
    auto d1 = vres_shader_def_create("twist", &table), d2 = vres_shader_def_create("twist", &table);
    auto d3 = vres_shader_def_create("other", &table);
    auto p1 = vcontext_shader_create(), p3 = vcontext_shader_create(), bare = vcontext_shader_create();
    // The program gets d2, not d1. The rows that pair d1 with p1 therefore pass only if
    // definitions are compared by content and not by address.
    p1->def = d2;
    p3->def = d3;
    auto idef = vres_image_def_create();
    vres_image_def_set_src(idef.get(), "file:///a.png");
    auto image = vres_image_create(idef.get());
    struct row {
        // Raw pointers into the references above, which live until the end of the test. The column
        // type is the base class because the rows mix definitions, programs and images.
        c3_obj *a, *b;
        bool equal;
        const char* what;
    } rows[] = {
        {d1.get(), d2.get(), true, "two definitions with one name and table"},
        {d1.get(), d3.get(), false, "definitions with other names"},
        {d1.get(), p1.get(), true, "a definition and the program built from its like"},
        {p1.get(), d1.get(), true, "the same, the other way round"},
        {p1.get(), p3.get(), false, "programs of other definitions"},
        {p1.get(), bare.get(), false, "a program without a definition"},
        {d1.get(), image.get(), false, "a shader definition and a loaded image"},
        {image.get(), p1.get(), false, "a loaded image and a program"},
        {idef.get(), d1.get(), false, "an image definition and a shader definition"},
        {d1.get(), nullptr, false, "a definition and no value"},
    };
    for (const row& r : rows) {
        vprop_value a{.obj = r.a}, b{.obj = r.b};
        EXPECT_EQ(vprop_equals(&sd, &a, &b), r.equal) << r.what;
    }
    // The image kinds refuse a shader object instead of reading it as theirs.
    const vprop_def dd = scalar_def(VPROP_TYPE_IMAGE_DEF), rd = scalar_def(VPROP_TYPE_IMAGE);
    vprop_value i{.obj = idef.get()}, s{.obj = d1.get()}, li{.obj = image.get()}, lp{.obj = p1.get()};
    // Both orders are tried because the check must cover each operand: looking at the class of the
    // first one alone would let the second be read as the wrong type.
    EXPECT_FALSE(vprop_equals(&dd, &i, &s));
    EXPECT_FALSE(vprop_equals(&dd, &s, &i));
    EXPECT_FALSE(vprop_equals(&rd, &li, &lp));
    EXPECT_FALSE(vprop_equals(&rd, &lp, &li));
}

// Follows the reference counts through init, copy and clear. A new string starts with one
// reference, held by the local variable, so a count of 2 means that the cell holds it as well.
TEST(vprop, CellsOwnTheirObjects) {
    const vprop_def d = scalar_def(VPROP_TYPE_OBJ);
    auto o1 = c3_string_create("a"), o2 = c3_string_create("b");
    vprop_value cell{.obj = nullptr};
    vprop_init(&d, &cell);
    EXPECT_EQ(cell.obj, nullptr);
    // src is a plain borrowed value and adds nothing to the count. Only the cell filled by
    // vprop_copy owns a reference.
    vprop_value src{.obj = o1.get()};
    vprop_copy(&d, &src, &cell);
    EXPECT_EQ(o1->ref_count.load(), 2);
    src.obj = o2.get();
    vprop_copy(&d, &src, &cell); // the new one retained, the old one released
    EXPECT_EQ(o1->ref_count.load(), 1);
    EXPECT_EQ(o2->ref_count.load(), 2);
    // Copying an object onto itself must leave the count balanced at 2, one for o2 and one for the
    // cell.
    vprop_copy(&d, &src, &cell); // the same object again
    EXPECT_EQ(o2->ref_count.load(), 2);
    // Releases the cell's reference and also nulls the pointer, so the cell is left without a
    // stale address.
    vprop_clear(&d, &cell);
    EXPECT_EQ(cell.obj, nullptr);
    EXPECT_EQ(o2->ref_count.load(), 1);

    // Scalars are left alone by a clear.
    const vprop_def id = scalar_def(VPROP_TYPE_INT32);
    vprop_value i{.i64 = 0};
    i.i32 = 9;
    vprop_clear(&id, &i);
    EXPECT_EQ(i.i32, 9);
}

// Resetting is not the same as taking the default. Both center records have a default of 0 and the
// flag bit 0x10 (0x16 and 0x15 in the definitions table), and a reset gives 1; duration lacks the
// bit and gets its default 1.0.
TEST(vprop, ResetGivesThePreferredValueWhereFlagged) {
    auto split = maker("split-view"), slot = maker("slot");
    const vprop_def* center = split->prop_defs[index_of(split.get(), "center")];
    const vprop_def* slot_center = slot->prop_defs[index_of(slot.get(), "center")];
    const vprop_def* dur = split->prop_defs[index_of(split.get(), "duration")];
    vprop_value v{.i64 = 0};
    vprop_reset_value(center, &v);
    EXPECT_EQ(v.i32, 1);
    // Set back to 0 so that the 1 from the first reset cannot pass for the result of the second.
    v.i32 = 0;
    vprop_reset_value(slot_center, &v);
    EXPECT_EQ(v.i32, 1);
    v.f32 = 7.0f;
    vprop_reset_value(dur, &v);
    EXPECT_EQ(v.f32, 1.0f);
}

// EXPECT_DEATH runs the statement in a child process and matches the pattern against its error
// output, so the test carries on after each abort.
TEST(vpropDeathTest, UnknownTypeIsAProgrammingError) {
    const vprop_def d = scalar_def(99);
    vprop_value a{.i64 = 0};
    EXPECT_DEATH(vprop_equals(&d, &a, &a), "size");
    EXPECT_DEATH(vprop_type_size(16 + 100), "size");
    // A float list is a known type with a size, but it has no XML form as a single value, so
    // writing one must abort as well.
    const vprop_def list = scalar_def(VPROP_TYPE_FLOAT32_LIST);
    EXPECT_DEATH(vprop_xml_write_value(stderr, "", &list, &a), "false");
}

// ---- XML -------------------------------------------------------------------------

TEST(vprop_xml, WriteValue) {
    // Holds every character with a special form in element text, plus a double quote. In the
    // expected output the quote stays as it is here, while inside the src attribute of the image
    // it becomes &quot;.
    auto text = c3_string_create("a&b<c>\nd\re\"f");
    auto img = vres_image_def_create();
    vres_image_def_set_src(img.get(), "file:///a \"b\"&c.png");
    struct row {
        vprop_type_id type;
        vprop_value v;
        // A null indent writes the bare element without a line end. An empty string adds no
        // indentation but still ends the line, as the three bool rows show.
        const char* indent;
        // Floats come out with up to six significant digits in the shorter notation: 1234567
        // becomes 1.23457e+06, so large values lose digits when written.
        const char* out;
    } rows[] = {
        {VPROP_TYPE_BOOL, {.i32 = 1}, "\t", "\t<true/>\n"},
        {VPROP_TYPE_BOOL, {.i32 = 0}, "", "<false/>\n"},
        {VPROP_TYPE_BOOL, {.i32 = 0}, nullptr, "<false/>"},
        {VPROP_TYPE_INT32, {.i32 = -5}, "  ", "  <integer>-5</integer>\n"},
        {VPROP_TYPE_FLOAT32, {.f32 = 2.5f}, "", "<real>2.5</real>\n"},
        {VPROP_TYPE_FLOAT32, {.f32 = 0.1f}, "", "<real>0.1</real>\n"},
        {VPROP_TYPE_FLOAT32, {.f32 = -0.537f}, "", "<real>-0.537</real>\n"},
        {VPROP_TYPE_FLOAT32, {.f32 = 1e-7f}, "", "<real>1e-07</real>\n"},
        {VPROP_TYPE_FLOAT32, {.f32 = 1234567.0f}, "", "<real>1.23457e+06</real>\n"},
        {VPROP_TYPE_STRING, {.obj = nullptr}, "", "<null/>\n"},
        {VPROP_TYPE_STRING, {.obj = text.get()}, "", "<string>a&amp;b&lt;c&gt;&#10;d&#13;e\"f</string>\n"},
        {VPROP_TYPE_IMAGE_DEF,
         {.obj = img.get()},
         "",
         "<image src=\"file:///a &quot;b&quot;&amp;c.png\" />\n"},
    };
    for (const row& r : rows) {
        const vprop_def d = scalar_def(r.type);
        EXPECT_EQ(written([&](FILE* f) { vprop_xml_write_value(f, r.indent, &d, &r.v); }), r.out);
    }
}

TEST(vprop_xml, NumbersInTexts) {
    struct irow {
        const char* text;
        // Hexadecimal text is taken as a 32-bit pattern, so 0xFFFFFFFF gives -1, while decimal
        // text beyond the range is clamped: 99999999999 gives 2147483647. Parsing stops at the
        // first character that does not fit, so "12abc" gives 12 and "abc" gives 0.
        int32_t value;
    } ints[] = {{"0x1F", 31},
                {"-5", -5},
                {" 42 ", 42},
                {"+7", 7},
                {"0xFFFFFFFF", -1},
                {"abc", 0},
                {"", 0},
                {"12abc", 12},
                {"99999999999", 2147483647},
                {"-99999999999", -2147483647 - 1},
                {"0x", 0}};
    for (const irow& r : ints)
        EXPECT_EQ(vprop_parse_integer(r.text), r.value) << r.text;
    struct frow {
        const char* text;
        // Too large a number gives infinity and too small a one gives 0. The row "0.5,5" stops at
        // the comma, because the point is the decimal separator.
        float value;
    } reals[] = {{"2.5", 2.5f}, {"-0.537", -0.537f}, {"1e3", 1000.0f},     {" +0.5", 0.5f}, {"0x1p3", 8.0f},
                 {"abc", 0.0f}, {"1e99", INFINITY},  {"-1e99", -INFINITY}, {"1e-99", 0.0f}, {"0.5,5", 0.5f}};
    for (const frow& r : reals)
        EXPECT_EQ(vprop_parse_real(r.text), r.value) << r.text;
    // NaN is unequal to itself and -0 equals 0, so neither can be tested with the equality of the
    // table above.
    EXPECT_TRUE(std::isnan(vprop_parse_real("nan")));
    EXPECT_TRUE(std::signbit(vprop_parse_real("-0")));
}

// The reader moves forward only, so the checks must follow the order of the elements in the text.
// A result of 2 means that the value was taken, 1 that the element was skipped.
TEST(vprop_xml, ValueReaders) {
    xml_reader x("<v><integer>0x1F</integer><int32>-5</int32><real>2.5</real><float32>-0.25</float32>"
                 "<string/><string>a&amp;b</string><null/><true/><false></false><real>9</real></v>");
    int32_t i = 0;
    float f = 0;
    ASSERT_TRUE(x.to("integer"));
    EXPECT_EQ(vprop_xml_read_integer(x.r, &i), 2);
    EXPECT_EQ(i, 31);
    ASSERT_TRUE(x.to("int32"));
    EXPECT_EQ(vprop_xml_read_integer(x.r, &i), 2);
    EXPECT_EQ(i, -5);
    ASSERT_TRUE(x.to("real"));
    EXPECT_EQ(vprop_xml_read_real(x.r, &f), 2);
    EXPECT_EQ(f, 2.5f);
    ASSERT_TRUE(x.to("float32"));
    EXPECT_EQ(vprop_xml_read_real(x.r, &f), 2);
    EXPECT_EQ(f, -0.25f);
    // Starts with a text so that the empty element has to replace it; a reader that left the
    // reference alone would be caught.
    c3_ref<c3_string> s = c3_string_create("old");
    ASSERT_TRUE(x.to("string"));
    EXPECT_EQ(vprop_xml_read_string(x.r, &s), 2);
    ASSERT_TRUE(s);
    EXPECT_STREQ(s->buf, "") << "an empty string element reads as an empty string";
    ASSERT_TRUE(x.to("string"));
    EXPECT_EQ(vprop_xml_read_string(x.r, &s), 2);
    EXPECT_STREQ(s->buf, "a&b");
    ASSERT_TRUE(x.to("null"));
    // A null element succeeds with 2 as well, but clears the reference. That keeps it distinct
    // from the empty string read earlier.
    EXPECT_EQ(vprop_xml_read_string(x.r, &s), 2);
    EXPECT_FALSE(s);
    ASSERT_TRUE(x.to("true"));
    EXPECT_EQ(vprop_xml_read_bool(x.r, &i), 2);
    EXPECT_EQ(i, 1);
    // This element has a separate end tag, unlike the self-closing true, so both spellings of a
    // bool are covered.
    ASSERT_TRUE(x.to("false"));
    EXPECT_EQ(vprop_xml_read_bool(x.r, &i), 2);
    EXPECT_EQ(i, 0);
    // An element of another kind is skipped and the value left alone.
    ASSERT_TRUE(x.to("real"));
    // A marker value that the text does not contain, so any write by the reader would show.
    i = 77;
    EXPECT_EQ(vprop_xml_read_integer(x.r, &i), 1);
    EXPECT_EQ(i, 77);
    EXPECT_EQ(x.name(), "real");
}

TEST(vprop_xml, PropdefReader) {
    xml_reader x(R"(<defs>
      <propdef name="a" type="int64"><key>default</key><integer>3</integer></propdef>
      <propdef type="bool"/>
      <propdef name="b"/>
      <propdef name="level" type="float32" tran="">
        <key>default</key><real>0.25</real>
        <format name="linear_range"><key>min</key><integer>3</integer><key>max</key><real>2</real></format>
        <other><key>default</key><real>9</real></other>
      </propdef>
      <propdef name="count" type="int32">
        <format name="linear_range"><key>min</key><integer>-4</integer><key>max</key><integer>0x10</integer></format>
        <key>default</key><real>1.5</real>
      </propdef>
      <propdef name="title" type="string"><key>default</key><string>a&lt;b</string><format name="color"/></propdef>
      <propdef name="on" type="bool"><key>other</key><true/><format name="direction"/></propdef>
      <propdef name="x" type="float32"><format/></propdef>
    </defs>)");
    struct expect {
        // When false, the reader is still expected to return 1 but to leave the definition null:
        // an unusable propdef is skipped and is not an error.
        bool made;
        const char* name;
        vprop_type_id type;
        // The extra 0x40 for level goes with its tran attribute, which counts even though it is
        // empty. The others have no such attribute and get 0x06.
        uint32_t flags;
        vprop_fmt_id fmt;
    } rows[] = {
        {false, nullptr, 0, 0, 0}, // int64: skipped
        {false, nullptr, 0, 0, 0}, // no name
        {false, nullptr, 0, 0, 0}, // no type
        {true, "level", VPROP_TYPE_FLOAT32, 0x46, VPROP_FMT_LINEAR_RANGE},
        {true, "count", VPROP_TYPE_INT32, 0x06, VPROP_FMT_LINEAR_RANGE},
        {true, "title", VPROP_TYPE_STRING, 0x06, VPROP_FMT_COLOR},
        {true, "on", VPROP_TYPE_BOOL, 0x06, VPROP_FMT_DIRECTION},
        {true, "x", VPROP_TYPE_FLOAT32, 0x06, VPROP_FMT_NONE},
    };
    vprop_def* defs[8] = {};
    for (int i = 0; i < 8; ++i) {
        // Depends on the previous call having consumed its whole element; the search continues
        // from that element's end tag to the next propdef.
        ASSERT_TRUE(x.to("propdef")) << i;
        EXPECT_EQ(vprop_def_xml_read(x.r, &defs[i]), 1) << i;
        EXPECT_EQ(x.name(), "propdef") << "the reader stands on the element's end " << i;
        const expect& e = rows[i];
        if (!e.made) {
            EXPECT_EQ(defs[i], nullptr) << i;
            continue;
        }
        ASSERT_NE(defs[i], nullptr) << i;
        EXPECT_STREQ(defs[i]->name, e.name);
        EXPECT_EQ(defs[i]->type_id, e.type);
        EXPECT_EQ(defs[i]->flags, e.flags) << e.name;
        EXPECT_EQ(defs[i]->fmt_id, e.fmt) << e.name;
        // Definitions read from XML have no numeric id, so they are identified by name.
        EXPECT_EQ(defs[i]->prop_id, -1);
    }
    // float32 range: the minimum given as an integer is skipped (0 stays).
    EXPECT_EQ(defs[3]->default_value.f32, 0.25f) << "the default of a nested key is not taken";
    ASSERT_NE(defs[3]->fmt_arg, nullptr);
    EXPECT_EQ(defs[3]->fmt_arg->min.f, 0.0f);
    EXPECT_EQ(defs[3]->fmt_arg->max.f, 2.0f);
    // int32 range; a real default for an int32 property is skipped.
    EXPECT_EQ(defs[4]->fmt_arg->min.i, -4);
    // The limit is written as 0x10 and the format stands before the default in this element, so
    // hexadecimal input and the order of the children are covered too.
    EXPECT_EQ(defs[4]->fmt_arg->max.i, 16);
    EXPECT_EQ(defs[4]->default_value.i32, 0);
    ASSERT_NE(defs[5]->default_value.obj, nullptr);
    EXPECT_STREQ(static_cast<c3_string*>(defs[5]->default_value.obj)->buf, "a<b");
    // A format other than the linear range sets fmt_id but brings no argument record, so code that
    // reads fmt_arg has to allow for null.
    EXPECT_EQ(defs[5]->fmt_arg, nullptr);
    EXPECT_EQ(defs[6]->default_value.i32, 0) << "a value after another key is not the default";
    // The first three entries are null because their elements were skipped, so this loop also
    // passes null to vprop_def_free.
    for (vprop_def* d : defs)
        vprop_def_free(d);
}

TEST(vprop_xml, PropdefReaderErrorsFreeThePartialDefinition) {
    // Inputs that libxml2's reader gives up on inside the element (a missing
    // '>' at the end).
    const char* docs[] = {
        "<propdef name=\"a\" type=\"string\"><key>default</key><string>x</string></propdef",
        "<propdef name=\"a\" type=\"float32\"><format "
        "name=\"linear_range\"><key>min</key><real>1</real></format>"
        "</propdef",
        "<propdef name=\"a\" type=\"float32\"><format "
        "name=\"linear_range\"><key>min</key><real>1</real></format",
        "<propdef name=\"a\" type=\"float32\"><key>def</key></propdef",
    };
    for (const char* doc : docs) {
        xml_reader x(doc);
        ASSERT_TRUE(x.to("propdef"));
        // An invalid non-null address, so the null check below proves that the reader itself
        // resets the output on failure. It must not be dereferenced.
        vprop_def* d = reinterpret_cast<vprop_def*>(1);
        // Accepts 0 as well as negative results; what matters is that it differs from the 1
        // returned for a complete or skipped element.
        EXPECT_LT(vprop_def_xml_read(x.r, &d), 1) << doc;
        EXPECT_EQ(d, nullptr) << doc;
    }
}

// A title is "$$" plus the property name, followed by a dot and a suffix where the format record
// supplies one. For angle the suffix is title_ns, for a list it is the key of the element asked
// for.
TEST(vprop_xml, EditorTitles) {
    auto flap = maker("flap"), cockpit = maker("cockpit"), pinp = maker("pinp");
    EXPECT_EQ(vprop_def_editor_title(flap->prop_defs[index_of(flap.get(), "angle")]), "$$angle.flap");
    const vprop_def* scale = flap->prop_defs[index_of(flap.get(), "scale_lst")];
    EXPECT_EQ(vprop_def_editor_title(scale, 0), "$$scale_lst.flap");
    EXPECT_EQ(vprop_def_editor_title(scale, 1), "$$scale_lst.inset");
    // scale_lst has two keys, so index 2 is the first one outside. The title falls back to the
    // bare name instead of reading beyond the keys.
    EXPECT_EQ(vprop_def_editor_title(scale, 2), "$$scale_lst") << "past the keys";
    // gap_h has no format record at all, so the title must be built without looking into fmt_arg.
    EXPECT_EQ(vprop_def_editor_title(cockpit->prop_defs[index_of(cockpit.get(), "gap_h")]), "$$gap_h");
    EXPECT_EQ(vprop_def_editor_title(pinp->prop_defs[index_of(pinp.get(), "frame_format")]),
              "$$frame_format");
    EXPECT_EQ(vprop_def_editor_title(flap->prop_defs[index_of(flap.get(), "frame_format")]),
              "$$frame_format.flap");
}
