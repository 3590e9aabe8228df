// shape_eval from outside: a template with animations and bindings, its
// output lines, and the errors of a bad call.
#include "mixer_program.hpp"
#include "support/media_test_tools.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using mixer_program::run_result;

// Runs the program at SHAPE_EVAL_PATH and checks its output and exit status for good and bad
// calls. Each test writes its input with file() and hands the returned path to run(), followed by
// the options. Both tests use the template below: its bindings read declared properties, which a
// call sets with --prop, and its one animation covers only the in phase, so --at can show the same
// attribute both moving and at rest.
const char* const k_template = R"(<template id="lower-third">
  <shapes>
    <rect id="bar" x="10vw" width="50vw" color="#112233ff"/>
    <text id="name">Name</text>
  </shapes>
  <animations>
    <animation shape="bar" attr="x" phase="in" from="0vw"/>
  </animations>
  <propdefs>
    <propdef name="barColor" type="int32"/>
    <propdef name="barAlpha" type="float32"/>
    <propdef name="offset" type="float32"/>
    <propdef name="shown" type="bool"/>
    <propdef name="caption" type="string"/>
  </propdefs>
  <bindings>
    <binding shape="bar" attr="color"><getprop name="barColor"/><getprop name="barAlpha"/><setalpha/>
      <tocolor alpha="1"/></binding>
    <binding shape="bar" attr="y"><getprop name="offset"/><todim unit="vh"/></binding>
    <binding shape="bar" attr="alpha"><getprop name="shown"/><toenum><float32>0</float32><float32>1</float32>
      </toenum></binding>
    <binding shape="name" attr="content"><getprop name="caption"/></binding>
  </bindings>
</template>)";

class shape_eval : public temp_dir_test {
  protected:
    // Takes args by value so that the program path can go in front without changing the caller's
    // list; an empty list still makes a valid call.
    run_result run(std::vector<std::string> args) {
        args.insert(args.begin(), SHAPE_EVAL_PATH);
        return mixer_program::run(args, dir_ + "/stderr.txt");
    }
    std::string file(const std::string& name, const std::string& body) {
        const std::string path = dir_ + "/" + name;
        write_file(path, body);
        return path;
    }
};

TEST_F(shape_eval, PrintsDimensionsAttributesColoursAndAnimatedValues) {
    const std::string t = file("t.xml", k_template);
    // barAlpha replaces the ff of barColor: 0.5 * 255 = 127.5, printed as 80 hex (128), hence
    // 0x33669980 below. At in:0.5 entry 1 is halfway from 0 to 10, so 5; the out phase has no
    // animation and leaves it at 10.
    const run_result r =
        run({t, "--prop", "barColor=0x336699ff", "--prop", "barAlpha=0.5", "--prop", "offset=0.25", "--prop",
             "shown=true", "--prop", "caption=Hi", "--at", "in:0.5", "--at", "out:0.5"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Entries: 0 unset, 1 x 10vw, 2 width 50vw, 3 and 4 the in-animation's
    // start 0vw and end 10vw, 5 y from the binding, 6 alpha (1 from the
    // table, as an integer).
    EXPECT_EQ(r.out, "dim 0 0 0\n"
                     "dim 1 1 10\n"
                     "dim 2 1 50\n"
                     "dim 3 1 0\n"
                     "dim 4 1 10\n"
                     "dim 5 2 0.25\n"
                     "dim 6 0 1\n"
                     "attr bar x 1\n"
                     "attr bar y 5\n"
                     "attr bar width 2\n"
                     "attr bar alpha 6\n"
                     "color bar 0x33669980\n"
                     "val in 0.5 0 0\n"
                     "val in 0.5 1 5\n"
                     "val in 0.5 2 50\n"
                     "val in 0.5 3 0\n"
                     "val in 0.5 4 10\n"
                     "val in 0.5 5 0.25\n"
                     "val in 0.5 6 1\n"
                     "val out 0.5 0 0\n"
                     "val out 0.5 1 10\n"
                     "val out 0.5 2 50\n"
                     "val out 0.5 3 0\n"
                     "val out 0.5 4 10\n"
                     "val out 0.5 5 0.25\n"
                     "val out 0.5 6 1\n");
}

TEST_F(shape_eval, BadCallsPrintOneErrorLineAndExit1) {
    const std::string t = file("t.xml", k_template);
    // Both elements stay open, so this file can be read but is not well-formed, unlike the missing
    // file, which has its own code.
    const std::string bad = file("bad.xml", "<template id=\"x\"><shapes>");
    // Faults in the arguments themselves share -1030: no template, an undeclared property, a value
    // that does not fit its type, a wrong phase or an empty time.
    struct {
        std::vector<std::string> args;
        std::string prefix;
    } const cases[] = {
        {{}, "error -1030 "},
        {{t, "--prop", "nothing=1"}, "error -1030 "},
        {{t, "--prop", "offset=abc"}, "error -1030 "},
        {{t, "--prop", "shown=maybe"}, "error -1030 "},
        {{t, "--at", "middle:0.5"}, "error -1030 "},
        {{t, "--at", "in:"}, "error -1030 "},
        {{dir_ + "/missing.xml"}, "error -1028 "},
        {{bad}, "error -1033 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const run_result r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out.rfind(c.prefix, 0), 0u) << r.out;
        // The first newline must also be the last character, so there is exactly one line. Empty
        // output would pass here, since npos equals size() - 1 at size 0, but the prefix check
        // above rejects it.
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    }
}

} // namespace
