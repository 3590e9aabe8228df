/*
 * Wires small graphs out of one stub filter and checks the bookkeeping of the filter base: inputs,
 * outputs, reference counts, the level over time and properties. The later tests go on to real GL
 * rendering. Putting a filter on an output activates it and its inputs, a render then calls _paint
 * with a matrix, and the pixels are read back and compared as 0xRRGGBBAA words. Filters are
 * created for one output and painted by it, so a test that paints takes its filter off the output
 * again before letting go of either.
 */
#include "mixer/filter/vfilter.hpp"

#include "mixer/context/vcontext_shader.hpp"
#include "mixer/context/voutput.hpp"
#include "mixer/context/vres.hpp"
#include "../mixer_gl_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Besides naming the parent class, the address of this descriptor is the key under which live
// instances are counted in the auto-detach test.
const c3_class test_filter_class{"test_filter", &vfilter_class};

// A filter with four inputs that paints a solid colour over its frame, or,
// as a test transition, input 0 until its level reaches 1 and input 1 then.
struct test_filter : vfilter {
    // Storage for the input slots; make_filter points the base's inputs here, so the slots live
    // exactly as long as the filter.
    vfilter* in[4] = {nullptr, nullptr, nullptr, nullptr};
    vcontext_frame_params params{64, 64, 1.0f};
    // Red is in the top byte and alpha in the lowest, the same order in which the tests read
    // pixels back.
    uint32_t rgba = 0xff0000ff;
    bool transition = false;
    float dy = 0.0f; // moves the painted frame up
    int activations = 0;
    test_filter() { clazz = &test_filter_class; }
};

// Fills the frame with rgba. The program is made current first because glUniform calls act on the
// current program. Each byte is scaled to 0..1, so 0x00ff00ff becomes (0, 1, 0, 1).
void _paint_color(test_filter* me, const _TDU_GL_M4* m) {
    vcontext_shader* s = vcontext_mixer_of(me->vout->context.get())->color_shader;
    glUseProgram(s->program);
    glUniformMatrix4fv(vcontext_shader_uniform(s, VRES_SHADER_U_MVP_MATRIX), 1, GL_FALSE, m->m);
    glUniform1i(vcontext_shader_uniform(s, VRES_SHADER_U_MODE), 0);
    glUniform4f(vcontext_shader_uniform(s, VRES_SHADER_U_COLOR), (me->rgba >> 24) / 255.0f,
                ((me->rgba >> 16) & 0xff) / 255.0f, ((me->rgba >> 8) & 0xff) / 255.0f,
                (me->rgba & 0xff) / 255.0f);
    vfilter_draw_frame(me, false);
}

void _paint(vfilter* f, const _TDU_GL_M4* m) {
    auto* me = static_cast<test_filter*>(f);
    if (!me->transition) {
        _TDU_GL_M4 moved = *m;
        // Adds dy times the y column to the translation column, which is m times a shift by (0,
        // dy, 0). The shift is therefore in the frame's own units, before m scales it.
        for (int r = 0; r < 4; ++r)
            moved.m[12 + r] += me->dy * m->m[4 + r];
        _paint_color(me, &moved);
        return;
    }
    // The level is brought up to the output's timestamp before the input is chosen, so the very
    // frame that reaches level 1 already shows input 1.
    me->_update_level(me, me->vout->paint_timestamp);
    vfilter_paint_input(me, me->_level >= 1.0f ? 1 : 0, m);
}

void _activate(vfilter* f) {
    ++static_cast<test_filter*>(f)->activations;
}
// adopt takes over the reference the new object starts with, so a filter no one else holds counts
// exactly 1. Many tests rely on that number to show that an edge was dropped or never made.
c3_ref<test_filter> make_filter(voutput* out, uint32_t rgba = 0xff0000ff) {
    c3_ref<test_filter> f = c3_ref<test_filter>::adopt(new test_filter());
    vfilter_init(f.get(), out);
    f->inputs = f->in;
    f->input_count_max = 4;
    f->frame_params = &f->params;
    f->paint = _paint;
    f->activate = _activate;
    f->rgba = rgba;
    return f;
}

int32_t refs(const c3_obj* o) {
    return o->ref_count.load();
}

class vfilter_graph : public mixer_gl::fixture {
  protected:
    void SetUp() override {
        fixture::SetUp();
        out = voutput_create(ctx.get());
    }
    // Detaching first deactivates the graph while the output is still there. The output goes next,
    // and the base fixture, which provides ctx, last.
    void TearDown() override {
        if (out) out->set_input(out.get(), nullptr);
        out.reset();
        fixture::TearDown();
    }
    c3_ref<voutput> out;
};

TEST_F(vfilter_graph, the_same_filter_put_twice_only_sets_the_mask_bit) {
    c3_ref<test_filter> t = make_filter(out.get());
    c3_ref<test_filter> a = make_filter(out.get());
    out->set_input(out.get(), t.get());
    t->put_input(t.get(), 2, a.get());
    ASSERT_EQ(a->output_count, 1);
    const int32_t before = refs(a.get());
    // The first put may have set the bit already; clearing it by hand shows that the second put
    // sets it again, although neither the edge nor the reference count changes.
    t->new_input_mask = 0;
    t->put_input(t.get(), 2, a.get());
    EXPECT_EQ(refs(a.get()), before);
    EXPECT_EQ(a->output_count, 1);
    EXPECT_EQ(t->input_count, 1);
    EXPECT_EQ(t->new_input_mask, 1 << 2);
    EXPECT_EQ(t->input_mask, 1 << 2);
}

// Outputs are registered on active filters only. While t is inactive a put fills the slot and
// input_mask but leaves new_input_mask at 0, and the replaced filter's reference is given back at
// once.
TEST_F(vfilter_graph, a_replacement_while_inactive_touches_no_outputs) {
    c3_ref<test_filter> t = make_filter(out.get());
    c3_ref<test_filter> a = make_filter(out.get());
    c3_ref<test_filter> b = make_filter(out.get());
    t->put_input(t.get(), 0, a.get());
    t->put_input(t.get(), 0, b.get());
    EXPECT_EQ(a->output_count, 0);
    EXPECT_EQ(b->output_count, 0);
    EXPECT_EQ(a->activations, 0);
    EXPECT_EQ(b->activations, 0);
    EXPECT_EQ(t->new_input_mask, 0);
    EXPECT_EQ(t->input_count, 1);
    EXPECT_EQ(t->input_mask, 1);
    EXPECT_EQ(refs(a.get()), 1);
    // Activation reaches the inputs before the filter itself.
    out->set_input(out.get(), t.get());
    EXPECT_EQ(b->activations, 1);
    EXPECT_EQ(t->activations, 1);
    EXPECT_TRUE(t->_first_update_after_activation);
    // Taking t off the output deactivates it and withdraws the output entry it had registered on
    // b.
    out->set_input(out.get(), nullptr);
    EXPECT_EQ(b->output_count, 0);
    EXPECT_EQ(t->output_count, 0);
}

TEST_F(vfilter_graph, a_channel_outside_the_inputs_is_refused_and_the_graph_kept) {
    c3_ref<test_filter> t = make_filter(out.get());
    c3_ref<test_filter> a = make_filter(out.get());
    out->set_input(out.get(), t.get());
    // 4 is the first channel past input_count_max. 31 would still fit a bit of a 32-bit mask, so
    // the limit has to come from the input count and not from the mask's width.
    for (int32_t c : {-1, 4, 31}) {
        t->put_input(t.get(), c, a.get());
        EXPECT_EQ(t->input_count, 0) << c;
        EXPECT_EQ(t->input_mask, 0) << c;
        EXPECT_EQ(a->output_count, 0) << c;
        // A refused filter must not be retained, or it would never be freed.
        EXPECT_EQ(refs(a.get()), 1) << c;
    }
}

// The output entries are added by hand, without put_input, so only the list itself is under test.
// Each entry pairs an output with a channel, and removing the middle one moves the entry for
// channel 2 from index 1 + 1 down to index 1.
TEST_F(vfilter_graph, removing_the_middle_of_three_outputs_keeps_the_order) {
    c3_ref<test_filter> a = make_filter(out.get());
    c3_ref<test_filter> o[3] = {make_filter(out.get()), make_filter(out.get()), make_filter(out.get())};
    for (int i = 0; i < 3; ++i)
        a->add_output(a.get(), o[i].get(), i);
    a->remove_output(a.get(), o[1].get(), 1);
    ASSERT_EQ(a->output_count, 2);
    EXPECT_EQ(a->outputs[0].output, o[0].get());
    EXPECT_EQ(a->outputs[1].output, o[2].get());
    EXPECT_EQ(a->outputs[1].channel, 2);
    EXPECT_EQ(refs(o[1].get()), 1);
    // Every entry added by hand is removed by hand, with the same output and channel it was added
    // with.
    a->remove_output(a.get(), o[0].get(), 0);
    a->remove_output(a.get(), o[2].get(), 2);
    EXPECT_EQ(a->output_count, 0);
}

using vfilter_graph_death = vfilter_graph;

// Sixteen entries fit, so the call with i = 16 is the one that dies. The threadsafe style runs
// each dying statement in a freshly started child process.
TEST_F(vfilter_graph_death, a_17th_output_and_an_unknown_removal_are_fatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    c3_ref<test_filter> a = make_filter(out.get());
    c3_ref<test_filter> o = make_filter(out.get());
    EXPECT_DEATH(
        {
            for (int i = 0; i < 17; ++i)
                a->add_output(a.get(), o.get(), i);
        },
        "too many outputs");
    // The additions above happened in the child, so here the list is still empty and no entry
    // matches.
    EXPECT_DEATH(a->remove_output(a.get(), o.get(), 3), "removing unexisting output");
    EXPECT_DEATH(a->set_inside_channels(a.get(), nullptr, 2), "set_inside_channels\\(\\) not implemented");
}

// ---- level machine -----------------------------------------------------------------

TEST_F(vfilter_graph, move_out_falls_from_one_to_zero_over_the_duration) {
    c3_ref<test_filter> t = make_filter(out.get());
    t->set_duration(t.get(), 2.0f);
    t->move_out(t.get());
    // Timestamps are milliseconds and the duration is in seconds. The first update after move_out
    // fixes the start of the run, here 10000, so 11000 is 1000 / 2000 of the way and gives 1 -
    // 0.5. Later updates keep the end level.
    struct {
        int32_t t;
        float level;
        bool running;
    } const rows[] = {{10000, 1.0f, true}, {11000, 0.5f, true}, {12000, 0.0f, false}, {13000, 0.0f, false}};
    for (const auto& r : rows) {
        t->_update_level(t.get(), r.t);
        EXPECT_FLOAT_EQ(t->_level, r.level) << r.t;
        EXPECT_EQ(t->_is_running, r.running) << r.t;
    }
}

TEST_F(vfilter_graph, start_while_running_takes_effect_after_the_run) {
    c3_ref<test_filter> t = make_filter(out.get());
    t->set_duration(t.get(), 1.0f);
    t->set_direction(t.get(), true);
    t->start(t.get());
    t->_update_level(t.get(), 0);
    t->_update_level(t.get(), 400);
    EXPECT_FLOAT_EQ(t->_level, 0.4f);
    // A second start in mid-run only raises the flag. The run goes on from its old start time, so
    // timestamp 1000 still reaches level 1, and the flag is left for the next update to use up.
    t->start(t.get());
    t->_update_level(t.get(), 1000);
    EXPECT_FLOAT_EQ(t->_level, 1.0f);
    EXPECT_FALSE(t->_is_running);
    EXPECT_TRUE(t->_start_flag);
    // Forward from level 1: already at the end.
    t->_update_level(t.get(), 1100);
    EXPECT_FLOAT_EQ(t->_level, 1.0f);
    EXPECT_FALSE(t->_start_flag);
    // stop cancels a pending start.
    t->move_in(t.get());
    t->stop(t.get());
    t->_update_level(t.get(), 1200);
    EXPECT_FLOAT_EQ(t->_level, 0.0f);
    // The level alone would prove nothing, as the first update of a fresh run also gives the start
    // level. Only the running state shows that the start was cancelled.
    EXPECT_FALSE(t->_is_running);
}

// Spreads one level over n elements, with o setting how far apart they start. The wanted values
// fit level * (1 + o * (n - 1)) - i * o, clamped to 0..1. For n 3, o 0.5 and level 0.5 that is 1 -
// 0.5 * i, so 1, 0.5 and 0; with o 0 all elements move together.
TEST_F(vfilter_graph, stagger_levels) {
    c3_ref<test_filter> t = make_filter(out.get());
    struct {
        int32_t n;
        float o, level;
        float want[3];
    } const rows[] = {
        {3, 0.5f, 0.5f, {1.0f, 0.5f, 0.0f}},
        {3, 0.0f, 0.5f, {0.5f, 0.5f, 0.5f}},
        {3, 1.0f, 0.5f, {1.0f, 0.5f, 0.0f}},
        {3, 1.0f, 0.0f, {0.0f, 0.0f, 0.0f}},
    };
    for (const auto& r : rows) {
        t->_level = r.level;
        for (int32_t i = 0; i < r.n; ++i) {
            EXPECT_NEAR(vfilter_get_stagger_level(t.get(), i, r.n, r.o), r.want[i], 1e-6)
                << "n " << r.n << " o " << r.o << " level " << r.level << " i " << i;
        }
    }
}

// ---- properties --------------------------------------------------------------------

const vprop_def k_size{
    .prop_id = 1, .type_id = VPROP_TYPE_INT32, .name = "size", .default_value = {.i32 = 7}};
const vprop_def k_gain{
    .prop_id = 2, .type_id = VPROP_TYPE_FLOAT32, .name = "gain", .default_value = {.f32 = 0.5f}};

// The properties and both lists are locals, and the filter only points at them. Index 1 is written
// through the list, which must leave its neighbour's value and modified flag alone.
TEST_F(vfilter_graph, set_prop_copies_and_marks_modified) {
    c3_ref<test_filter> t = make_filter(out.get());
    vfilter_prop size, gain;
    size.def = &k_size;
    gain.def = &k_gain;
    vprop_init(&k_size, &size.value);
    vprop_init(&k_gain, &gain.value);
    vfilter_prop* lst[] = {&size, &gain};
    const vprop_def* defs[] = {&k_size, &k_gain};
    t->_prop_lst = lst;
    t->_prop_def_lst = defs;
    t->_prop_cnt = 2;
    vprop_value v{.f32 = 2.5f};
    vfilter_set_prop(t.get(), 1, &v);
    EXPECT_FLOAT_EQ(gain.value.f32, 2.5f);
    EXPECT_TRUE(gain.modified);
    EXPECT_FALSE(size.modified);
    EXPECT_EQ(size.value.i32, 7);
    EXPECT_EQ(vfilter_get_prop_count(t.get()), 2);
    EXPECT_EQ(vfilter_get_prop_def(t.get(), 0), &k_size);
    // Both ends of the range are tried: the count itself and -1 give null.
    EXPECT_EQ(vfilter_get_prop_def(t.get(), 2), nullptr);
    EXPECT_EQ(vfilter_get_prop_def(t.get(), -1), nullptr);
    EXPECT_FLOAT_EQ(vfilter_get_duration(t.get()), 1.0f);
    // t is declared first and so destroyed last, after the locals its lists point at. A count of 0
    // keeps it from reaching into them.
    t->_prop_cnt = 0;
}

// ---- painting ------------------------------------------------------------------------

class voutput_paint_test : public vfilter_graph {
  protected:
    // Multisampling has to be configured before the dimension, because an image that already has
    // its dimension refuses the change fatally.
    c3_ref<voutput_image> image(int32_t w, int32_t h, int32_t ms = 0) {
        c3_ref<voutput_image> o = voutput_image_create(ctx.get());
        voutput_image_set_multisampling(o.get(), ms);
        voutput_image_set_dimension(o.get(), w, h);
        return o;
    }
    static std::vector<uint8_t> pixels(voutput_image* o) {
        std::vector<uint8_t> px(static_cast<size_t>(voutput_image_get_buffer_size(o)));
        voutput_image_read_pixels(o, px.data());
        return px;
    }
    // Expects rows of w pixels at 4 bytes each with no padding. Row 0 is the bottom of the
    // picture.
    static uint32_t at(const std::vector<uint8_t>& px, int32_t w, int32_t x, int32_t y) {
        const uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
        return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    }
};

TEST_F(voutput_paint_test, a_finished_transition_with_auto_detach_leaves_its_input_in_place) {
    c3_ref<voutput_image> o = image(32, 18);
    // Taken before the inner scope, which releases all four filters, so an equal count afterwards
    // shows that detaching left no reference behind and no cycle.
    const int64_t live = c3_obj_live_count(&test_filter_class);
    {
        c3_ref<test_filter> tr = make_filter(o.get());
        c3_ref<test_filter> a = make_filter(o.get(), 0xff0000ff);
        c3_ref<test_filter> b = make_filter(o.get(), 0x00ff00ff);
        c3_ref<test_filter> holder = make_filter(o.get());
        tr->transition = true;
        tr->put_input(tr.get(), 0, a.get());
        tr->put_input(tr.get(), 1, b.get());
        tr->set_autodetach(tr.get(), true);
        tr->set_duration(tr.get(), 1.0f);
        tr->move_in(tr.get());
        holder->put_input(holder.get(), 3, tr.get());
        o->set_input(o.get(), tr.get());
        // The holder is active too (held by nothing, so activated by hand).
        holder->add_output(holder.get(), o.get(), 1);
        // The first render starts the run at level 0. The transition is then held in two places,
        // as the output's input and in slot 3 of the holder.
        voutput_image_render(o.get(), 1000);
        EXPECT_EQ(o->input, tr.get());
        // 1500 ms after the start the 1 s run is over. Input b must take the transition's place in
        // both holders within this render, and the picture must already be b's green.
        voutput_image_render(o.get(), 2500);
        EXPECT_EQ(o->input, b.get());
        EXPECT_EQ(holder->inputs[3], b.get());
        EXPECT_EQ(tr->output_count, 0);
        EXPECT_EQ(refs(tr.get()), 1);
        EXPECT_EQ(at(pixels(o.get()), 32, 16, 9), 0x00ff00ffu);
        // Undoes the activation made by hand before slot 3 is emptied, so that b loses its last
        // output entry in the normal way.
        holder->remove_output(holder.get(), o.get(), 1);
        holder->remove_input(holder.get(), 3);
        o->set_input(o.get(), nullptr);
    }
    EXPECT_EQ(c3_obj_live_count(&test_filter_class), live);
}

TEST_F(voutput_paint_test, framebuffer_stack_overflow_warns_and_pop_reapplies_entry_7) {
    c3_ref<voutput_image> o = image(16, 16);
    vgl_scope scope(o->native_context);
    // Stands in for the start of a render: entry 0 is the output's own framebuffer, 16 by 16, and
    // the depth is 1. The scope above makes the output's GL context current for the direct GL
    // calls.
    o->_fb_stack_idx = 1;
    o->_fb_stack[0] = {false, false, 0, 0, 16, 16, o->fb};
    for (int i = 1; i < 8; ++i)
        voutput_push_framebuffer(o.get(), o->fb, 10 + i, 20 + i);
    EXPECT_EQ(o->_fb_stack_idx, 8);
    // The push past the eight entries still raises the depth, which keeps pushes and pops paired.
    // The viewport stays that of entry 7, 17 by 27.
    voutput_push_framebuffer(o.get(), 0, 99, 99); // the 9th: ignored
    EXPECT_EQ(o->_fb_stack_idx, 9);
    GLint vp[4];
    glGetIntegerv(GL_VIEWPORT, vp);
    EXPECT_EQ(vp[2], 17);
    voutput_pop_framebuffer(o.get());
    glGetIntegerv(GL_VIEWPORT, vp);
    EXPECT_EQ(vp[2], 17);
    EXPECT_EQ(vp[3], 27);
    // Now entry 7 itself is dropped and entry 6, with a width of 10 + 6 = 16, applies again.
    voutput_pop_framebuffer(o.get());
    glGetIntegerv(GL_VIEWPORT, vp);
    EXPECT_EQ(vp[2], 16);
    o->_fb_stack_idx = 0;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

using voutput_paint_death = voutput_paint_test;

TEST_F(voutput_paint_death, viewport_only_at_depth_1_and_misconfiguration_is_fatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    c3_ref<voutput_image> o = image(16, 16);
    // Depth 2 means drawing goes to a nested framebuffer, where changing the output's viewport is
    // refused.
    o->_fb_stack_idx = 2;
    EXPECT_DEATH(voutput_set_viewport(o.get(), 0, 0, 8, 8), "_fb_stack_idx == 1");
    o->_fb_stack_idx = 0;
    EXPECT_DEATH(voutput_image_set_dimension(o.get(), 8, 8), "changing frame dimesions is not yet allowed");
    EXPECT_DEATH(voutput_image_set_multisampling(o.get(), 4), "cannot configure multisampling now");
    // A new image without a dimension still accepts multisampling settings, so here it is the
    // level 2 itself that is refused.
    c3_ref<voutput_image> fresh = voutput_image_create(ctx.get());
    EXPECT_DEATH(voutput_image_set_multisampling(fresh.get(), 2), "unsupported level 2");
}

TEST_F(voutput_paint_test, the_frame_fills_the_output_whatever_the_aspect_and_first_row_is_top) {
    // The painted frame spans -aspect to aspect in x, so it must reach columns 0 and 39 for each
    // aspect, even though 40 by 30 pixels match only 4:3.
    for (float aspect : {16.0f / 9.0f, 4.0f / 3.0f, 1.0f}) {
        c3_ref<voutput_image> o = image(40, 30);
        o->frame_aspect_ratio = aspect;
        c3_ref<test_filter> f = make_filter(o.get(), 0x0000ffff);
        f->_helper_w = aspect;
        f->_helper_h = 0.5f; // y outside [-0.5, 0.5] stays black
        o->set_input(o.get(), f.get());
        voutput_image_render(o.get(), 0);
        const std::vector<uint8_t> px = pixels(o.get());
        // Rows bottom-up: y in [-0.5, 0.5] covers rows 8 to 22.
        EXPECT_EQ(at(px, 40, 0, 15), 0x0000ffffu) << aspect;
        EXPECT_EQ(at(px, 40, 39, 15), 0x0000ffffu) << aspect;
        EXPECT_EQ(at(px, 40, 20, 1), 0x000000ffu) << aspect;
        EXPECT_EQ(at(px, 40, 20, 28), 0x000000ffu) << aspect;
        o->set_input(o.get(), nullptr);
    }
}

TEST_F(voutput_paint_test, a_clipped_render_leaves_the_rest_untouched) {
    // With 4 samples the image is drawn elsewhere and then resolved, and that copy has to keep to
    // the rectangle as well.
    for (int32_t ms : {0, 4}) {
        c3_ref<voutput_image> o = image(32, 32, ms);
        c3_ref<test_filter> f = make_filter(o.get(), 0xff0000ff);
        o->set_input(o.get(), f.get());
        voutput_image_render(o.get(), 0);
        f->rgba = 0x00ff00ff;
        // Green goes into the 16 by 16 corner at the origin only. The probes at 20 and 28 lie
        // beyond it in x, in y and in both, and must keep the red of the first render.
        voutput_image_render_clipped(o.get(), 0, 0, 16, 16, 40);
        const std::vector<uint8_t> px = pixels(o.get());
        EXPECT_EQ(at(px, 32, 4, 4), 0x00ff00ffu) << ms;
        EXPECT_EQ(at(px, 32, 20, 4), 0xff0000ffu) << ms;
        EXPECT_EQ(at(px, 32, 4, 20), 0xff0000ffu) << ms;
        EXPECT_EQ(at(px, 32, 28, 28), 0xff0000ffu) << ms;
        o->set_input(o.get(), nullptr);
    }
}

TEST_F(voutput_paint_test, texture_buffer_holds_the_filters_frame_and_repaints_as_flagged) {
    c3_ref<voutput_image> o = image(16, 16);
    c3_ref<test_filter> f = make_filter(o.get(), 0x00ff00ff);
    o->set_input(o.get(), f.get());
    vgl_scope scope(o->native_context);
    // get_texture pushes a framebuffer of its own when it paints, so it needs the stack as it is
    // during a render and must bring it back to depth 1.
    o->_fb_stack_idx = 1;
    o->_fb_stack[0] = {false, false, 0, 0, 16, 16, o->fb};
    f->_texbuf_static = true;
    // The rows build on each other, since one filter runs through them all. In the second the
    // colour has changed to red but the stored green must come back; the third then shows that red
    // once a repaint is forced.
    struct {
        uint32_t rgba;
        bool force, invalidate;
        uint32_t want;
    } const rows[] = {
        {0x00ff00ff, false, false, 0x00ff00ff}, // created: painted
        {0xff0000ff, false, false, 0x00ff00ff}, // static: kept
        {0xff0000ff, true, false, 0xff0000ff},  // forced once
        {0x0000ffff, false, true, 0x0000ffff},  // recreated
    };
    for (const auto& r : rows) {
        f->rgba = r.rgba;
        f->_texbuf_force_repaint = r.force;
        f->_texbuf_invalidated = r.invalidate;
        vcontext_tex* tex = nullptr;
        const _TDU_GL_M3* tm = nullptr;
        f->get_texture(f.get(), &tex, &tm);
        ASSERT_NE(tex, nullptr);
        EXPECT_EQ(tm->m[0], 1.0f);
        EXPECT_EQ(o->_fb_stack_idx, 1);
        // The texture is attached to a temporary framebuffer so that glReadPixels can fetch its
        // middle pixel.
        GLuint fb = 0;
        glGenFramebuffers(1, &fb);
        glBindFramebuffer(GL_FRAMEBUFFER, fb);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, tex->target[0], tex->name[0], 0);
        uint8_t p[4] = {};
        glReadPixels(32, 32, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &fb);
        const uint32_t got = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
        EXPECT_EQ(got, r.want);
    }
    o->_fb_stack_idx = 0;
    o->set_input(o.get(), nullptr);
    // Deactivation also deletes the filter's framebuffer.
    EXPECT_EQ(f->_texbuf_fb, 0u);
}

// ---- pixel-buffer output ----------------------------------------------------------

class voutput_cv_test : public vfilter_graph {
  protected:
    // Uses EXPECT because the fatal ASSERT macros work only in functions that return void. The
    // fill covers whole rows, including the bytes past the picture.
    static c3_ref<pixel_buffer> bgra(int32_t w, int32_t h, uint8_t fill) {
        c3_ref<pixel_buffer> pb;
        EXPECT_EQ(pixel_buffer_create(PIXEL_FORMAT_BGRA, w, h, &pb), 0);
        memset(pb->planes[0].base, fill, pb->planes[0].bytes_per_row * static_cast<size_t>(h));
        return pb;
    }
    // 0xRRGGBBAA of the pixel at column x of row y (row 0 first in memory).
    static uint32_t at(const pixel_buffer* pb, int32_t x, int32_t y) {
        // Bytes lie in memory as blue, green, red, alpha, so p[2] supplies the red.
        const uint8_t* p = pb->planes[0].base + static_cast<size_t>(y) * pb->planes[0].bytes_per_row + x * 4;
        return (uint32_t{p[2]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[0]} << 8) | p[3];
    }
    // A red frame over the top half of the picture.
    c3_ref<test_filter> top_half(voutput* o) {
        // A frame of half height 0.5 moved up by 0.5 covers y from 0 to 1.
        c3_ref<test_filter> f = make_filter(o, 0xff0000ff);
        f->_helper_h = 0.5f;
        f->dy = 0.5f;
        o->set_input(o, f.get());
        return f;
    }
};

TEST_F(voutput_cv_test, the_first_row_is_the_top_of_the_picture) {
    c3_ref<voutput_cv> o = voutput_cv_create(ctx.get());
    c3_ref<test_filter> f = top_half(o.get());
    c3_ref<pixel_buffer> pb = bgra(36, 20, 0xab); // rows longer than the picture
    // Without spare bytes at the end of a row the last check would look at the second row's first
    // pixel, so the padding is made certain first.
    ASSERT_GT(pb->planes[0].bytes_per_row, 36u * 4);
    ASSERT_EQ(voutput_cv_render(o.get(), pb.get(), 0), 0);
    for (int32_t x : {0, 17, 35}) {
        // Of 20 rows the first ten are red, so the edge is between rows 9 and 10. This is the
        // reverse of the image output, whose first row is the bottom.
        EXPECT_EQ(at(pb.get(), x, 0), 0xff0000ffu) << x;
        EXPECT_EQ(at(pb.get(), x, 9), 0xff0000ffu) << x;
        EXPECT_EQ(at(pb.get(), x, 10), 0x000000ffu) << x;
        EXPECT_EQ(at(pb.get(), x, 19), 0x000000ffu) << x;
    }
    // The bytes past each row's picture are not written.
    EXPECT_EQ(pb->planes[0].base[36 * 4], 0xab);
    o->set_input(o.get(), nullptr);
}

TEST_F(voutput_cv_test, a_buffer_unlike_the_first_is_refused_and_left_alone) {
    c3_ref<voutput_cv> o = voutput_cv_create(ctx.get());
    c3_ref<test_filter> f = top_half(o.get());
    c3_ref<pixel_buffer> first = bgra(32, 18, 0);
    ASSERT_EQ(voutput_cv_render(o.get(), first.get(), 0), 0);
    c3_ref<pixel_buffer> other_format;
    ASSERT_EQ(pixel_buffer_create(PIXEL_FORMAT_2VUY, 32, 18, &other_format), 0);
    memset(other_format->planes[0].base, 0xab, other_format->planes[0].bytes_per_row * 18);
    // The first render fixed 32 by 18 BGRA. These differ from it in width, in height and in pixel
    // format, one at a time.
    c3_ref<pixel_buffer> cases[] = {bgra(64, 18, 0xab), bgra(32, 36, 0xab), other_format};
    for (const c3_ref<pixel_buffer>& pb : cases) {
        EXPECT_EQ(voutput_cv_render(o.get(), pb.get(), 40), TDU_ERR_ILLEGAL_ARGUMENT);
        const uint8_t* b = pb->planes[0].base;
        const size_t n = pb->planes[0].bytes_per_row * static_cast<size_t>(pb->height);
        // Counting the filler over whole rows shows that not a single byte was written, padding
        // included.
        EXPECT_EQ(std::count(b, b + n, 0xab), static_cast<ptrdiff_t>(n));
    }
    EXPECT_EQ(voutput_cv_render(o.get(), nullptr, 40), TDU_ERR_ILLEGAL_ARGUMENT);
    o->set_input(o.get(), nullptr);
}

TEST_F(voutput_cv_test, a_clipped_render_writes_only_its_rectangle) {
    for (int32_t ms : {0, 4}) {
        c3_ref<voutput_cv> o = voutput_cv_create(ctx.get());
        voutput_cv_set_multisampling(o.get(), ms);
        c3_ref<test_filter> f = make_filter(o.get(), 0x00ff00ff);
        o->set_input(o.get(), f.get());
        c3_ref<pixel_buffer> pb = bgra(64, 36, 0xab);
        // The rectangle is half the picture each way. The probes are its first and last pixel, (0,
        // 0) and (31, 17), then the nearest ones outside, which must still hold the 0xab filler.
        ASSERT_EQ(voutput_cv_render_clipped(o.get(), pb.get(), 0, 0, 32, 18, 0), 0);
        EXPECT_EQ(at(pb.get(), 0, 0), 0x00ff00ffu) << ms;
        EXPECT_EQ(at(pb.get(), 31, 17), 0x00ff00ffu) << ms;
        EXPECT_EQ(at(pb.get(), 32, 0), 0xababababu) << ms;
        EXPECT_EQ(at(pb.get(), 0, 18), 0xababababu) << ms;
        EXPECT_EQ(at(pb.get(), 63, 35), 0xababababu) << ms;
        // 40 + 32 = 72 goes past the width of 64, so the call is refused instead of being cut to
        // fit.
        EXPECT_EQ(voutput_cv_render_clipped(o.get(), pb.get(), 40, 0, 32, 18, 0), TDU_ERR_ILLEGAL_ARGUMENT);
        o->set_input(o.get(), nullptr);
    }
}

TEST_F(voutput_cv_test, the_multisampled_render_matches_the_plain_one_away_from_edges) {
    c3_ref<pixel_buffer> px[2];
    for (int32_t i = 0; i < 2; ++i) {
        c3_ref<voutput_cv> o = voutput_cv_create(ctx.get());
        voutput_cv_set_multisampling(o.get(), i * 4);
        c3_ref<test_filter> f = make_filter(o.get(), 0xffff00ff);
        // The sizes put the edges between pixel borders: in y the frame ends at 0.21 + 0.43 =
        // 0.64, which is (1 - 0.64) * 18 = 6.48 rows from the top.
        f->_helper_w = 0.7f; // edges inside pixels
        f->_helper_h = 0.43f;
        f->dy = 0.21f;
        o->set_input(o.get(), f.get());
        px[i] = bgra(64, 36, 0);
        ASSERT_EQ(voutput_cv_render(o.get(), px[i].get(), 0), 0);
        o->set_input(o.get(), nullptr);
    }
    int32_t compared = 0, differing_edges = 0;
    // The outermost pixels are left out because the 3 by 3 neighbourhood below would leave the
    // buffer.
    for (int32_t y = 1; y < 35; ++y) {
        for (int32_t x = 1; x < 63; ++x) {
            bool uniform = true;
            for (int32_t dy = -1; dy <= 1; ++dy) {
                for (int32_t dx = -1; dx <= 1; ++dx)
                    uniform &= at(px[0].get(), x + dx, y + dy) == at(px[0].get(), x, y);
            }
            // A neighbourhood of mixed colours in the plain render marks an edge, where the two
            // may differ. Elsewhere they have to agree exactly.
            if (!uniform) {
                differing_edges += at(px[0].get(), x, y) != at(px[1].get(), x, y);
                continue;
            }
            ++compared;
            EXPECT_EQ(at(px[1].get(), x, y), at(px[0].get(), x, y)) << x << "," << y;
        }
    }
    // Guards against a pass with nothing compared; 62 * 34 = 2108 pixels are visited.
    EXPECT_GT(compared, 1000);
    // The edges are smoothed.
    EXPECT_GT(differing_edges, 0);
}

using voutput_cv_death = voutput_cv_test;

TEST_F(voutput_cv_death, multisampling_levels_and_late_configuration_are_fatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    c3_ref<voutput_cv> o = voutput_cv_create(ctx.get());
    EXPECT_DEATH(voutput_cv_set_multisampling(o.get(), 2), "unsupported level 2");
    c3_ref<pixel_buffer> pb = bgra(8, 8, 0);
    ASSERT_EQ(voutput_cv_render(o.get(), pb.get(), 0), 0);
    // 4 is a supported level, so what is fatal here is the time: the first render has already
    // fixed the configuration.
    EXPECT_DEATH(voutput_cv_set_multisampling(o.get(), 4), "me->_first");
}

} // namespace
