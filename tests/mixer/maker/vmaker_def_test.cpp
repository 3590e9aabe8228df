// Maker-definition trees: comparison, child index, find, build and switch,
// over makers of the test whose filters record the animations they are
// given.
#include "mixer/maker/vmaker_def.hpp"

#include "mixer/filter/vfilter.hpp"
#include "mixer/filter/vfilter_def.hpp"
#include "mixer/maker/vmaker_generic.hpp"
#include "mixer/maker/vmaker_input.hpp"
#include "mixer/maker/vmaker_registry.hpp"
#include "mixer/maker/vprop_bundle.hpp"
#include "mixer/maker/vprop_defs.hpp"
#include "mixer/context/voutput.hpp"
#include "../mixer_gl_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Calls from different filters land here in the order they were made, so an expected list checks
// the order across filters as well as the calls themselves. SetUp empties it, and a test that
// makes several switches clears it in between so that a list covers one step.
std::vector<std::string> g_log;

// A filter with four inputs that logs "TAG:op" for each animation call.
struct rec_filter : vfilter {
    std::string tag;
    // Storage for the inputs pointer, which create_filter points at this array; it has to live as
    // long as the filter, so it is a member.
    vfilter* slots[4] = {nullptr, nullptr, nullptr, nullptr};
};

// The cast is unchecked: f must be a rec_filter, which holds because the callbacks that lead here
// are installed in rec_maker::create_filter alone.
void _rec(vfilter* f, const std::string& what) {
    g_log.push_back(static_cast<rec_filter*>(f)->tag + ":" + what);
}

// A maker of rec_filters; kind, overlay flag and definitions set by the test.
struct rec_maker : vmaker {
    std::string tag;
    // Counts the filters built, so a test can tell a maker that was never asked from one whose
    // filter was built and then dropped.
    int32_t made = 0;

    // The bundle is ignored, so a node's values can influence how two trees compare but never what
    // the recorded filter looks like.
    c3_ref<vfilter> create_filter(voutput* o, vprop_bundle*) override {
        auto* f = new rec_filter();
        vfilter_init(f, o);
        f->tag = tag;
        f->inputs = f->slots;
        f->input_count_max = 4;
        f->move_in = [](vfilter* s) { _rec(s, "in"); };
        f->move_out = [](vfilter* s) { _rec(s, "out"); };
        f->set_autodetach = [](vfilter* s, bool on) { _rec(s, on ? "autodetach" : "stay"); };
        f->set_outside_channel = [](vfilter* s, int32_t c) { _rec(s, "outside=" + std::to_string(c)); };
        ++made;
        return c3_ref<vfilter>::adopt(f);
    }
};

// The tag serves as the maker's name too, and name takes the pointer itself, so pass a string that
// outlives the maker, such as a literal. The argument list names a known set of definitions and
// need not match the tag: "A" carries the definitions of "crossfade".
c3_ref<rec_maker> rec(const char* tag, const char* list, int32_t kind, bool overlay = false) {
    auto m = c3_ref<rec_maker>::adopt(new rec_maker());
    m->tag = tag;
    m->kind = kind;
    m->name = tag;
    m->is_overlay = overlay;
    _vmaker_init_prop_lst(m.get(), vprop_defs_by_name(list), 1);
    return m;
}

// A node of maker m with a bundle whose float value 0 is v (when given).
vmaker_def* node(vmaker* m, std::vector<vmaker_def*> children = {}, float v = -1.0f) {
    vmaker_def* n = vmaker_def_create(static_cast<int32_t>(children.size()));
    n->vmaker = m;
    // detach gives up the reference without releasing it, so the node ends up holding the bundle's
    // single reference; NodeHelpers checks that the count is 1.
    n->bundle = vprop_bundle_create(m).detach();
    if (v >= 0.0f) n->bundle->items[0].f32 = v;
    for (size_t i = 0; i < children.size(); ++i)
        n->children[i] = children[i];
    return n;
}

// Destroys the root at the end of the scope, also when an ASSERT leaves the test early. Copying is
// deleted because two trees over one root would destroy it twice.
struct tree {
    vmaker_def* n;
    explicit tree(vmaker_def* p) : n(p) {}
    ~tree() { vmaker_def_destroy(n); }
    tree(const tree&) = delete;
    tree& operator=(const tree&) = delete;
};

// Returns "-" for an empty input, so a wrong chain shows up as a failed comparison and not as a
// crash. Any other filter must come from a rec_maker.
std::string tag_of(vfilter* f) {
    return f != nullptr ? static_cast<rec_filter*>(f)->tag : "-";
}

class vmaker_def_test : public mixer_gl::fixture {
  protected:
    void SetUp() override {
        mixer_gl::fixture::SetUp();
        out = voutput_create(ctx.get());
        g_log.clear();
        // Sources with one float value (crossfade's duration list), a
        // multiview, a transition and overlays.
        a = rec("A", "crossfade", VMAKER_KIND_GENERATOR);
        b = rec("B", "cube", VMAKER_KIND_GENERATOR);
        mv = rec("MV", "flap", VMAKER_KIND_MULTIVIEW);
        tr = rec("T", "wipe", VMAKER_KIND_TRANSITION);
        l1 = rec("L1", "logo", VMAKER_KIND_OVERLAY, true);
        l2 = rec("L2", "logo", VMAKER_KIND_OVERLAY, true);
    }
    // Undoes SetUp in reverse: the filters leave the output, then the output goes, and the fixture
    // comes last because the output was created on its context.
    void TearDown() override {
        out->put_input(out.get(), 0, nullptr);
        out.reset();
        mixer_gl::fixture::TearDown();
    }
    vfilter* shown() const { return out->inputs[0]; }

    c3_ref<voutput> out;
    c3_ref<rec_maker> a, b, mv, tr, l1, l2;
};

// x and y are equal but built from separate nodes, z differs from them in the value of its second
// child, w has one child fewer, and other is a bare A.
TEST_F(vmaker_def_test, CompareAndChildIndex) {
    tree x(node(mv.get(), {node(a.get()), node(b.get())}));
    tree y(node(mv.get(), {node(a.get()), node(b.get())}));
    tree z(node(mv.get(), {node(a.get()), node(b.get(), {}, 3.0f)}));
    tree w(node(mv.get(), {node(a.get())}));
    tree other(node(a.get()));
    // The result is 2 for equal nodes and 0 for different ones; the last argument asks for the
    // children to be compared too. Two missing trees count as equal, one missing tree does not.
    EXPECT_EQ(vmaker_def_compare(nullptr, nullptr, true), 2);
    EXPECT_EQ(vmaker_def_compare(x.n, nullptr, false), 0);
    EXPECT_EQ(vmaker_def_compare(nullptr, x.n, false), 0);
    EXPECT_EQ(vmaker_def_compare(x.n, y.n, true), 2);
    EXPECT_EQ(vmaker_def_compare(x.n, z.n, false), 2) << "shallow: the children do not count";
    EXPECT_EQ(vmaker_def_compare(x.n, z.n, true), 0);
    EXPECT_EQ(vmaker_def_compare(x.n, w.n, true), 0) << "child counts differ";
    EXPECT_EQ(vmaker_def_compare(x.n, other.n, false), 0);
    // Children are matched by content, not by address: y's B is another node yet is found in x at
    // 1, while z's B carries 3.0 in its bundle and gives -1.
    EXPECT_EQ(vmaker_def_child_index(x.n, z.n->children[1]), -1);
    EXPECT_EQ(vmaker_def_child_index(x.n, y.n->children[1]), 1);
    EXPECT_EQ(vmaker_def_child_index(x.n, other.n), 0);
    EXPECT_EQ(vmaker_def_child_index(nullptr, other.n), -1);

    // Input makers compare by channel, then by bundle.
    c3_ref<vmaker> i1 = vmaker_input_create(), i2 = vmaker_input_create();
    // The nodes refer to the maker itself, so changing its channel after the trees are built
    // changes the outcome: 0 against 3 differs, and 0 against 0 is equal again.
    static_cast<vmaker_input*>(i2.get())->index = 3;
    tree n1(node(i1.get())), n2(node(i2.get()));
    EXPECT_EQ(vmaker_def_compare(n1.n, n2.n, false), 0);
    static_cast<vmaker_input*>(i2.get())->index = 0;
    EXPECT_EQ(vmaker_def_compare(n1.n, n2.n, false), 2);
    EXPECT_EQ(vmaker_def_compare(n1.n, other.n, false), 0) << "maker classes differ";

    EXPECT_EQ(vmaker_def_first_multiview(other.n), nullptr);
    tree nested(node(l1.get(), {node(mv.get(), {node(a.get()), node(b.get())})}));
    EXPECT_EQ(vmaker_def_first_multiview(nested.n), nested.n->children[0]);
}

TEST_F(vmaker_def_test, BuildAndFind) {
    tree t(node(l1.get(), {node(mv.get(), {node(a.get()), node(b.get())})}));
    // Starts at a value the build should not produce, so the 0.0 checked below proves that the
    // build wrote it.
    float d = -1.0f;
    c3_ref<vfilter> f = vmaker_def_build(out.get(), nullptr, t.n, nullptr, false, &d);
    EXPECT_EQ(d, 0.0f);
    ASSERT_EQ(tag_of(f.get()), "L1");
    EXPECT_EQ(tag_of(f->inputs[0]), "MV");
    EXPECT_EQ(tag_of(f->inputs[0]->inputs[0]), "A");
    EXPECT_EQ(tag_of(f->inputs[0]->inputs[1]), "B");
    // The message after << is evaluated only when the check fails, so g_log[0] is never read from
    // an empty log.
    EXPECT_TRUE(g_log.empty()) << g_log[0];

    // The lookup goes through input 0 of the output, and a build only returns the filter, so it
    // has to be put there first.
    out->put_input(out.get(), 0, f.get());
    EXPECT_EQ(vmaker_def_find_filter(out.get(), 0, t.n, l1.get()), f.get());
    EXPECT_EQ(tag_of(vmaker_def_find_filter(out.get(), 0, t.n, b.get())), "B");
    EXPECT_EQ(vmaker_def_find_filter(out.get(), 0, t.n, tr.get()), nullptr);
}

// t1 and t2 share makers but not nodes, so this passes only if trees are compared by content.
TEST_F(vmaker_def_test, SwitchToTheSameTreeAnimatesNothing) {
    tree t1(node(l1.get(), {node(mv.get(), {node(a.get()), node(b.get())})}));
    tree t2(node(l1.get(), {node(mv.get(), {node(a.get()), node(b.get())})}));
    tree tt(node(tr.get()));
    EXPECT_EQ(vmaker_def_switch(out.get(), 0, nullptr, t1.n, nullptr, false), 0.0f);
    vfilter* before = shown();
    EXPECT_TRUE(g_log.empty());
    // Every filter is built again; none is animated, even with a transition.
    EXPECT_EQ(vmaker_def_switch(out.get(), 0, t1.n, t2.n, tt.n, false), 0.0f);
    EXPECT_TRUE(g_log.empty()) << g_log[0];
    EXPECT_NE(shown(), before);
    EXPECT_EQ(tag_of(shown()), "L1");
    EXPECT_EQ(tag_of(shown()->inputs[0]->inputs[1]), "B");
    // The transition maker was not even asked for a filter, although its node was passed.
    EXPECT_EQ(tr->made, 0);
}

TEST_F(vmaker_def_test, TransitionWrapsTheBases) {
    tree t1(node(a.get()));
    tree t2(node(b.get()));
    tree tt(node(tr.get()));
    vmaker_def_switch(out.get(), 0, nullptr, t1.n, nullptr, false);
    EXPECT_EQ(vmaker_def_switch(out.get(), 0, t1.n, t2.n, tt.n, false), 1.0f);
    ASSERT_EQ(tag_of(shown()), "T");
    EXPECT_EQ(tag_of(shown()->inputs[0]), "A");
    EXPECT_EQ(tag_of(shown()->inputs[1]), "B");
    // The old base goes to input 0 and the new one to input 1. Just the transition is animated; A
    // and B log nothing, and the autodetach call belongs to the wrapper, which is temporary.
    EXPECT_EQ(g_log, (std::vector<std::string>{"T:in", "T:autodetach"}));

    // Without a transition node the new base replaces the old at once.
    g_log.clear();
    // The old tree is taken from the argument, not read back from the output, which still shows
    // the transition at this point.
    EXPECT_EQ(vmaker_def_switch(out.get(), 0, t2.n, t1.n, nullptr, false), 0.0f);
    EXPECT_EQ(tag_of(shown()), "A");
    EXPECT_TRUE(g_log.empty());
    // Forced: even an equal tree goes through the transition.
    EXPECT_EQ(vmaker_def_switch(out.get(), 0, t1.n, t1.n, tt.n, true), 1.0f);
    EXPECT_EQ(tag_of(shown()), "T");
}

TEST_F(vmaker_def_test, ZoomInAndOut) {
    tree multi(node(mv.get(), {node(a.get()), node(b.get())}));
    tree just_b(node(b.get()));
    vmaker_def_switch(out.get(), 0, nullptr, multi.n, nullptr, false);
    // Into input 1: the old multiview is built again and leaves towards it.
    EXPECT_EQ(vmaker_def_switch(out.get(), 0, multi.n, just_b.n, nullptr, false), 1.0f);
    // The channel is set before the multiview is sent out. It is 1 because just_b equals child 1
    // of the old tree.
    EXPECT_EQ(g_log, (std::vector<std::string>{"MV:outside=1", "MV:out", "MV:autodetach"}));
    ASSERT_EQ(tag_of(shown()), "MV");
    EXPECT_EQ(tag_of(shown()->inputs[0]), "A");
    EXPECT_EQ(tag_of(shown()->inputs[1]), "B");
    // Out of it again: the new multiview comes in from input 1.
    g_log.clear();
    EXPECT_EQ(vmaker_def_switch(out.get(), 0, just_b.n, multi.n, nullptr, false), 1.0f);
    // On the way in the order is reversed, the channel following the move. No autodetach is
    // logged, since this multiview is there to stay.
    EXPECT_EQ(g_log, (std::vector<std::string>{"MV:in", "MV:outside=1"}));
    EXPECT_EQ(tag_of(shown()->inputs[1]), "B");
}

TEST_F(vmaker_def_test, OverlaysMatchedSentInAndOut) {
    tree base(node(a.get()));
    tree with_l1(node(l1.get(), {node(a.get())}, 0.5f));
    tree with_l2(node(l2.get(), {node(a.get())}, 0.7f));
    // L2 has the same maker and the value 0.7 here and in with_l2, which is what makes it count as
    // matched in the switches below.
    tree both(node(l1.get(), {node(l2.get(), {node(a.get())}, 0.7f)}, 0.5f));

    // A first tree sends nothing in.
    vmaker_def_switch(out.get(), 0, nullptr, with_l1.n, nullptr, false);
    EXPECT_TRUE(g_log.empty());
    // A new overlay comes in over the kept base.
    vmaker_def_switch(out.get(), 0, base.n, with_l1.n, nullptr, false);
    EXPECT_EQ(g_log, (std::vector<std::string>{"L1:in"}));
    // The old one leaves, the new one comes in: chain L2, L1 (leaving), A.
    g_log.clear();
    vmaker_def_switch(out.get(), 0, with_l1.n, with_l2.n, nullptr, false);
    // The newcomer sits on top and is started first. Autodetach goes to the leaving overlay alone.
    EXPECT_EQ(g_log, (std::vector<std::string>{"L2:in", "L1:out", "L1:autodetach"}));
    EXPECT_EQ(tag_of(shown()), "L2");
    EXPECT_EQ(tag_of(shown()->inputs[0]), "L1");
    EXPECT_EQ(tag_of(shown()->inputs[0]->inputs[0]), "A");
    // L1 above a matched L2: L1 leaves, L2 stays still.
    g_log.clear();
    vmaker_def_switch(out.get(), 0, both.n, with_l2.n, nullptr, false);
    EXPECT_EQ(g_log, (std::vector<std::string>{"L1:out", "L1:autodetach"}));
    EXPECT_EQ(tag_of(shown()), "L1");
    EXPECT_EQ(tag_of(shown()->inputs[0]), "L2");
    // Back to the bare base: both overlays leave.
    g_log.clear();
    vmaker_def_switch(out.get(), 0, both.n, base.n, nullptr, false);
    // Leaving overlays are handled from the top of the chain downwards, each getting its two calls
    // together.
    EXPECT_EQ(g_log, (std::vector<std::string>{"L1:out", "L1:autodetach", "L2:out", "L2:autodetach"}));
}

TEST_F(vmaker_def_test, NodeHelpers) {
    tree t(node(mv.get(), {node(a.get()), node(l1.get(), {node(b.get())})}));
    vprop_bundle* before = t.n->bundle;
    vmaker_def_process_props(t.n);
    EXPECT_EQ(t.n->bundle, before) << "no change: the same bundle";
    EXPECT_EQ(t.n->bundle->ref_count.load(), 1);
    vmaker_res_load* l = vmaker_def_collect_resource_loads(t.n);
    int n = 0;
    for (vmaker_res_load* i = l; i != nullptr; i = i->next)
        ++n;
    EXPECT_EQ(n, 1) << "the logo's image definition";
    vmaker_res_load_free(l);
    vmaker_def_destroy(nullptr);
}

// A filter with crossfade's definitions whose lock and unlock are logged.
struct prop_filter : vfilter {
    // props points into this same object, so a prop_filter must stay where it was created and not
    // be copied.
    vfilter_prop prop;
    vfilter_prop* props[1] = {&prop};
};

TEST_F(vmaker_def_test, GenericUpdateLocks) {
    c3_ref<vmaker> m = vmaker_create_by_name("crossfade");
    auto f = c3_ref<prop_filter>::adopt(new prop_filter());
    vfilter_init(f.get(), out.get());
    f->prop.def = m->prop_defs[0];
    f->prop.value.f32 = 1.0f;
    // One property makes bit 0 the only bit with something behind it; bit 1 in the table below
    // still takes the lock but copies nothing.
    f->_prop_cnt = 1;
    f->_prop_lst = f->props;
    f->_prop_def_lst = vfilter_def_lookup("crossfade")->prop_defs;
    f->lock = [](vfilter*) { g_log.push_back("lock"); };
    f->unlock = [](vfilter*) { g_log.push_back("unlock"); };
    c3_ref<vprop_bundle> b = vprop_bundle_create(m.get());
    b->items[0].f32 = 2.5f;
    // The rows share one filter and run in order. The row that copies 2.5 comes last because the
    // value stays in the filter; placed earlier, it would break the rows expecting 1.0.
    struct row {
        uint32_t mask;
        std::vector<std::string> log;
        float value;
    } rows[] = {
        {0, {}, 1.0f},                       // nothing to do: no lock
        {1u << 1, {"lock", "unlock"}, 1.0f}, // beyond the kind's properties
        {1u << 0, {"lock", "unlock"}, 2.5f},
    };
    for (const row& r : rows) {
        g_log.clear();
        m->update_filter(f.get(), b.get(), r.mask);
        EXPECT_EQ(g_log, r.log) << r.mask;
        EXPECT_EQ(f->prop.value.f32, r.value) << r.mask;
    }
    // A missing filter is accepted even with a property bit set.
    m->update_filter(nullptr, b.get(), 1);
    // "cut" has no filter: nothing is created for any output.
    c3_ref<vmaker> cut = vmaker_create_by_name("cut");
    c3_ref<vprop_bundle> cb = vprop_bundle_create(cut.get());
    EXPECT_FALSE(cut->create_filter(out.get(), cb.get()));
}

} // namespace
