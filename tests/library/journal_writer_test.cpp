// The journal writer: the exact lines of every operation, templates written
// once per journal, the indent cap, markup in caller texts escaped (xmllint
// reads every journal, the texts come back unchanged), hostile bytes in any
// text, the media library reading a journal back as the leader of its group,
// a writer that is not open, and the journal_sample test program.
#include "library/journal_writer.hpp"
#include "library/mlib.hpp"

#include "jw_stub_node.hpp"

#include "foundation/dispatch.hpp"
#include "foundation/tdu_apl.hpp"
#include "foundation/tdu_file.hpp"
#include "foundation/tdu_enc.hpp"
#include "support/media_test_tools.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <locale.h>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

using media_test::run;

std::string esc(const std::string& s) {
    return jw_stub_node::esc(s);
}

// What the media library makes of the journals of one folder.
struct read_back {
    std::string mid, gid;
    int32_t type = -1;
    int32_t live_count = -1;
    bool leader = false;
};

std::map<std::string, read_back> library_read(const std::string& dir) {
    std::map<std::string, read_back> out;
    dispatch_main_init();
    c3_ref<_mlib> lib = mlib_create();
    const char* paths[] = {dir.c_str()};
    flib_set_path_list(lib.get(), paths, 1);
    mlib_rescan(lib.get());
    bool idle = false;
    mlib_invoke_when_idle(
        lib.get(), [](void* ctx) { *static_cast<bool*>(ctx) = true; }, &idle);
    EXPECT_TRUE(dispatch_main_run_until([&] { return idle; }, 30 * NSEC_PER_SEC));
    mlib_enum_media(
        lib.get(),
        [](_mlib_media* m, void* ctx) {
            read_back r{m->mid ? m->mid : "-", m->group_id ? m->group_id : "-", m->type, m->live_count,
                        m->leader};
            (*static_cast<std::map<std::string, read_back>*>(ctx))[tdu_path_basename(m->path)] = r;
        },
        &out);
    mlib_set_auto_detection_enabled(lib.get(), false);
    dispatch_main_run_until([&] { return !mlib_is_processing(lib.get()); }, 30 * NSEC_PER_SEC);
    return out;
}

class journal_writer_test : public temp_dir_test {
  protected:
    void SetUp() override {
        temp_dir_test::SetUp();
        jw_init(&jw_);
    }
    void TearDown() override {
        jw_close(&jw_, 0);
        temp_dir_test::TearDown();
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // Opens name with gid "G" and refts 10.
    void open(const std::string& name) { ASSERT_EQ(jw_open(&jw_, path(name).c_str(), "G", 10), 0); }
    // Closes with refts 20 and returns the body: the lines between the
    // refstart and the refstop.
    std::string close_body(const std::string& name) {
        jw_close(&jw_, 20);
        std::string text = read_file(path(name));
        std::string start = "<refstart refts=\"10\"/>\n", stop = "<refstop refts=\"20\"/>\n</tdjrnl>\n";
        size_t b = text.find(start);
        EXPECT_NE(b, std::string::npos) << text;
        EXPECT_TRUE(text.ends_with(stop)) << text;
        if (b == std::string::npos || !text.ends_with(stop)) return text;
        b += start.size();
        return text.substr(b, text.size() - stop.size() - b);
    }
    // huge: xmllint's (and libxml2's) default nesting limit of 256 lifted.
    void expect_well_formed(const std::string& name, bool huge = false) {
        if (!media_test::have_tool("xmllint")) {
            ADD_FAILURE() << "xmllint is not installed (scripts/setup-deps installs libxml2-utils)";
            return;
        }
        std::string out;
        EXPECT_EQ(
            run(std::string("xmllint --noout ") + (huge ? "--huge " : "") + shell_quote(path(name)), &out), 0)
            << out << read_file(path(name));
    }
    // The value of an XPath string expression over a journal.
    std::string xpath(const std::string& name, const std::string& expr) {
        std::string out;
        EXPECT_EQ(run("xmllint --xpath " + shell_quote(expr) + " " + shell_quote(path(name)), &out), 0)
            << out;
        if (out.ends_with("\n")) out.pop_back();
        return out;
    }

    journal_writer jw_;
};

// Open then close: nine lines; whatever the group id holds, xmllint reads
// the journal and the media library makes it the leader of a group with
// that id, the id read back unchanged.
TEST_F(journal_writer_test, head_and_tail) {
    const std::vector<std::string> gids = {"G", "a&b<c>\"d\"'e", "Gr\xc3\xbcppe &amp; 1"};
    for (size_t i = 0; i < gids.size(); i++) {
        SCOPED_TRACE(gids[i]);
        std::string name = "j" + std::to_string(i) + ".tdjrnl";
        long long before = time(nullptr);
        ASSERT_EQ(jw_open(&jw_, path(name).c_str(), gids[i].c_str(), 10), 0);
        long long after = time(nullptr);
        jw_close(&jw_, 20);
        std::string text = read_file(path(name));
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m,
                                     std::regex("<\\?xml version=\"1.0\" encoding=\"UTF-8\" \\?>\n"
                                                "<tdjrnl version=\"2.0\">\n"
                                                "<meta>\n"
                                                "\t<ctime format=\"unix\" value=\"([0-9]+)\"/>\n"
                                                "\t<gid value=\"([^\"]*)\"/>\n"
                                                "</meta>\n"
                                                "<refstart refts=\"10\"/>\n"
                                                "<refstop refts=\"20\"/>\n"
                                                "</tdjrnl>\n")))
            << text;
        EXPECT_GE(std::stoll(m[1]), before);
        EXPECT_LE(std::stoll(m[1]), after);
        EXPECT_EQ(m[2], esc(gids[i]));
        expect_well_formed(name);
        EXPECT_EQ(xpath(name, "string(/tdjrnl/meta/gid/@value)"), gids[i]);
    }
    std::map<std::string, read_back> lib = library_read(dir_);
    ASSERT_EQ(lib.size(), gids.size());
    for (size_t i = 0; i < gids.size(); i++) {
        SCOPED_TRACE(gids[i]);
        const read_back& r = lib["j" + std::to_string(i) + ".tdjrnl"];
        EXPECT_EQ(r.type, MLIB_TYPE_JOURNAL);
        EXPECT_EQ(r.mid, gids[i]);
        EXPECT_EQ(r.gid, gids[i]);
        EXPECT_EQ(r.live_count, 0);
        EXPECT_TRUE(r.leader);
    }
}

// Whatever bytes a caller or maker hands in, the journal is well-formed:
// every text reads back as it went in where XML can carry it, with U+FFFD
// for each control character, U+FFFE, U+FFFF and each piece that is not
// UTF-8 (cut sequences, overlong forms, surrogates, code points past
// U+10FFFF, 0xF5 to 0xFF), and the media library reads each journal back as
// a group with that id, never empty.
TEST_F(journal_writer_test, hostile_texts_stay_well_formed) {
    const std::string R = "\xef\xbf\xbd";
    auto rs = [&](int n) {
        std::string out;
        for (int i = 0; i < n; i++)
            out += R;
        return out;
    };
    struct row {
        std::string text;
        std::string reading;
    };
    const std::vector<row> rows = {
        // C0 control characters; tab, line feed and carriage return survive
        {"\x01", R},
        {"\x08", R},
        {"\x0b", R},
        {"\x0c", R},
        {"\x1b[31m", R + "[31m"},
        {"\x1f", R},
        {"a\x01"
         "b\x02"
         "c",
         "a" + R + "b" + R + "c"},
        {"\t", "\t"},
        {"\n", "\n"},
        {"\r", "\r"},
        {"a\r\n\tb", "a\r\n\tb"},
        {"\x7f", "\x7f"},
        {"\xc2\x80\xc2\x9f", "\xc2\x80\xc2\x9f"},
        // stray and cut sequences
        {"\x80", R},
        {"\xbf\x80", rs(2)},
        {"\xc3", R},
        {"ab\xe2\x82", "ab" + R},
        {"\xf0\x9f\x98", R},
        {"\xe2\x82x", R + "x"},
        // overlong forms, bytes that never occur in UTF-8
        {"\xc0\xaf", rs(2)},
        {"\xc1\xbf", rs(2)},
        {"\xe0\x80\xaf", rs(3)},
        {"\xf0\x80\x80\xaf", rs(4)},
        {"\xff", R},
        {"\xfe\xff", rs(2)},
        {"\xf8\x88\x80\x80\x80", rs(5)},
        // UTF-16 surrogates, alone and paired
        {"\xed\xa0\x80", rs(3)},
        {"\xed\xbf\xbf", rs(3)},
        {"\xed\xa0\xbd\xed\xb8\x80", rs(6)},
        // U+FFFE, U+FFFF; past U+10FFFF
        {"\xef\xbf\xbe", R},
        {"\xef\xbf\xbf", R},
        {"\xf4\x90\x80\x80", rs(4)},
        {"\xf5\x80\x80\x80", rs(4)},
        {"\xf7\xbf\xbf\xbf", rs(4)},
        // characters XML carries: unchanged
        {"\xef\xb7\x90", "\xef\xb7\x90"},
        {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {R, R},
        {"\xef\xbb\xbf"
         "G",
         "\xef\xbb\xbf"
         "G"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"\xe2\x80\xa8", "\xe2\x80\xa8"},
        {"]]>&#0;&#x1;", "]]>&#0;&#x1;"},
        {"<![CDATA[x]]><!--", "<![CDATA[x]]><!--"},
        {"'\"&<>", "'\"&<>"},
        // mixed and long
        {"G\x01\xff\xed\xa0\x80\xef\xbf\xbf<&>", "G" + R + R + rs(3) + R + "<&>"},
        {std::string(300, '\x01'), rs(300)},
        {std::string(5000, '\xff'), rs(5000)},
    };
    std::string names;
    for (size_t i = 0; i < rows.size(); i++) {
        const row& r = rows[i];
        SCOPED_TRACE("row " + std::to_string(i));
        std::string name = "h" + std::to_string(i) + ".tdjrnl";
        names += " " + shell_quote(path(name));
        const char* t = r.text.c_str();
        jw_stub_node node(r.text);
        ASSERT_EQ(jw_open(&jw_, path(name).c_str(), t, 10), 0);
        jw_first(&jw_, &node, nullptr);
        jw_mstart_live(&jw_, 1, t, t, t, 1, true, true, false);
        jw_mstart_recorded(&jw_, 2, t, 2, 3, true, false);
        jw_mark(&jw_, 4, t, t, nullptr);
        jw_close(&jw_, 20);
        // Every text as read back, \"|\" between them (no row holds one).
        std::string got =
            xpath(name, "concat(/tdjrnl/meta/gid/@value, \"|\", //mark/title, \"|\", //mark/comment, "
                        "\"|\", //first//flt/@name, \"|\", //mstart[1]/@mid, \"|\", //mstart[2]/@mid, "
                        "\"|\", //mstart[1]/@srcname)");
        std::string want;
        for (int k = 0; k < 6; k++)
            want += r.reading + "|";
        if (!got.starts_with(want)) {
            ADD_FAILURE() << got;
            continue;
        }
        // The source name is cut to 255 bytes between whole characters.
        std::string src = got.substr(want.size());
        EXPECT_TRUE(r.reading.starts_with(src)) << src;
        EXPECT_FALSE(src.empty());
        EXPECT_LE(src.size(), 255u);
    }
    std::string out;
    EXPECT_EQ(run("xmllint --noout" + names, &out), 0) << out;
    std::map<std::string, read_back> lib = library_read(dir_);
    ASSERT_EQ(lib.size(), rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE("row " + std::to_string(i));
        const read_back& r = lib["h" + std::to_string(i) + ".tdjrnl"];
        EXPECT_EQ(r.type, MLIB_TYPE_JOURNAL);
        EXPECT_EQ(r.gid, rows[i].reading);
        EXPECT_NE(r.gid, "");
        EXPECT_EQ(r.live_count, 1);
    }
}

// The initial state, two switches over trees sharing one template (written
// in full once, by reference afterwards), a transition only with a
// destination, a bare node on one line, markup in maker names escaped; after
// a close the next journal writes the template in full again.
TEST_F(journal_writer_test, trees_and_templates) {
    auto tree = jw_stub_two_level_tree();
    tree->name = "mix<&>\"1\"";
    jw_stub_node bare("cut");
    jw_stub_node fade("fade");
    fade.props = {{"duration", "500"}};
    jw_audio_input a2{2, 0.5f, 0};
    jw_audio_input a1{1, NAN, -1, &a2};

    open("t.tdjrnl");
    jw_first(&jw_, tree.get(), &a1);
    jw_switch(&jw_, 11, tree.get(), &bare, nullptr);
    jw_switch(&jw_, 12, tree.get(), &fade, &a2);
    jw_switch(&jw_, 13, nullptr, &fade, nullptr); // no destination: no video at all
    jw_switch(&jw_, 14, &bare, nullptr, nullptr);
    EXPECT_EQ(close_body("t.tdjrnl"), "<first>\n"
                                      "\t<video>\n"
                                      "\t\t<flt name=\"mix&lt;&amp;&gt;&quot;1&quot;\">\n"
                                      "\t\t\t<inputs>\n"
                                      "\t\t\t\t<flt name=\"input\" channel=\"1\">\n"
                                      "\t\t\t\t\t<template id=\"tpl-A\">\n"
                                      "\t\t\t\t\t\t<shape kind=\"rect\"/>\n"
                                      "\t\t\t\t\t</template>\n"
                                      "\t\t\t\t\t<props>\n"
                                      "\t\t\t\t\t\t<key>opacity</key>\n"
                                      "\t\t\t\t\t\t<value>0.75</value>\n"
                                      "\t\t\t\t\t</props>\n"
                                      "\t\t\t\t</flt>\n"
                                      "\t\t\t</inputs>\n"
                                      "\t\t</flt>\n"
                                      "\t</video>\n"
                                      "\t<audio>\n"
                                      "\t\t<input channel=\"1\"/>\n"
                                      "\t\t<input channel=\"2\" gain=\"0.5\" mute=\"false\"/>\n"
                                      "\t</audio>\n"
                                      "</first>\n"
                                      "<switch refts=\"11\">\n"
                                      "\t<video>\n"
                                      "\t\t<dest>\n"
                                      "\t\t\t<flt name=\"mix&lt;&amp;&gt;&quot;1&quot;\">\n"
                                      "\t\t\t\t<inputs>\n"
                                      "\t\t\t\t\t<flt name=\"input\" channel=\"1\">\n"
                                      "\t\t\t\t\t\t<template ref=\"tpl-A\"/>\n"
                                      "\t\t\t\t\t\t<props>\n"
                                      "\t\t\t\t\t\t\t<key>opacity</key>\n"
                                      "\t\t\t\t\t\t\t<value>0.75</value>\n"
                                      "\t\t\t\t\t\t</props>\n"
                                      "\t\t\t\t\t</flt>\n"
                                      "\t\t\t\t</inputs>\n"
                                      "\t\t\t</flt>\n"
                                      "\t\t</dest>\n"
                                      "\t\t<tran>\n"
                                      "\t\t\t<flt name=\"cut\"/>\n"
                                      "\t\t</tran>\n"
                                      "\t</video>\n"
                                      "</switch>\n"
                                      "<switch refts=\"12\">\n"
                                      "\t<video>\n"
                                      "\t\t<dest>\n"
                                      "\t\t\t<flt name=\"mix&lt;&amp;&gt;&quot;1&quot;\">\n"
                                      "\t\t\t\t<inputs>\n"
                                      "\t\t\t\t\t<flt name=\"input\" channel=\"1\">\n"
                                      "\t\t\t\t\t\t<template ref=\"tpl-A\"/>\n"
                                      "\t\t\t\t\t\t<props>\n"
                                      "\t\t\t\t\t\t\t<key>opacity</key>\n"
                                      "\t\t\t\t\t\t\t<value>0.75</value>\n"
                                      "\t\t\t\t\t\t</props>\n"
                                      "\t\t\t\t\t</flt>\n"
                                      "\t\t\t\t</inputs>\n"
                                      "\t\t\t</flt>\n"
                                      "\t\t</dest>\n"
                                      "\t\t<tran>\n"
                                      "\t\t\t<flt name=\"fade\">\n"
                                      "\t\t\t\t<props>\n"
                                      "\t\t\t\t\t<key>duration</key>\n"
                                      "\t\t\t\t\t<value>500</value>\n"
                                      "\t\t\t\t</props>\n"
                                      "\t\t\t</flt>\n"
                                      "\t\t</tran>\n"
                                      "\t</video>\n"
                                      "\t<audio>\n"
                                      "\t\t<input channel=\"2\" gain=\"0.5\" mute=\"false\"/>\n"
                                      "\t</audio>\n"
                                      "</switch>\n"
                                      "<switch refts=\"13\">\n"
                                      "</switch>\n"
                                      "<switch refts=\"14\">\n"
                                      "\t<video>\n"
                                      "\t\t<dest>\n"
                                      "\t\t\t<flt name=\"cut\"/>\n"
                                      "\t\t</dest>\n"
                                      "\t</video>\n"
                                      "</switch>\n");
    expect_well_formed("t.tdjrnl");
    EXPECT_EQ(jw_._template_ids.count, 0);

    open("u.tdjrnl");
    jw_switch(&jw_, 11, tree.get(), nullptr, nullptr);
    std::string body = close_body("u.tdjrnl");
    EXPECT_NE(body.find("<template id=\"tpl-A\">"), std::string::npos) << body;
    EXPECT_EQ(body.find("<template ref="), std::string::npos) << body;
}

// A switch reaches the file before the journal is closed.
TEST_F(journal_writer_test, switch_is_flushed) {
    open("f.tdjrnl");
    jw_mark(&jw_, 11, "before", nullptr, nullptr);
    jw_switch(&jw_, 12, nullptr, nullptr, nullptr);
    std::string text = read_file(path("f.tdjrnl"));
    EXPECT_TRUE(text.ends_with("<mark refts=\"11\">\n\t<title>before</title>\n</mark>\n"
                               "<switch refts=\"12\">\n</switch>\n"))
        << text;
}

// Audio input lines: gain "%g" unless NaN, mute unless -1; no decimal comma
// under a locale that has one.
TEST_F(journal_writer_test, audio_inputs) {
    struct row {
        jw_audio_input in;
        const char* line;
    } rows[] = {
        {{3, NAN, -1}, "\t\t<input channel=\"3\"/>"},
        {{0, 0.5f, -1}, "\t\t<input channel=\"0\" gain=\"0.5\"/>"},
        {{-1, NAN, 0}, "\t\t<input channel=\"-1\" mute=\"false\"/>"},
        {{7, 1.25f, 7}, "\t\t<input channel=\"7\" gain=\"1.25\" mute=\"true\"/>"},
        {{8, -0.0001f, 1}, "\t\t<input channel=\"8\" gain=\"-0.0001\" mute=\"true\"/>"},
        {{9, INFINITY, 0}, "\t\t<input channel=\"9\" gain=\"inf\" mute=\"false\"/>"},
    };
    locale_t comma = newlocale(LC_ALL_MASK, "de_DE.UTF-8", nullptr);
    for (bool use_comma : {false, true}) {
        if (use_comma && !comma) {
            ADD_FAILURE() << "locale de_DE.UTF-8 is not installed (scripts/setup-deps)";
            continue;
        }
        locale_t prev = use_comma ? uselocale(comma) : nullptr;
        for (const row& r : rows) {
            SCOPED_TRACE(r.line);
            open("a.tdjrnl");
            jw_first(&jw_, nullptr, &r.in);
            EXPECT_EQ(close_body("a.tdjrnl"),
                      std::string("<first>\n\t<audio>\n") + r.line + "\n\t</audio>\n</first>\n");
        }
        if (use_comma) uselocale(prev);
    }
    if (comma) freelocale(comma);
}

// 200 levels: the indent stops growing at 128 tabs; the journal stays
// well-formed. Nested 400 elements deep, it is past libxml2's default limit
// of 256, where the media library stops reading: the group id comes first,
// so the journal still leads its group.
TEST_F(journal_writer_test, deep_tree_indent_is_capped) {
    std::vector<std::unique_ptr<jw_stub_node>> chain;
    auto root = std::make_unique<jw_stub_node>("n0");
    jw_stub_node* at = root.get();
    for (int i = 1; i < 200; i++)
        at = at->add(std::make_unique<jw_stub_node>("n" + std::to_string(i)));
    open("d.tdjrnl");
    jw_first(&jw_, root.get(), nullptr);
    std::string body = close_body("d.tdjrnl");
    size_t most = 0, capped_lines = 0;
    for (size_t b = 0; b < body.size();) {
        size_t e = body.find('\n', b);
        size_t tabs = body.find_first_not_of('\t', b) - b;
        most = std::max(most, tabs);
        if (tabs == 128) capped_lines++;
        b = e + 1;
    }
    EXPECT_EQ(most, 128u);
    // Depth d of node i is 2 + 2i: nodes from 63 on and their "inputs" lines.
    EXPECT_GT(capped_lines, 200u);
    EXPECT_NE(body.find(std::string(128, '\t') + "<flt name=\"n199\"/>\n"), std::string::npos);
    expect_well_formed("d.tdjrnl", true);
    std::map<std::string, read_back> lib = library_read(dir_);
    EXPECT_EQ(lib["d.tdjrnl"].gid, "G");
    EXPECT_TRUE(lib["d.tdjrnl"].leader);
}

// Source starts: the exact lines; host and source names cut to 255 bytes
// between whole entities and whole UTF-8 characters; every text read back
// unchanged; the media library counts the live starts only.
TEST_F(journal_writer_test, source_starts_and_marks) {
    std::string a254(254, 'a');
    open("s.tdjrnl");
    jw_mstart_live(&jw_, 2, "host&1", "Cam \"1\"", "M<1>", 1234567890123, true, false, true);
    jw_mstart_live(&jw_, 3, (a254 + "&").c_str(), (a254 + "\xc3\xa9").c_str(), "M2", -5, false, true, false);
    jw_mstart_live(&jw_, 4, std::string(300, 'b').c_str(), "", "M3", 0, false, false, false);
    jw_mstart_recorded(&jw_, 5, "R&1", 77, 15, true, true);
    jw_span span{-3, 9000000000};
    jw_mark(&jw_, 16, "Take <1> & \"best\"", "a < b", &span);
    jw_mark(&jw_, 17, nullptr, nullptr, nullptr);
    std::string host = esc(tdu_host_name() ? tdu_host_name() : "");
    EXPECT_EQ(close_body("s.tdjrnl"),
              "<mstart angle=\"2\" hostname=\"host&amp;1\" srcname=\"Cam &quot;1&quot;\" mid=\"M&lt;1&gt;\" "
              "mts=\"1234567890123\" live=\"yes\" audio=\"yes\" video=\"no\" audioref=\"yes\"/>\n"
              "<mstart angle=\"3\" hostname=\"" +
                  a254 + "\" srcname=\"" + a254 +
                  "\" mid=\"M2\" mts=\"-5\" live=\"yes\" audio=\"no\" video=\"yes\"/>\n"
                  "<mstart angle=\"4\" hostname=\"" +
                  std::string(255, 'b') +
                  "\" srcname=\"\" mid=\"M3\" mts=\"0\" live=\"yes\" audio=\"no\" video=\"no\"/>\n"
                  "<mstart channel=\"5\" hostname=\"" +
                  host +
                  "\" mid=\"R&amp;1\" its=\"77\" mts=\"77\" refts=\"15\" live=\"no\" audio=\"yes\" "
                  "video=\"yes\"/>\n"
                  "<mark refts=\"16\">\n"
                  "\t<title>Take &lt;1&gt; &amp; &quot;best&quot;</title>\n"
                  "\t<comment>a &lt; b</comment>\n"
                  "\t<span from=\"-3\" to=\"9000000000\"/>\n"
                  "</mark>\n"
                  "<mark refts=\"17\">\n"
                  "</mark>\n");
    expect_well_formed("s.tdjrnl");
    EXPECT_EQ(xpath("s.tdjrnl", "string(//mstart[1]/@hostname)"), "host&1");
    EXPECT_EQ(xpath("s.tdjrnl", "string(//mstart[1]/@srcname)"), "Cam \"1\"");
    EXPECT_EQ(xpath("s.tdjrnl", "string(//mstart[1]/@mid)"), "M<1>");
    EXPECT_EQ(xpath("s.tdjrnl", "string(//mark[1]/title)"), "Take <1> & \"best\"");
    EXPECT_EQ(xpath("s.tdjrnl", "string(//mark[1]/comment)"), "a < b");
    _mlib_media* m = mlib_media_load(path("s.tdjrnl").c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->live_count, 3);
    mlib_media_free(m);
}

// A time reference.
TEST_F(journal_writer_test, time_reference) {
    open("r.tdjrnl");
    jw_tref_begin(&jw_, 12);
    jw_m2ref(&jw_, 1, -100);
    jw_m2ref(&jw_, 2, 2147483647);
    jw_tref_end(&jw_);
    EXPECT_EQ(close_body("r.tdjrnl"), "<tref refts=\"12\">\n"
                                      "\t<m2ref angle=\"1\" format=\"i32\" value=\"-100\"/>\n"
                                      "\t<m2ref angle=\"2\" format=\"i32\" value=\"2147483647\"/>\n"
                                      "</tref>\n");
    expect_well_formed("r.tdjrnl");
}

// A writer that is not open writes nothing and keeps no template id, before
// its first journal, after a close and after a journal that could not be
// created (reported with the path); misuse stops the process.
TEST_F(journal_writer_test, closed_writer_writes_nothing) {
    auto tree = jw_stub_two_level_tree();
    jw_audio_input a{1, 0.5f, 1};
    jw_span span{1, 2};
    auto everything = [&](journal_writer* w) {
        jw_tref_begin(w, 1);
        jw_m2ref(w, 1, 1);
        jw_tref_end(w);
        jw_first(w, tree.get(), &a);
        jw_switch(w, 2, tree.get(), tree.get(), &a);
        jw_mstart_live(w, 1, "h", "s", "m", 3, true, true, true);
        jw_mstart_recorded(w, 1, "m", 4, 5, true, true);
        jw_mark(w, 6, "t", "c", &span);
        jw_close(w, 7);
    };
    journal_writer* w = jw_create();
    ASSERT_NE(w, nullptr);
    everything(w);
    EXPECT_EQ(w->_file, nullptr);
    EXPECT_EQ(w->_template_ids.count, 0);

    std::string missing = path("no/such/folder/x.tdjrnl");
    EXPECT_LT(jw_open(w, missing.c_str(), "G", 1), 0);
    EXPECT_NE(err_trace().find("cannot create file '" + missing + "'"), std::string::npos) << err_trace();
    EXPECT_EQ(w->_file, nullptr);
    everything(w);

    ASSERT_EQ(jw_open(w, path("c.tdjrnl").c_str(), "G", 10), 0);
    jw_close(w, 20);
    std::string closed = read_file(path("c.tdjrnl"));
    everything(w);
    EXPECT_EQ(read_file(path("c.tdjrnl")), closed);
    EXPECT_EQ(std::count(closed.begin(), closed.end(), '\n'), 9);
    EXPECT_EQ(w->_template_ids.count, 0);
    jw_destroy(w);

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            journal_writer* o = jw_create();
            jw_open(o, path("o.tdjrnl").c_str(), "G", 1);
            jw_open(o, path("o.tdjrnl").c_str(), "G", 1);
        },
        "!me->_file");
    EXPECT_DEATH(
        {
            journal_writer* o = jw_create();
            jw_open(o, path("o.tdjrnl").c_str(), "G", 1);
            jw_destroy(o);
        },
        "!me->_file");
}

// The test program: its one line of output, a journal xmllint reads, the
// template once in full and by reference in every switch, the media library
// reading it back as a group leader with the live count.
TEST_F(journal_writer_test, journal_sample_program) {
    std::string prog = std::string(MIREVO_BINARY_DIR) + "/tests/library/journal_sample";
    std::string out;
    std::string j = path("sample.tdjrnl");
    ASSERT_EQ(run(shell_quote(prog) + " " + shell_quote(j) +
                      " --gid 'G&<1>' --live 3 --recorded 2 --switches 2 --title 'Take <1> & \"best\"'",
                  &out),
              0)
        << out;
    EXPECT_EQ(out, j + "\n");
    expect_well_formed("sample.tdjrnl");
    std::string text = read_file(j);
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    };
    EXPECT_EQ(count("<template id=\"tpl-A\">"), 1u) << text;
    EXPECT_EQ(count("<template ref=\"tpl-A\"/>"), 2u) << text;
    EXPECT_EQ(count("<switch refts="), 2u);
    EXPECT_EQ(count("<tran>"), 2u);
    EXPECT_EQ(count("<m2ref "), 2u);
    EXPECT_EQ(count("live=\"no\""), 2u);
    EXPECT_NE(text.find("<refstart refts=\"10\"/>\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("<refstop refts=\"20\"/>\n</tdjrnl>\n")) << text;
    EXPECT_EQ(xpath("sample.tdjrnl", "string(//mark/title)"), "Take <1> & \"best\"");
    EXPECT_EQ(xpath("sample.tdjrnl", "string(//mstart[2]/@srcname)"), "Cam \"2\"");
    EXPECT_EQ(xpath("sample.tdjrnl", "string(//mstart[3]/@hostname)"), "host&1");
    EXPECT_EQ(xpath("sample.tdjrnl", "string(//first//flt[@channel=\"1\"]/@name)"), "input");
    std::map<std::string, read_back> lib = library_read(dir_);
    const read_back& r = lib["sample.tdjrnl"];
    EXPECT_EQ(r.mid, "G&<1>");
    EXPECT_EQ(r.gid, "G&<1>");
    EXPECT_EQ(r.live_count, 3);
    EXPECT_TRUE(r.leader);

    // Bytes XML cannot carry, as group id and title: still well-formed.
    std::string h = path("hostile.tdjrnl");
    ASSERT_EQ(run(shell_quote(prog) + " " + shell_quote(h) +
                      " --gid \"$(printf 'G\\001\\377')\" --live 1 --switches 1 " +
                      "--title \"$(printf '\\355\\240\\200\\357\\277\\277')\"",
                  &out),
              0)
        << out;
    expect_well_formed("hostile.tdjrnl");
    EXPECT_EQ(xpath("hostile.tdjrnl", "string(/tdjrnl/meta/gid/@value)"), "G\xef\xbf\xbd\xef\xbf\xbd");

    // Usage errors.
    for (const char* args : {"", " x.tdjrnl", " x.tdjrnl --gid", " x.tdjrnl --gid G --live -1",
                             " x.tdjrnl --gid G --switches two", " x.tdjrnl --gid G --colour red"}) {
        SCOPED_TRACE(args);
        EXPECT_NE(run("cd " + shell_quote(dir_) + " && " + shell_quote(prog) + args, &out), 0);
    }
}

} // namespace
