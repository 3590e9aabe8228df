// Style texts. Also run under a decimal-comma locale (the "locale." tests).
#include "foundation/tdu_css.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Copies the whole range from begin to end and ignores the cursor. That suits the slices the
// parsers hand back; what is left of an input is taken from cursor to end instead.
std::string _s(const tdu_sr& r) {
    return std::string(r.begin, r.end);
}

TEST(tdu_css, declarations) {
    struct row {
        const char* text;
        // Names and values come back trimmed, and only the first colon splits, so "b : x:y" has
        // the value "x:y". A semicolon always promises another declaration: "a:1;" ends with an
        // empty pair and ";" gives two, while an empty text gives none.
        std::vector<std::pair<std::string, std::string>> decls;
    } rows[] = {
        {"", {}},
        {"color: red ; size:12", {{"color", "red"}, {"size", "12"}}},
        {"a:1;", {{"a", "1"}, {"", ""}}},
        {"flag; b : x:y ", {{"flag", ""}, {"b", "x:y"}}},
        {";", {{"", ""}, {"", ""}}},
        {"font: 1,5px", {{"font", "1,5px"}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        tdu_sr sr, n, v;
        tdu_sr_init(&sr, r.text);
        std::vector<std::pair<std::string, std::string>> got;
        while (tdu_css_next_decl(&sr, &n, &v))
            got.push_back({_s(n), _s(v)});
        EXPECT_EQ(got, r.decls);
        // Asking again after the end must keep returning false.
        EXPECT_FALSE(tdu_css_next_decl(&sr, &n, &v));
    }
}

TEST(tdu_css, value_lists) {
    struct row {
        const char* text;
        // Blanks before a value are skipped, but an unquoted value keeps those after it, as in "b
        // ". A quoted value loses its quotes and anything up to the next comma, and a missing
        // closing quote takes the rest of the text. A trailing comma yields one more, empty value.
        std::vector<std::string> values;
    } rows[] = {
        {"\"Helvetica Neue\", Arial", {"Helvetica Neue", "Arial"}},
        {"a,b ,  c", {"a", "b ", "c"}},
        {"\"x\" junk, y", {"x", "y"}},
        {"\"open", {"open"}},
        {"a,", {"a", ""}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        tdu_sr sr, v;
        tdu_sr_init(&sr, r.text);
        std::vector<std::string> got;
        while (tdu_css_next_value(&sr, &v))
            got.push_back(_s(v));
        EXPECT_EQ(got, r.values);
    }
}

TEST(tdu_css, numbers_with_units) {
    struct row {
        const char* text;
        bool ok;
        float value;
        const char* unit;
        const char* rest;
    } rows[] = {
        {"12px rest", true, 12, "px", " rest"},
        {"-0.5turn", true, -0.5f, "turn", ""},
        {"1e2%", true, 100, "%", ""},
        {"7", true, 7, "", ""},
        {"px", false, 0, "", "px"},
        {"", false, 0, "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        tdu_sr sr, unit{};
        tdu_sr_init(&sr, r.text);
        // The failing rows expect 0, not this -1: a failed number parse still writes its output,
        // unlike the dimension and colour parsers below.
        float v = -1;
        EXPECT_EQ(tdu_css_parse_number(&sr, &v, &unit), r.ok);
        EXPECT_EQ(v, r.value);
        if (r.ok) {
            EXPECT_EQ(_s(unit), r.unit);
            EXPECT_EQ(std::string(sr.cursor, sr.end), r.rest);
        }
    }
}

TEST(tdu_css, dimensions_by_context) {
    struct row {
        const char* text;
        // The context decides which units are accepted. In these rows 0 takes px and angles, 1
        // takes vw but no percentage or bare number, 2 takes a bare number, 3 takes a percentage,
        // and 4 takes a percentage or vh; 5 and -1 are refused outright. Angles become radians, so
        // 90deg is 1.5707964, and 50% becomes 0.5. Units match in either case, and blanks may
        // surround the number and its unit.
        int context;
        bool ok;
        uint8_t kind;
        float value;
    } rows[] = {
        {"12px", 0, true, TDU_CSS_DIM_PX, 12},
        {"90deg", 0, true, TDU_CSS_DIM_NUMBER, 1.5707964f},
        {"0.5turn", 0, true, TDU_CSS_DIM_NUMBER, 3.1415927f},
        {"50%", 1, false, 0, 0},
        {"7", 1, false, 0, 0},
        {"10 PX", 0, true, TDU_CSS_DIM_PX, 10},
        {" 3vw ", 1, true, TDU_CSS_DIM_VW, 3},
        {"4VH", 4, true, TDU_CSS_DIM_VH, 4},
        {"50%", 3, true, TDU_CSS_DIM_NUMBER, 0.5f},
        {"50%", 4, true, TDU_CSS_DIM_NUMBER, 0.5f},
        {"50%", 2, false, 0, 0},
        {"2", 2, true, TDU_CSS_DIM_NUMBER, 2},
        {"45deg", 3, false, 0, 0},
        {"45deg", 4, false, 0, 0},
        {"1px", 2, false, 0, 0},
        {"1px", 3, false, 0, 0},
        {"1", 5, false, 0, 0},
        {"1", -1, false, 0, 0},
        {"1em", 0, false, 0, 0},
        {"1 px x", 0, false, 0, 0},
        {"px", 0, false, 0, 0},
        {"", 0, false, 0, 0},
        {"1,5px", 0, false, 0, 0}, // a decimal comma is not a number's part
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.text) + " in context " + std::to_string(r.context));
        // The 77s are markers: a refused text must leave both fields as they were.
        tdu_css_dim d{77, 77.0f};
        EXPECT_EQ(tdu_css_parse_dim(r.text, r.context, &d), r.ok);
        if (r.ok) {
            EXPECT_EQ(d.kind, r.kind);
            EXPECT_EQ(d.value, r.value);
        } else {
            EXPECT_EQ(d.kind, 77);
            EXPECT_EQ(d.value, 77.0f);
        }
    }
    // The expected values work out as follows: vw is multiplied by width over height, 10 * 1920 /
    // 1080 = 17.78; px is divided by twice the height, 100 / 2160 = 0.0463; vh and plain numbers
    // pass through unchanged.
    EXPECT_EQ(tdu_css_resolve_dim({TDU_CSS_DIM_VW, 10}, 1920, 1080), 17.777779f);
    EXPECT_EQ(tdu_css_resolve_dim({TDU_CSS_DIM_PX, 100}, 1920, 1080), 0.046296295f);
    EXPECT_EQ(tdu_css_resolve_dim({TDU_CSS_DIM_VH, 0.25f}, 1920, 1080), 0.25f);
    EXPECT_EQ(tdu_css_resolve_dim({TDU_CSS_DIM_NUMBER, 2}, 1920, 1080), 2.0f);
}

TEST(tdu_css, colours) {
    struct row {
        const char* text;
        bool ok;
        // Packed as red, green, blue, alpha from the top byte down, with alpha FF when the text
        // gives none. Three hex digits are each doubled, so #abc is AABBCC; a longer run of digits
        // is read as six, leaving "78" of #12345678 unread, and #1234 has too few. Channel
        // fractions are cut, 1.9 to 1, while an alpha of 0.5 gives 0x80. Colour names match in any
        // case, but the rgb( prefix must be lower case.
        uint32_t color;
        const char* rest; // after the cursor
    } rows[] = {
        {"#FFF", true, 0xFFFFFFFF, ""},
        {"#abc", true, 0xAABBCCFF, ""},
        {"#12345678", true, 0x123456FF, "78"},
        {"#1234", false, 0, nullptr},
        {"#", false, 0, nullptr},
        {"#12g", false, 0, nullptr},
        {"rgb(255, 0, 0)", true, 0xFF0000FF, ""},
        {"rgba(0,0,255,0.5)", true, 0x0000FF80, ""},
        {"rgb(50%,0,0) x", true, 0x800000FF, " x"},
        {"rgb(1.9,2,3)", true, 0x010203FF, ""},
        {"rgb(256,0,0)", true, 0x000000FF, ""}, // low 8 bits
        {"rgb(1,2)", false, 0, nullptr},
        {"rgba(1,2,3)", false, 0, nullptr},
        {"rgb(1,2,3,4)", false, 0, nullptr},
        {"rgba(1,2,3,4,5)", false, 0, nullptr},
        {"RGB(1,2,3)", false, 0, nullptr},
        {"rgb(1px,2,3)", false, 0, nullptr},
        {"rgba(1,2,3,50%)", false, 0, nullptr},
        {"rgb(a,2,3)", false, 0, nullptr},
        {"rgb((1,2,3)", false, 0, nullptr},
        {"rgb)1,2,3(", false, 0, nullptr},
        {"rgb(1,2,3))", false, 0, nullptr},
        {"rgb(1,2,3", false, 0, nullptr},
        {"rgb(,,)", false, 0, nullptr},
        {"rgb(inf,0,0)", false, 0, nullptr},
        {"rgb(nan,0,0)", false, 0, nullptr},
        {"rgb(1e30,0,0)", false, 0, nullptr},
        {"rgba(0,0,0,1e30)", false, 0, nullptr},
        {"rgb(-1,0,0)", true, 0xFF0000FF, ""}, // low 8 bits of -1
        {"Navy", true, 0x000080FF, ""},
        {"blanchedalmond", true, 0xFFEBCDFF, ""},
        {"black", true, 0x000000FF, ""},
        {"gray", true, 0x808080FF, ""},
        {"grey", true, 0x808080FF, ""},
        {"orange", true, 0xFFA500FF, ""},
        {"rebeccapurple", true, 0x663399FF, ""},
        {"aqua", true, 0x00FFFFFF, ""},
        {"fuchsia", true, 0xFF00FFFF, ""},
        {"green bold", true, 0x008000FF, " bold"},
        {"cyan", false, 0, nullptr},
        {"magenta", false, 0, nullptr},
        {"lightgoldenrodyellowlightgoldenrodyellow", false, 0, nullptr},
        {"", false, 0, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        tdu_sr sr;
        tdu_sr_init(&sr, r.text);
        // A value no row expects, so the check below can tell that a failed parse left the output
        // alone.
        uint32_t c = 0xDEADBEEF;
        EXPECT_EQ(tdu_css_parse_color(&sr, &c), r.ok);
        if (r.ok) {
            EXPECT_EQ(c, r.color) << std::hex << c;
            EXPECT_EQ(std::string(sr.cursor, sr.end), r.rest);
        } else {
            EXPECT_EQ(c, 0xDEADBEEF);
        }
    }
}

TEST(tdu_css, set_property) {
    struct row {
        const char* style;
        const char* name;
        const char* value;
        // The first declaration of the name takes the new value and later ones are removed, so
        // "a:1;b:2;a:3" becomes "a:9;b:2;" with the separator before the removed one kept. A name
        // not yet present goes to the front, and names are compared by case, so "a" does not
        // replace "A". Blanks around the old value survive, and an empty value leaves "a:" in
        // place.
        const char* result;
    } rows[] = {
        {"color:red; size:12", "size", "14", "color:red; size:14"},
        {"a:1;b:2;a:3", "a", "9", "a:9;b:2;"},
        {"", "x", "1", "x:1"},
        {"b:2", "x", "1", "x:1;b:2"},
        {"a : 1 ;b:2", "a", "7,5", "a : 7,5 ;b:2"},
        {"A:1", "a", "2", "a:2;A:1"},
        {"a:1;a:2;a:3;b:4", "a", "", "a:;b:4"},
        // A bare name gets its colon with the value.
        {"flag;x:1", "flag", "on", "flag:on;x:1"},
        {"x:1; flag ", "flag", "on", "x:1; flag:on "},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.style) + " / " + r.name);
        // The result is a heap string that the caller releases with free. The null check has to
        // stop the test, but the comparison after it must not, or the string would leak.
        char* out = tdu_css_set_prop(r.style, r.name, r.value);
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, r.result);
        free(out);
    }
}

// Every cut of some texts through every reader: each cut is a heap copy of
// its own without a terminator, so that the sanitizers see a read past it.
TEST(tdu_css, cut_texts_are_read_within_their_bounds) {
    const char* texts[] = {"color: rgba(10%, 20, 30, 0.5); font: \"A B\", c; size:12px", "#a1b2c3d4",
                           "rgb(1,2,3)", "lightgoldenrodyellow", "\"x"};
    for (const char* text : texts) {
        std::string full(text);
        // Runs from the empty text up to and including the full one, so a cut falls inside every
        // token, bracket and quote.
        for (size_t n = 0; n <= full.size(); n++) {
            // malloc(0) may return null, so the empty cut asks for one byte to get a real pointer.
            char* cut = static_cast<char*>(malloc(n ? n : 1));
            memcpy(cut, full.data(), n);
            tdu_sr sr, a, b;
            tdu_sr_init_n(&sr, cut, n);
            while (tdu_css_next_decl(&sr, &a, &b)) {
            }
            // Each reader moves the cursor, so the next one needs a fresh start on the same cut.
            // The results are ignored; what counts is that the loops end and the reads stay in
            // bounds.
            tdu_sr_init_n(&sr, cut, n);
            while (tdu_css_next_value(&sr, &a)) {
            }
            uint32_t c;
            tdu_sr_init_n(&sr, cut, n);
            tdu_css_parse_color(&sr, &c);
            float v;
            tdu_sr_init_n(&sr, cut, n);
            tdu_css_parse_number(&sr, &v, &a);
            free(cut);
        }
    }
}

} // namespace
