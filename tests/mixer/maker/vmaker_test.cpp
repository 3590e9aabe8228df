// The maker record: kind names, base equality, the list of definitions,
// lookup by name, makers by name and the loading of resources.
#include "mixer/maker/vmaker.hpp"
#include "mixer/maker/vmaker_registry.hpp"

#include "foundation/dispatch.hpp"
#include "mixer/context/vcontext_res.hpp"
#include "mixer/context/vcontext_shader.hpp"
#include "mixer/filter/vfilter_overlay.hpp"
#include "mixer/filter/vgen.hpp"
#include "mixer/filter/vinput.hpp"
#include "mixer/maker/vmaker_generic.hpp"
#include "mixer/maker/vmaker_image.hpp"
#include "mixer/maker/vmaker_input.hpp"
#include "mixer/maker/vmaker_logo.hpp"
#include "mixer/shape/vmaker_shape_compo.hpp"
#include "mixer/context/voutput.hpp"
#include "../mixer_gl_fixture.hpp"
#include "support/tdu_log_capture.hpp"
#include "vprop_test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace vprop_test;

TEST(vmaker, KindNames) {
    struct row {
        int32_t kind;
        const char* name;
    } rows[] = {{0, "none"},      {2, "transition"}, {3, "multiview"}, {4, "input"},
                {5, "generator"}, {6, "overlay"},    {7, "none"},      {-1, "none"}};
    for (const row& r : rows) {
        EXPECT_STREQ(vmaker_kind_name(r.kind), r.name) << r.kind;
        // Unknown kinds such as 7 and -1 also read as "none", so the way back is checked for real
        // names only: "none" gives 0, not the number it came from.
        if (strcmp(r.name, "none") != 0) {
            EXPECT_EQ(vmaker_kind_from_name(r.name), r.kind);
        }
    }
    EXPECT_EQ(vmaker_kind_from_name("Overlay"), 0) << "case-sensitive";
    EXPECT_EQ(vmaker_kind_from_name("none"), 0);
    EXPECT_EQ(vmaker_kind_from_name(nullptr), 0);
}

TEST(vmaker, Equality) {
    auto make = [](int32_t kind, const char* name, const char* tpl) {
        c3_ref<vmaker> m = vmaker_create();
        m->kind = kind;
        m->name = name;
        // Each maker gets its own heap copy of the template id, so the equality of two "t1" makers
        // below shows that the text is compared and not the pointer.
        if (tpl != nullptr) m->template_id = strdup(tpl);
        return m;
    };
    auto a = make(2, "wipe", nullptr);
    EXPECT_TRUE(vmaker_equals(a.get(), make(2, "wipe", nullptr).get()));
    EXPECT_FALSE(vmaker_equals(a.get(), nullptr));
    EXPECT_FALSE(vmaker_equals(a.get(), make(3, "wipe", nullptr).get()));
    EXPECT_FALSE(vmaker_equals(a.get(), make(2, "cube", nullptr).get()));
    EXPECT_FALSE(vmaker_equals(a.get(), make(2, "wipe", "t1").get()));
    auto t = make(6, "logo", "t1");
    EXPECT_TRUE(vmaker_equals(t.get(), make(6, "logo", "t1").get()));
    EXPECT_FALSE(vmaker_equals(t.get(), make(6, "logo", "t2").get()));
    // The answer does not come from template_id, which is set on this maker.
    EXPECT_FALSE(t->has_template()) << "the base has no template";
}

// Starts with a bare maker and an empty list, then joins three lists on the same maker to check
// positions and lookup.
TEST(vmaker, PropertyLists) {
    c3_ref<vmaker> m = vmaker_create();
    EXPECT_EQ(m->kind, 0);
    EXPECT_EQ(m->prop_count, 0);
    const vprop_def_lst empty{nullptr, 0};
    _vmaker_init_prop_lst(m.get(), &empty, 1);
    EXPECT_EQ(m->prop_count, 0);
    EXPECT_EQ(m->prop_defs, nullptr);
    // A maker without properties still gets an editor definition, one with no entries, so callers
    // can read the count without a null check.
    EXPECT_EQ(vmaker_get_editor_def(m.get())->entry_count, 0);

    // Concatenated in order; the first definition of a name is found.
    const vprop_def_lst lsts[] = {*vprop_defs_by_name("gen"), *vprop_defs_by_name("input"),
                                  *vprop_defs_by_name("twist")};
    _vmaker_init_prop_lst(m.get(), lsts, 3);
    // The lists hold 7, 3 and 2 definitions, which makes 12. The second list therefore starts at 7
    // and the third at 10.
    ASSERT_EQ(m->prop_count, 12);
    EXPECT_EQ(m->prop_defs[7], lsts[1].defs[0]);
    EXPECT_EQ(m->prop_defs[10], lsts[2].defs[0]);
    // "reframing_mode" is also the first definition of the input list, at 7; the search stops at
    // the earlier one, at 3.
    EXPECT_EQ(vmaker_prop_index(m.get(), "reframing_mode"), 3);
    EXPECT_EQ(vmaker_prop_index(m.get(), "shader"), 10);
    EXPECT_EQ(vmaker_prop_index(m.get(), "Shader"), -1);
    EXPECT_EQ(vmaker_prop_index(m.get(), nullptr), -1);
    EXPECT_TRUE(m->has_loads) << "the twist shader has an autoinit";
    EXPECT_FALSE(maker("pinp")->has_loads);

    // The base template reader skips the element.
    xml_reader x("<a><template id=\"x\"><l>1</l></template><b/></a>");
    ASSERT_TRUE(x.to("template"));
    // After the call the reader must stand past the whole element, nested content included, so
    // that the next sibling can still be reached.
    EXPECT_EQ(m->read_template_from_xml(x.r), 1);
    ASSERT_TRUE(x.to("b"));
}

TEST(vmaker, CreateByName) {
    // "input" is refused here because that maker comes from vmaker_input_create, checked further
    // down. "cut" shows that a kind may have a maker with no properties at all.
    struct row {
        const char* name;
        const c3_class* clazz; // NULL: no maker
        int32_t kind;
        int32_t props;
        bool overlay;
    } rows[] = {
        {"input", nullptr, 0, 0, false},
        {"Crossfade", nullptr, 0, 0, false},
        {"nothing", nullptr, 0, 0, false},
        {"crossfade", &vmaker_generic_class, 2, 1, false},
        {"cut", &vmaker_generic_class, 2, 0, false},
        {"twist", &vmaker_generic_class, 2, 2, false},
        {"pinp", &vmaker_generic_class, 3, 13, false},
        {"gen", &vmaker_generic_class, 5, 7, false},
        {"image", &vmaker_image_class, 5, 8, false},
        {"logo", &vmaker_logo_class, 6, 5, true},
        {"shape-composition", &vmaker_shape_compo_class, 0, 0, false},
    };
    for (const row& r : rows) {
        c3_ref<vmaker> m = vmaker_create_by_name(r.name);
        if (r.clazz == nullptr) {
            EXPECT_FALSE(m) << r.name;
            continue;
        }
        ASSERT_TRUE(m) << r.name;
        // Compares the exact class, so a maker that falls back to the generic class is caught even
        // when its kind and property count fit.
        EXPECT_EQ(m->clazz.get(), r.clazz) << r.name;
        EXPECT_STREQ(m->name, r.name);
        EXPECT_EQ(m->kind, r.kind) << r.name;
        EXPECT_EQ(m->prop_count, r.props) << r.name;
        EXPECT_EQ(m->is_overlay, r.overlay) << r.name;
    }
    EXPECT_FALSE(vmaker_create_by_name(nullptr));

    c3_ref<vmaker> image = vmaker_create_by_name("image");
    // These two positions are the literal 6 and 7 used by the loading tests: the definition at 7
    // is the source, and the loaded image is stored at 6.
    EXPECT_EQ(vmaker_prop_index(image.get(), "image_res"), 6);
    EXPECT_EQ(vmaker_prop_index(image.get(), "image"), 7);
    EXPECT_TRUE(image->has_loads);
    c3_ref<vmaker> logo = vmaker_create_by_name("logo");
    // The order is fixed by the VMAKER_LOGO_ constants, which the logo tests use both as item
    // indexes and as bit numbers.
    const char* logo_names[] = {"x", "y", "height", "image", "image_res"};
    for (int32_t i = 0; i < 5; ++i)
        EXPECT_EQ(vmaker_prop_index(logo.get(), logo_names[i]), i);

    c3_ref<vmaker> input = vmaker_input_create();
    EXPECT_STREQ(input->name, "input");
    EXPECT_EQ(input->kind, VMAKER_KIND_INPUT);
    EXPECT_EQ(input->prop_count, 3);
    EXPECT_EQ(vmaker_input_get_index(input.get()), 0);
    EXPECT_FALSE(static_cast<vmaker_input*>(input.get())->hub);
}

// ---- loading ---------------------------------------------------------------------------

class vmaker_load_test : public mixer_gl::fixture {
  protected:
    void SetUp() override {
        mixer_gl::fixture::SetUp();
        // The completions arrive on the main queue, which the tests run themselves through
        // dispatch_main_run_until, so it has to be set up first.
        dispatch_main_init();
    }
    // Runs an empty block synchronously on the context's resource queue, so work queued there
    // earlier gets done before the fixture is taken down. Call it after dropping the objects whose
    // release may queue work.
    void drain() {
        dispatch_sync(me->_res_queue.get(), [] {});
    }

    static c3_ref<vres_image_def> image_def(const char* src) {
        c3_ref<vres_image_def> d = vres_image_def_create();
        vres_image_def_set_src(d.get(), src);
        return d;
    }
    // A holder of a new bundle of m whose value `index` is obj.
    static c3_ref<vprop_holder> holder_with(vmaker* m, int32_t index, c3_obj* obj) {
        c3_ref<vprop_bundle> b = vprop_bundle_create(m);
        c3_ref<vprop_holder> h = vprop_holder_create(b.get());
        // A negative index leaves the bundle with its defaults. Otherwise the value is set between
        // begin and end of a change. Callers pass the pointer of a temporary that dies with the
        // call, so the holder has to keep its own reference.
        if (index >= 0) {
            vprop_holder_begin_change(h.get());
            vprop_holder_set_prop_val_obj(h.get(), index, obj);
            vprop_holder_end_change(h.get());
        }
        return h;
    }
    static int32_t queued(vmaker_load_queue* q) {
        int32_t n = 0;
        for (vmaker_load_item* it = q->first; it != nullptr; it = it->next)
            ++n;
        return n;
    }
};

// calls tells a completion that came twice from one that came once; mask keeps the last one
// received.
struct completion_seen {
    int calls = 0;
    uint32_t mask = 0;
};

// ctx is a completion_seen on the test's stack, so a test that starts an asynchronous load has to
// wait for the call before that object goes out of scope.
void on_complete(void* ctx, uint32_t mask) {
    auto* s = static_cast<completion_seen*>(ctx);
    ++s->calls;
    s->mask = mask;
}

TEST_F(vmaker_load_test, NothingToLoad) {
    // No property needs loading: no queue, no completion.
    c3_ref<vmaker> m = vmaker_create_by_name("crossfade");
    c3_ref<vprop_holder> h = holder_with(m.get(), -1, nullptr);
    completion_seen seen;
    // A false result means that no completion will follow, so a caller must not wait for one.
    EXPECT_FALSE(m->load_props_async(ctx.get(), h.get(), VMAKER_ALL_PROPS, &seen, on_complete));
    EXPECT_EQ(m->load_props(ctx.get(), h.get(), VMAKER_ALL_PROPS), 0u);
    // An image maker without an image definition has nothing either.
    c3_ref<vmaker> image = vmaker_create_by_name("image");
    c3_ref<vprop_holder> hi = holder_with(image.get(), -1, nullptr);
    EXPECT_FALSE(image->load_props_async(ctx.get(), hi.get(), VMAKER_ALL_PROPS, &seen, on_complete));
    // The condition is never met and the time allowed is zero, so this gives a completion queued
    // by mistake the chance to run before the count is checked.
    dispatch_main_run_until([] { return false; }, 0);
    EXPECT_EQ(seen.calls, 0);
}

TEST_F(vmaker_load_test, TwistShaderQueuedOnlyWhenEmpty) {
    c3_ref<vmaker> m = vmaker_create_by_name("twist");
    const int32_t shader = index_of(m.get(), "shader"), duration = index_of(m.get(), "duration");
    EXPECT_TRUE(m->has_loads);
    c3_ref<vprop_holder> h = holder_with(m.get(), -1, nullptr);
    {
        vmaker_load_queue q;
        // The mask limits which properties are looked at: a change of duration alone must not
        // start a shader load, even though the shader is still empty.
        m->enqueue_loads(&q, h.get(), 1u << duration);
        EXPECT_EQ(queued(&q), 0) << "the shader bit is not in the mask";
        m->enqueue_loads(&q, h.get(), 1u << shader);
        ASSERT_EQ(queued(&q), 1);
        EXPECT_EQ(q.first->kind, VMAKER_LOAD_PROP);
        EXPECT_EQ(q.first->index, shader);
        // The item carries the definition to load from; the loaded program takes the property's
        // place later.
        EXPECT_TRUE(c3_is_class(q.first->def.get(), &vres_shader_def_class));
    }
    {
        // A value already there: nothing is queued, whatever the mask.
        c3_ref<vprop_holder> set = holder_with(m.get(), shader, image_def("").get());
        vmaker_load_queue q;
        m->enqueue_loads(&q, set.get(), VMAKER_ALL_PROPS);
        // The stored object is an image definition, not a shader. That is enough, because the
        // check is whether the property is empty.
        EXPECT_EQ(queued(&q), 0);
    }
    // The queue checks above need no shader source and run in every build; the rest needs a
    // program that can be loaded.
    if (vcontext_shader_source("twist", "vsh") == nullptr) GTEST_SKIP() << "no twist program in this build";
    // Loaded on this thread: the value is the context's twist program.
    EXPECT_EQ(m->load_props(ctx.get(), h.get(), VMAKER_ALL_PROPS), 1u << shader);
    // The property now holds the loaded shader object rather than the definition that was queued.
    c3_obj* loaded = h->props->items[shader].obj;
    ASSERT_NE(loaded, nullptr);
    ASSERT_TRUE(c3_is_class(loaded, &vcontext_shader_class));
    EXPECT_NE(static_cast<vcontext_shader*>(loaded)->program, 0u);
    // Set already: a change of duration queues nothing.
    vmaker_load_queue q;
    m->enqueue_loads(&q, h.get(), VMAKER_ALL_PROPS);
    EXPECT_EQ(queued(&q), 0);
    EXPECT_EQ(m->load_props(ctx.get(), h.get(), 1u << duration), 0u);
}

TEST_F(vmaker_load_test, TwistShaderAsync) {
    if (vcontext_shader_source("twist", "vsh") == nullptr) GTEST_SKIP() << "no twist program in this build";
    c3_ref<vmaker> m = vmaker_create_by_name("twist");
    c3_ref<vprop_holder> h = holder_with(m.get(), -1, nullptr);
    completion_seen seen;
    ASSERT_TRUE(m->load_props_async(ctx.get(), h.get(), VMAKER_ALL_PROPS, &seen, on_complete));
    // This cannot race with the load: the result is stored by a block on the main queue, and that
    // queue does not run until the wait below.
    EXPECT_EQ(h->props->items[0].obj, nullptr) << "stored only on the main queue";
    // The time limit turns a lost completion into a failed test instead of one that hangs.
    ASSERT_TRUE(dispatch_main_run_until([&] { return seen.calls == 1; }, 10 * NSEC_PER_SEC));
    // In the twist maker the shader is property 0, so its bit is 1 << 0 = 1.
    EXPECT_EQ(seen.mask, 1u);
    EXPECT_TRUE(c3_is_class(h->props->items[0].obj, &vcontext_shader_class));
}

struct hint_seen {
    std::vector<c3_ref<c3_obj>> res;
};

// The image is retained because the test reads it after the callback has returned. Bit 0x100 lies
// above the logo's five properties, so it cannot be mistaken for one of them.
uint32_t keep_res(void* ctx, vprop_holder*, c3_obj* res, const float*) {
    static_cast<hint_seen*>(ctx)->res.push_back(c3_ref<c3_obj>::retain(res));
    return 0x100;
}

TEST_F(vmaker_load_test, SizeHintThenDefault) {
    // Two image loads one after the other, the second without a hint.
    c3_ref<vmaker> m = vmaker_create_by_name("logo");
    c3_ref<vprop_holder> h = holder_with(m.get(), -1, nullptr);
    hint_seen seen;
    for (bool async : {false, true}) {
        seen.res.clear();
        vmaker_load_queue q;
        // A queue filled by hand has no context yet; it must be set before the queue is run.
        q.context = ctx;
        const float hint[2] = {640.0f, 360.0f};
        vmaker_load_queue_add_callback(&q, h.get(), image_def("").get(), hint, &seen, keep_res);
        vmaker_load_queue_add_callback(&q, h.get(), image_def("").get(), nullptr, &seen, keep_res);
        if (async) {
            completion_seen done;
            // The completion is added after the loads and before the run starts. It reports the
            // combined mask of the callbacks: 0x100 twice gives 0x100, not 0x200.
            vmaker_load_queue_add_completion(&q, h.get(), &done, on_complete);
            _vmaker_loading_queue_exec_async(&q);
            EXPECT_EQ(q.first, nullptr) << "the items moved to the asynchronous run";
            ASSERT_TRUE(dispatch_main_run_until([&] { return done.calls == 1; }, 10 * NSEC_PER_SEC));
            EXPECT_EQ(done.mask, 0x100u);
        } else {
            _loading_queue_exec(&q);
            // The synchronous run leaves the queue's result in place, so the mask is read from the
            // queue and no completion is needed.
            EXPECT_EQ(q.result_mask, 0x100u);
        }
        ASSERT_EQ(seen.res.size(), 2u) << async;
        auto* first = static_cast<vres_image*>(seen.res[0].get());
        auto* second = static_cast<vres_image*>(seen.res[1].get());
        EXPECT_EQ(first->_target_size[0], 640.0f);
        EXPECT_EQ(first->_target_size[1], 360.0f);
        // The hint belongs to one item: 640 by 360 must not carry over to the next load, which
        // falls back to 1920 by 1080.
        EXPECT_EQ(second->_target_size[0], 1920.0f);
        EXPECT_EQ(second->_target_size[1], 1080.0f);
        EXPECT_NE(second->_res_obj.load(), nullptr) << "loaded";
    }
    // The images are dropped before draining, so that anything their release puts on the resource
    // queue is waited for too.
    seen.res.clear();
    drain();
}

TEST_F(vmaker_load_test, ImageMakerSetsImageRes) {
    c3_ref<vmaker> m = vmaker_create_by_name("image");
    for (bool async : {false, true}) {
        // Each pass starts from a new holder, so the second does not find the image left by the
        // first.
        c3_ref<vprop_holder> h = holder_with(m.get(), 7, image_def("").get());
        // Taken once the holder exists and before the load, so a later difference can come only
        // from the load itself.
        const int32_t refs = m->ref_count.load();
        uint32_t mask = 0;
        if (async) {
            completion_seen seen;
            ASSERT_TRUE(m->load_props_async(ctx.get(), h.get(), 1u << 7, &seen, on_complete));
            ASSERT_TRUE(dispatch_main_run_until([&] { return seen.calls == 1; }, 10 * NSEC_PER_SEC));
            mask = seen.mask;
        } else {
            mask = m->load_props(ctx.get(), h.get(), 1u << 7);
        }
        // The result names the properties that were set, not those asked for: bit 7 goes in and
        // bit 6 comes out.
        EXPECT_EQ(mask, 1u << 6) << async;
        c3_obj* res = h->props->items[6].obj;
        ASSERT_NE(res, nullptr) << async;
        EXPECT_TRUE(c3_is_kind_of(res, &vres_class));
        EXPECT_EQ(m->ref_count.load(), refs) << "the load's reference to the maker is gone";
        // Without the image bit nothing is queued.
        EXPECT_EQ(m->load_props(ctx.get(), h.get(), 1u << 0), 0u);
    }
    drain();
}

TEST_F(vmaker_load_test, LogoLoadSetsBit4) {
    c3_ref<vmaker> m = vmaker_create_by_name("logo");
    c3_ref<vprop_holder> h = holder_with(m.get(), VMAKER_LOGO_IMAGE, image_def("").get());
    vmaker_load_queue q;
    m->enqueue_loads(&q, h.get(), 1u << VMAKER_LOGO_X);
    EXPECT_EQ(queued(&q), 0);
    // The same rule with the logo's numbers: bit 3, the definition, goes in and bit 4, the loaded
    // image, comes out.
    EXPECT_EQ(m->load_props(ctx.get(), h.get(), 1u << VMAKER_LOGO_IMAGE), 1u << VMAKER_LOGO_IMAGE_RES);
    EXPECT_NE(h->props->items[VMAKER_LOGO_IMAGE_RES].obj, nullptr);
    drain();
}

std::vector<std::string> g_lock_log;

TEST_F(vmaker_load_test, LogoFilterAndUpdates) {
    c3_ref<vmaker> m = vmaker_create_by_name("logo");
    c3_ref<voutput> out = voutput_create(ctx.get());
    c3_ref<vprop_holder> h = holder_with(m.get(), VMAKER_LOGO_IMAGE, image_def("").get());
    vprop_holder_begin_change(h.get());
    vprop_holder_end_change(h.get());
    // Written straight into the bundle, without a change on the holder. Nothing else learns of it,
    // so later updates must name the changed bits themselves.
    h->props->items[VMAKER_LOGO_X].f32 = 0.5f;
    h->props->items[VMAKER_LOGO_Y].f32 = -0.25f;
    c3_ref<vfilter> f = m->create_filter(out.get(), h->props.get());
    ASSERT_TRUE(f);
    ASSERT_EQ(f->clazz.get(), &vfilter_overlay_class);
    auto* ov = static_cast<vfilter_overlay*>(f.get());
    EXPECT_EQ(f->_level, 1.0f);
    ASSERT_EQ(ov->_layers.count, 1);
    const vfilter_overlay_layer& l = ov->_layers.items[0];
    EXPECT_EQ(l.x, 0.5f);
    EXPECT_EQ(l.y, -0.25f);
    EXPECT_EQ(l.w, 0.0f);
    EXPECT_EQ(l.h, 0.2f) << "the default height";
    EXPECT_EQ(l.object, nullptr) << "not loaded yet";

    // The image definition alone changes nothing in the filter.
    m->update_filter(f.get(), h->props.get(), 1u << VMAKER_LOGO_IMAGE);
    EXPECT_EQ(ov->_layers.items[0].object, nullptr);
    // Its load sets image_res (bit 4); the next update hands it over.
    const uint32_t mask = m->load_props(ctx.get(), h.get(), 1u << VMAKER_LOGO_IMAGE);
    EXPECT_EQ(mask, 1u << VMAKER_LOGO_IMAGE_RES);
    m->update_filter(f.get(), h->props.get(), mask);
    EXPECT_EQ(ov->_layers.items[0].object, h->props->items[VMAKER_LOGO_IMAGE_RES].obj);
    EXPECT_NE(ov->_layers.items[0].object, nullptr);

    // A move happens inside one hold of the output's lock.
    g_lock_log.clear();
    // The replacements log and still take the output's real lock, so the update runs under the
    // locking it would otherwise have.
    f->lock = [](vfilter* s) {
        g_lock_log.push_back("lock");
        s->vout->lock_op(s->vout);
    };
    f->unlock = [](vfilter* s) {
        g_lock_log.push_back("unlock");
        s->vout->unlock_op(s->vout);
    };
    h->props->items[VMAKER_LOGO_HEIGHT].f32 = 0.3f;
    m->update_filter(f.get(), h->props.get(), 1u << VMAKER_LOGO_HEIGHT);
    EXPECT_EQ(ov->_layers.items[0].h, 0.3f);
    EXPECT_EQ(ov->_layers.items[0].x, 0.5f);
    // Must stop the test when it fails, since front and back may not be called on an empty vector.
    ASSERT_GE(g_lock_log.size(), 2u);
    EXPECT_EQ(g_lock_log.front(), "lock");
    EXPECT_EQ(g_lock_log.back(), "unlock");
    // The sequence is lock, lock, unlock, unlock. The same thread takes the output's lock a second
    // time while holding it, so that lock has to allow nesting.
    EXPECT_EQ(g_lock_log.size(), 4u) << "the update's hold around the layer's own";
    m->update_filter(nullptr, h->props.get(), VMAKER_ALL_PROPS);
    f.reset();
    h.reset();
    drain();
}

TEST_F(vmaker_load_test, InputMakerHandsItsHub) {
    c3_ref<voutput> out = voutput_create(ctx.get());
    c3_ref<vmaker> m = vmaker_input_create();
    static_cast<vmaker_input*>(m.get())->index = 3;
    c3_ref<vptz_hub> hub = vptz_hub_create();
    vmaker_input_set_vptz_hub(m.get(), hub.get());
    // One reference belongs to the test and one to the maker.
    EXPECT_EQ(hub->ref_count.load(), 2);
    c3_ref<vprop_bundle> b = vprop_bundle_create(m.get());
    b->items[0].i32 = 1; // reframing_mode
    c3_ref<vfilter> f = m->create_filter(out.get(), b.get());
    ASSERT_TRUE(f);
    ASSERT_EQ(f->clazz.get(), &vinput_class);
    auto* in = static_cast<vinput*>(f.get());
    EXPECT_EQ(in->input_index, 3);
    EXPECT_EQ(in->_vptz.get(), hub.get());
    // The filter uses the maker's own definition object, not a copy of it.
    EXPECT_EQ(vfilter_get_prop_def(f.get(), 0), m->prop_defs[0]);
    EXPECT_EQ(in->_props[0]->value.i32, 1);

    // The hub outlives the maker (held by its bundle too) while a filter
    // holds it.
    b.reset();
    m.reset();
    // The bundle and the maker both had to go before this count says anything, because the bundle
    // keeps the maker alive. What remains is the test's reference and the filter's.
    EXPECT_EQ(hub->ref_count.load(), 2) << "the filter's reference";
    f.reset();
    EXPECT_EQ(hub->ref_count.load(), 1) << "only the test's own is left";
}

TEST_F(vmaker_load_test, InputChannelOutOfRange) {
    c3_ref<voutput> out = voutput_create(ctx.get());
    c3_ref<vmaker> m = vmaker_input_create();
    c3_ref<vprop_bundle> b = vprop_bundle_create(m.get());
    // Both ends of the accepted range, -1 and 10, are tried here; their nearest neighbours outside
    // it, -2 and 11, are in the next loop.
    for (int32_t channel : {-1, 0, 10}) {
        static_cast<vmaker_input*>(m.get())->index = channel;
        EXPECT_TRUE(m->create_filter(out.get(), b.get())) << channel;
    }
    for (int32_t channel : {-2, 11, 1000}) {
        static_cast<vmaker_input*>(m.get())->index = channel;
        // Capturing starts anew for each channel, so the count of line ends below shows that one
        // refused channel logs exactly one line.
        tdu_log_capture_start();
        EXPECT_FALSE(m->create_filter(out.get(), b.get())) << channel;
        const std::string log = tdu_log_capture_take();
        EXPECT_NE(log.find("out of range"), std::string::npos) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
}

TEST_F(vmaker_load_test, ImageMakerBuildsAGenerator) {
    c3_ref<voutput> out = voutput_create(ctx.get());
    c3_ref<vmaker> m = vmaker_create_by_name("image");
    c3_ref<vprop_holder> h = holder_with(m.get(), 7, image_def("").get());
    // The load runs before the filter is created, so the filter gets its image at creation; the
    // mask is kept for the update at the end.
    const uint32_t mask = m->load_props(ctx.get(), h.get(), VMAKER_ALL_PROPS);
    c3_ref<vfilter> f = m->create_filter(out.get(), h->props.get());
    ASSERT_TRUE(f);
    ASSERT_EQ(f->clazz.get(), &vgen_class);
    // The maker has 8 properties and the filter 7: the definition at 7 is not passed on, while the
    // image loaded from it, at 6, is.
    EXPECT_EQ(vfilter_get_prop_count(f.get()), 7) << "the image definition stays with the maker";
    EXPECT_EQ(static_cast<vgen*>(f.get())->_image_res.value.obj, h->props->items[6].obj);
    // An update with the loaded bit hands over the same image.
    m->update_filter(f.get(), h->props.get(), mask);
    EXPECT_EQ(static_cast<vgen*>(f.get())->_image_res.value.obj, h->props->items[6].obj);
    f.reset();
    h.reset();
    drain();
}

TEST(vmaker, CollectResourceLoads) {
    // Image definitions only, the last such property first.
    c3_ref<vmaker> m = vmaker_create_by_name("image");
    c3_ref<vprop_bundle> b = vprop_bundle_create(m.get());
    // Bit 7 is the image definition. The caller owns the returned list and frees it from its head.
    vmaker_res_load* l = m->collect_resource_loads(b.get(), 1u << 7);
    ASSERT_NE(l, nullptr);
    EXPECT_TRUE(l->changed);
    EXPECT_EQ(l->next, nullptr) << "image_res is a loaded image, not a definition";
    vmaker_res_load_free(l);
    // The wipe maker has no image definition among its properties, so a full mask yields no list,
    // even with a bundle made for another maker.
    EXPECT_EQ(vmaker_create_by_name("wipe")->collect_resource_loads(b.get(), VMAKER_ALL_PROPS), nullptr);
}
