// mix_props from outside: the output format for a file read, usage errors,
// and the written element checked by xmllint.
#include "mixer_program.hpp"
#include "support/media_test_tools.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

using mixer_program::run_result;

// Runs the mix_props program with given arguments and compares its exit status, standard output
// and standard error with what its users rely on. Input goes through file(), which writes XML into
// the test's own temporary directory and returns the path to pass after --in; run() then starts
// the program and collects the result. Some tests feed the program's output back to it, so reading
// and writing are checked against each other. The later tests go through the definition lists by
// name, and a new list has to be added to their loops by hand.
class mix_props : public temp_dir_test {
  protected:
    // Takes the arguments by value, because the program's path is inserted in front of them and
    // the caller's list must stay as it was.
    run_result run(std::vector<std::string> args) {
        args.insert(args.begin(), MIX_PROPS_PATH);
        return mixer_program::run(args, dir_ + "/stderr.txt");
    }
    std::string file(const std::string& name, const std::string& body) {
        const std::string path = dir_ + "/" + name;
        write_file(path, body);
        return path;
    }
};

} // namespace

TEST_F(mix_props, ReadsTheFirstPropsElement) {
    // Two props elements, so that reading too much shows. The first has center as a key and a blob
    // with id 5 set to 0, then a record of id 255 and size 0 that must cause no warning. The
    // second would set id 0 to 1.0.
    const std::string in =
        file("j.xml", "<journal><flt name=\"slot\"><props>\n"
                      "  <key>center</key><true/>\n"
                      "  <pblob>050000000400000000000000ff00000000000000</pblob>\n"
                      "</props></flt><props><pblob>00000000040000000000803f</pblob></props>"
                      "</journal>");
    run_result r = run({"--list", "slot", "--in", in});
    EXPECT_EQ(r.status, 0) << r.err;
    // The mask counts places in the list, not record ids: border_thickness (place 2, id 5) gives 4
    // and center (place 3, id 14) gives 8, together 0xc. Had the second element been read too,
    // duration at place 0 would make it 0xd. Center was read from a key but is written as a blob
    // record, since its definition stores it that way.
    EXPECT_EQ(r.out, "<props>\n"
                     "\t<pblob>0500000004000000000000000e0000000400000001000000</pblob>\n"
                     "</props>\n"
                     "mask 0x0000000c\n"
                     "nondefault 1\n"
                     "editor 8 0 $$duration 0 00000000 00000000 00000000\n"
                     "editor 6 0 $$border_color 1 00000000 00000000 00000000\n"
                     "editor 2 0 $$border_thickness 2 00000000 3e4ccccd 00000000\n"
                     "editor 1 0 $$center 3 00000000 00000000 00000000\n"
                     // The ids of the blob records, which the editor's indexes are not.
                     "prop 0 0 duration float32 blob\n"
                     "prop 1 4 border_color int32 blob\n"
                     "prop 2 5 border_thickness float32 blob\n"
                     "prop 3 14 center bool blob\n");
    EXPECT_EQ(r.err, "");
}

// The files are written while the table is being built, so cut.xml and ent.xml are still there for
// the separate runs after the loop. Nothing creates missing.xml.
TEST_F(mix_props, UsageAndFileErrors) {
    struct row {
        std::vector<std::string> args;
        int status;
        const char* err;
    } rows[] = {
        {{}, 2, "--list is required"},
        {{"--list"}, 2, "missing value of --list"},
        {{"--list", "nope"}, 2, "unknown list nope"},
        {{"--list", "shape-composition"}, 2, "unknown list"},
        {{"--list", "wipe", "--out", "x"}, 2, "unknown option --out"},
        {{"--list", "wipe", "--in", dir_ + "/missing.xml"}, 1, "cannot open"},
        {{"--list", "wipe", "--in", file("none.xml", "<a><b/></a>")}, 1, "no props element"},
        {{"--list", "wipe", "--in", file("bad.xml", "<a><b></a>")}, 1, "not well-formed"},
        {{"--list", "wipe", "--in",
          file("cut.xml", "<props><pblob>000000000400000000002040</pblob><key>x</key></props")},
         1,
         "broken"},
        {{"--list", "wipe", "--in",
          file("ent.xml", "<!DOCTYPE p [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
                          "<props><key>duration</key><real>&e;</real></props>")},
         0,
         ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.args));
        run_result res = run(r.args);
        EXPECT_EQ(res.status, r.status) << res.err;
        EXPECT_NE(res.err.find(r.err), std::string::npos) << res.err;
        // Usage errors return before a bundle exists, so nothing may reach standard output. With
        // status 0 or 1 the bundle is printed, even if the file could not be opened.
        if (r.status == 2) {
            EXPECT_EQ(res.out, "");
        } else {
            EXPECT_EQ(res.out.rfind("<props>\n", 0), 0u) << "the bundle is printed all the same";
        }
    }
    // What a broken element set before the break is printed.
    run_result cut = run({"--list", "wipe", "--in", dir_ + "/cut.xml"});
    // The record ahead of the break, id 0 with the little-endian float 2.5 (0x40200000), must come
    // back unchanged and set bit 0 of the mask.
    EXPECT_NE(cut.out.find("<pblob>000000000400000000002040</pblob>"), std::string::npos) << cut.out;
    EXPECT_NE(cut.out.find("mask 0x00000001"), std::string::npos);
    // An external entity is neither loaded nor substituted.
    run_result ent = run({"--list", "wipe", "--in", dir_ + "/ent.xml"});
    // A Unix password file normally has an entry for root, so that word in the output would mean
    // the entity's text had been read in.
    EXPECT_EQ(ent.out.find("root"), std::string::npos) << ent.out;
}

TEST_F(mix_props, WarningsGoToStandardError) {
    run_result r = run(
        {"--list", "gen", "--in", file("g.xml", "<props><pblob>1f0000000400000001000000</pblob></props>")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "WARNING: ignored property id=31\n");
    // The warning does not end the read or change the status. Mask bit 6 is set while nondefault
    // stays 0, so a set bit alone does not mean that a value differs from its default.
    EXPECT_NE(r.out.find("mask 0x00000040\nnondefault 0\n"), std::string::npos) << r.out;
}

TEST_F(mix_props, OutputIsWellFormedXml) {
    // A missing tool fails the test instead of skipping it, so the check cannot drop out
    // unnoticed.
    if (!media_test::have_tool("xmllint")) {
        ADD_FAILURE() << "xmllint is not installed (scripts/setup-deps installs libxml2-utils)";
        return;
    }
    // One input serves every list, though no list needs to know all the keys: slot, for instance,
    // has no separator_color, image or x, and must still exit with 0. The image name holds an
    // ampersand, a less-than sign and a quote, which the writer has to escape again for xmllint to
    // accept the result.
    const std::string in =
        file("v.xml", "<props><key>duration</key><real>0.125</real>"
                      "<key>separator_color</key><integer>-1</integer>"
                      "<key>center</key><true/><key>image</key><image src=\"a&amp;b&lt;&quot;.png\"/>"
                      "<key>x</key><real>-1e-05</real>"
                      "<pblob>000000000400000000002040</pblob></props>");
    for (const char* list : {"input", "gen", "image", "logo", "crossfade", "cube", "wipe", "twist", "cockpit",
                             "split-view", "flap", "slot", "pinp"}) {
        run_result r = run({"--list", list, "--in", in});
        EXPECT_EQ(r.status, 0) << list << r.err;
        // Keeps only the element. The mask, editor and prop lines that follow it are not XML and
        // would make xmllint fail.
        const std::string props = r.out.substr(0, r.out.find("mask "));
        const std::string out = file(std::string(list) + ".out.xml", props);
        const run_result lint = mixer_program::run({"xmllint", "--noout", out}, dir_ + "/lint.txt");
        EXPECT_EQ(lint.status, 0) << list << "\n" << lint.err << props;
        // Read back, the element gives the same bundle.
        run_result again = run({"--list", list, "--in", out});
        // Compares the element's text only; the mask of the second run is not looked at.
        EXPECT_EQ(again.out.substr(0, again.out.find("mask ")), props) << list;
    }
}

// Each "prop" line's id is the one a <pblob> record of that property
// carries: a record written with it sets exactly that property.
TEST_F(mix_props, PropLinesGiveTheIdsOfTheBlobRecords) {
    int checked = 0;
    for (const char* list : {"input", "gen", "image", "logo", "crossfade", "cube", "wipe", "twist", "cockpit",
                             "split-view", "flap", "slot", "pinp"}) {
        run_result r = run({"--list", list});
        ASSERT_EQ(r.status, 0) << list << r.err;
        std::istringstream lines(r.out);
        int props = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("prop ", 0) != 0) continue;
            std::istringstream f(line.substr(5));
            int index = -1, id = -2;
            std::string name, type, stored;
            ASSERT_TRUE(f >> index >> id >> name >> type >> stored) << list << ": " << line;
            // Places must run from 0 without gaps, because the mask expected below is computed
            // from them.
            EXPECT_EQ(index, props++) << list << ": " << line;
            if (stored == "blob") {
                EXPECT_GE(id, 0) << list << ": " << line;
            } else if (stored == "xml") {
                EXPECT_EQ(id, -1) << list << ": " << line;
            }
            // Only properties with a blob record have an id to try, and a float list is not a
            // single 4-byte value.
            if (stored != "blob" || type == "float32-list") continue;
            // A value of 1 in the property's 4 bytes: an int, a bool or 1.4e-45.
            char hex[25];
            // The id fills just the first byte of its word: 14 gives 0e, then 22 fixed digits,
            // which with the ending null fill the 25 characters. An id above 255 would need a
            // third digit and no longer fit.
            snprintf(hex, sizeof hex, "%02x0000000400000001000000", id);
            const std::string in = file(std::string(list) + "-" + name + ".xml",
                                        std::string("<props><pblob>") + hex + "</pblob></props>");
            run_result set = run({"--list", list, "--in", in});
            char mask[32];
            // Place 3 gives 0x00000008. The whole line is compared, so an extra bit set by the
            // record fails too. The shift needs a place below 32.
            snprintf(mask, sizeof mask, "mask 0x%08x\n", 1u << index);
            EXPECT_NE(set.out.find(mask), std::string::npos) << list << " " << name << " id " << id << "\n"
                                                             << set.out;
            EXPECT_EQ(set.err, "") << list << " " << name;
            checked++;
        }
        EXPECT_GT(props, 0) << list;
    }
    // Guards against a pass in which the filters above skipped nearly every property and no record
    // was tried.
    EXPECT_GT(checked, 20);
}
