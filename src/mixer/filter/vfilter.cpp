/*
 * Implements what the mixer's filters have in common: the links of the graph, the timed level of a
 * transition, painting into a texture, and drawing a frame or border. vfilter_init fills a table
 * of function pointers, and calls go through it so that a filter can replace single operations. A
 * filter registers with its inputs only while it has an output itself, so activation spreads
 * upstream from the first output and deactivation follows the last. prepare_frame marks the
 * texture buffer stale and get_texture rebuilds it. A finished transition can have itself detached
 * once painting is over.
 */
#include "mixer/filter/vfilter.hpp"

#include "foundation/tdu_log.hpp"
#include "mixer/context/vcontext_shader.hpp"
#include "mixer/context/voutput.hpp"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <algorithm>
#include <cstring>

const c3_class vfilter_class{"vfilter", &c3_obj_class};

namespace {

constexpr const char* k_mod = "vfilter";

// The duration of a filter that lists no duration property of its own.
const vprop_def k_base_duration{
    .prop_id = -1,
    .type_id = VPROP_TYPE_FLOAT32,
    .fmt_id = VPROP_FMT_DURATION,
    .name = "duration",
    .default_value = {.f32 = 1.0f},
};

// A filter has no lock of its own: it borrows its output's, so filters of one output exclude each
// other.
void _lock(vfilter* me) {
    me->vout->lock_op(me->vout);
}
void _unlock(vfilter* me) {
    me->vout->unlock_op(me->vout);
}

// Replaces input c, where null means none; the slot owns one reference. input_mask and input_count
// stay in step with the slots: a swap adds one and takes one, leaving the count as it was. An
// inactive filter only records the link, and _add_output passes it on to the input later.
void _put_input(vfilter* me, int32_t c, vfilter* f) {
    if (c < 0 || c >= me->input_count_max) {
        // Graphs come from journals and templates: a bad channel is refused
        // and the graph stays as it was.
        tdu_log(k_mod, TDU_LOG_WARNING, "put_input: channel %d out of bounds (%d inputs)", c,
                me->input_count_max);
        TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "channel out of bounds");
        return;
    }
    const bool active = me->output_count > 0;
    vfilter* old = me->inputs[c];
    if (old != f) {
        me->inputs[c] = f;
        if (f != nullptr) {
            c3_retain(f);
            me->input_mask |= 1 << c;
            ++me->input_count;
            // The new input gains its output before the old one loses its own. When _detach puts a
            // filter's input in the filter's place, that input thus never drops to zero outputs
            // and is not deactivated and activated again in between.
            if (active) f->add_output(f, me, c);
        }
        if (old != nullptr) {
            if (active) old->remove_output(old, me, c);
            c3_release(old);
            if (f == nullptr) me->input_mask &= ~(1 << c);
            --me->input_count;
        }
    }
    // The bit is raised for an emptied slot, and also when the same filter is put again.
    if (active) me->new_input_mask |= 1 << c;
}

void _remove_input(vfilter* me, int32_t c) {
    me->put_input(me, c, nullptr);
}

// Appends a link and takes a reference on o. Only the step from no output to one activates the
// filter; further outputs just lengthen the list.
void _add_output(vfilter* me, vfilter* o, int32_t c) {
    if (me->output_count >= VFILTER_MAX_OUTPUTS) TDU_FATAL(TDU_ERR_ILLEGAL_ARGUMENT, "too many outputs");
    me->outputs[me->output_count++] = {c3_retain(o), c};
    if (me->output_count != 1) return;
    // Inputs are activated before the filter itself.
    for (int32_t i = 0; i < me->input_count_max; ++i) {
        vfilter* in = me->inputs[i];
        if (in != nullptr) in->add_output(in, me, i);
    }
    // Makes the next prepare_frame report a change, even for a filter without update_frame.
    me->_first_update_after_activation = true;
    if (me->activate != nullptr) me->activate(me);
}

// Undoes _add_output. A link is found by filter and channel together, since one filter may take
// this one on several channels.
void _remove_output(vfilter* me, vfilter* o, int32_t c) {
    int32_t at = -1;
    for (int32_t i = 0; i < me->output_count; ++i) {
        if (me->outputs[i].output == o && me->outputs[i].channel == c) {
            at = i;
            break;
        }
    }
    if (at < 0) TDU_FATAL(TDU_ERR_ILLEGAL_ARGUMENT, "removing unexisting output");
    // Closing the gap keeps the list dense and in order, which _detach relies on when it takes
    // entry 0 again and again.
    for (int32_t i = at; i + 1 < me->output_count; ++i)
        me->outputs[i] = me->outputs[i + 1];
    --me->output_count;
    me->outputs[me->output_count] = {};
    c3_release(o);
    if (me->output_count != 0) return;
    // Inputs are told before the filter's own deactivate runs, the same order as on activation.
    for (int32_t i = 0; i < me->input_count_max; ++i) {
        vfilter* in = me->inputs[i];
        if (in != nullptr) in->remove_output(in, me, i);
    }
    if (me->deactivate != nullptr) me->deactivate(me);
}

// Prepares the inputs first, so that update_frame can see in new_input_frame_params_mask which of
// them reported a change. The result becomes this filter's bit in the mask of the filter that
// called.
bool _prepare_frame(vfilter* me) {
    // Counting the inputs met ends the loop early when the remaining slots are empty.
    int32_t seen = 0;
    for (int32_t c = 0; c < me->input_count_max && seen < me->input_count; ++c) {
        vfilter* in = me->inputs[c];
        if (in == nullptr) continue;
        ++seen;
        if (in->prepare_frame(in)) me->new_input_frame_params_mask |= 1 << c;
    }
    bool r;
    if (me->update_frame != nullptr) {
        r = me->update_frame(me, me->_first_update_after_activation);
        // The buffer was allocated for the earlier frame size, so the next get_texture has to make
        // a new one.
        if (r) me->_texbuf_invalidated = true;
    } else {
        r = me->_first_update_after_activation;
    }
    me->_first_update_after_activation = false;
    return r;
}

// Paints the filter into a framebuffer of its own and returns pointers to members, so they are
// good only while the filter lives and the buffer is kept. A static buffer is painted when it is
// made and then only on _texbuf_force_repaint; any other is painted at each call.
void _get_texture(vfilter* me, vcontext_tex** tex, const _TDU_GL_M3** tex_matrix) {
    bool repaint;
    if (me->_texbuf_force_repaint) {
        me->_texbuf_force_repaint = false;
        repaint = true;
    } else {
        repaint = !me->_texbuf_static;
    }
    if (me->_texbuf_invalidated) {
        // Releasing zeroes _texbuf_fb, which sends the code below into building a buffer of the
        // current size.
        if (me->_texbuf_fb != 0) _texbuf_release(me);
        me->_texbuf_invalidated = false;
    }
    const int32_t w = me->frame_params->width;
    const int32_t h = me->frame_params->height;
    if (me->_texbuf_fb == 0) {
        vcontext* ctx = me->vout->context.get();
        glGenFramebuffers(1, &me->_texbuf_fb);
        glBindFramebuffer(GL_FRAMEBUFFER, me->_texbuf_fb);
        vcontext_init_texture(ctx, &me->_texbuf_tex, 0);
        vcontext_write_texture(ctx, &me->_texbuf_tex, w, h, nullptr);
        vcontext_set_texture_params(ctx, &me->_texbuf_tex, GL_LINEAR, GL_LINEAR, GL_CLAMP_TO_EDGE,
                                    GL_CLAMP_TO_EDGE);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, me->_texbuf_tex.target[0],
                               me->_texbuf_tex.name[0], 0);
        glGenRenderbuffers(1, &me->_texbuf_depth);
        glBindRenderbuffer(GL_RENDERBUFFER, me->_texbuf_depth);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, w, h);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, me->_texbuf_depth);
        VCONTEXT_FB_CHECK();
        VCONTEXT_GL_CHECK();
        glBindTexture(me->_texbuf_tex.target[0], 0);
        me->_texbuf_matrix = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
        // New storage has undefined contents, so even a static buffer must be painted now.
        repaint = true;
    }
    if (repaint) {
        voutput_push_framebuffer(me->vout, me->_texbuf_fb, w, h);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glDisable(GL_STENCIL_TEST);
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_BLEND);
        _TDU_GL_M4 m = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
        // The filter's frame (x in [-A, A]) fills the buffer.
        const float inv = 1.0f / me->vout->frame_aspect_ratio;
        // Elements 0, 4, 8 and 12 are the x row of the column-major matrix. At an aspect of 16:9,
        // x = 1.778 becomes 1, the edge of clip space; y is left alone.
        m.m[0] *= inv;
        m.m[4] *= inv;
        m.m[8] *= inv;
        m.m[12] *= inv;
        me->paint(me, &m);
        voutput_pop_framebuffer(me->vout);
    }
    *tex = &me->_texbuf_tex;
    *tex_matrix = &me->_texbuf_matrix;
}

// Brings the level to time t, which is in milliseconds like d. Without a run in progress or a
// start flag the level stays as it is.
void _update_level(vfilter* me, int32_t t) {
    const float d = me->_duration.value.f32 * 1000.0f;
    // A start asked for during a run waits here, its flag still set, until that run has ended.
    if (me->_start_flag && !me->_is_running) {
        me->_direction = me->_start_direction;
        const float x = me->_direction ? me->_level : 1.0f - me->_level;
        // Backdates the start so that the run goes on from the present level. With a duration of 2
        // s, level 0.25 going up and t = 10000, x * d is 500 and the start 9500; at t = 10500 the
        // level is 1000 / 2000 = 0.5.
        me->_start_timestamp = t - static_cast<int32_t>(x * d);
        me->_start_flag = false;
        me->_is_running = true;
    }
    if (!me->_is_running) return;
    // A duration of zero or less ends the run at once with p = 1 instead of dividing by zero.
    const float p = d > 0.0f ? static_cast<float>(t - me->_start_timestamp) / d : 1.0f;
    if (me->_direction) {
        me->_level = p;
        if (p >= 1.0f) {
            // A frame may come after the end of the run and find p above 1, so the level is set to
            // the exact end value.
            me->_level = 1.0f;
            me->_is_running = false;
        }
    } else {
        me->_level = 1.0f - p;
        if (me->_level <= 0.0f) {
            me->_level = 0.0f;
            me->_is_running = false;
        }
    }
}

// Only raises the flag: the start time is taken by the next _update_level, which is given the
// time.
void _start(vfilter* me) {
    me->lock(me);
    me->_start_flag = true;
    me->unlock(me);
}
// The level stays where it stands, so a later start goes on from there.
void _stop(vfilter* me) {
    me->lock(me);
    me->_start_flag = false;
    me->_is_running = false;
    me->unlock(me);
}
// Puts the level at the beginning of its way, 0 for in and 1 for out, so that a start from rest
// takes the full duration.
void _move(vfilter* me, bool in) {
    me->lock(me);
    me->_level = in ? 0.0f : 1.0f;
    me->_start_direction = in;
    me->_start_flag = true;
    me->unlock(me);
}
void _move_in(vfilter* me) {
    _move(me, true);
}
void _move_out(vfilter* me) {
    _move(me, false);
}
void _set_level(vfilter* me, float v) {
    me->lock(me);
    me->_level = v;
    me->unlock(me);
}
// The start time of a run is kept: 500 ms into an upward run, changing 1 s to 2 s takes the level
// from 0.5 to 0.25 at the next update.
void _set_duration(vfilter* me, float v) {
    me->lock(me);
    me->_duration.value.f32 = v;
    me->unlock(me);
}
// Counts from the next start on; a run in progress keeps the _direction it began with.
void _set_direction(vfilter* me, bool v) {
    me->lock(me);
    me->_start_direction = v;
    me->unlock(me);
}
void _set_autodetach(vfilter* me, bool v) {
    me->lock(me);
    me->_auto_detach = v;
    me->unlock(me);
}
void _set_highlighted_channel(vfilter* me, int32_t c) {
    me->highlighted_channel = c;
}
void _set_inside_channel(vfilter* me, int32_t c) {
    me->_inside_channel = c;
}
void _set_outside_channel(vfilter* me, int32_t c) {
    me->_outside_channel = c;
}
// The common version knows a single channel, and another count is fatal; a filter that takes
// several has to install its own function.
void _set_inside_channels(vfilter* me, const int32_t* list, int32_t n) {
    if (n != 1) TDU_FATAL(TDU_ERR_NOT_IMPLEMENTED, "set_inside_channels() not implemented");
    me->_inside_channel = list[0];
}
void _set_outside_channels(vfilter* me, const int32_t* list, int32_t n) {
    if (n != 1) TDU_FATAL(TDU_ERR_NOT_IMPLEMENTED, "set_outside_channels() not implemented");
    me->_outside_channel = list[0];
}

// Takes the filter out of the graph by giving each of its outputs input c instead, or null when c
// is out of range. The loop ends because each put_input is expected to remove entry 0 from the
// list.
void _detach(vfilter* me, int32_t c) {
    // The outputs' slots may hold the last references, and the loop still reads the filter after
    // they let go.
    c3_retain(me);
    vfilter* r = c >= 0 && c < me->input_count_max ? me->inputs[c] : nullptr;
    while (me->output_count > 0) {
        vfilter_output o = me->outputs[0];
        o.output->put_input(o.output, o.channel, r);
    }
    c3_release(me);
}

// Frees the GL objects once the last output is gone. Their names are set back to 0 and _helper_ok
// to false, so a filter activated again builds them anew on first use.
void _deactivate(vfilter* me) {
    const bool any = me->_texbuf_fb != 0 || me->_helper_vbo != 0 || me->_helper_vao_frame != 0 ||
                     me->_helper_vao_border != 0 || me->free_gl_rscs != nullptr;
    if (!any) return;
    // The output's painting context, and afterwards whatever context the
    // calling thread had current. Vertex arrays and framebuffers are not
    // shared between contexts: the ones painting made exist only there, and
    // deleting their names in any other context would free nothing, or
    // another context's objects that happen to carry the same names.
    vgl_scope scope(me->vout->native_context);
    if (me->_texbuf_fb != 0) _texbuf_release(me);
    if (me->_helper_vao_frame != 0) glDeleteVertexArrays(1, &me->_helper_vao_frame);
    if (me->_helper_vao_border != 0) glDeleteVertexArrays(1, &me->_helper_vao_border);
    if (me->_helper_vbo != 0) glDeleteBuffers(1, &me->_helper_vbo);
    me->_helper_vao_frame = me->_helper_vao_border = me->_helper_vbo = 0;
    me->_helper_ok = false;
    // Called inside the scope, so the filter's own objects are freed in the same context.
    if (me->free_gl_rscs != nullptr) me->free_gl_rscs(me);
    VCONTEXT_GL_CHECK();
}

// Puts both shapes in one buffer: frame positions at byte 0 and texture coordinates at 32 (4
// vertices of 8 bytes each), border positions at 64 and texture coordinates at 144 (10 vertices
// each), 224 bytes in all. New helper sizes show only after _helper_ok has been cleared.
void _build_helper(vfilter* me) {
    const float w = me->_helper_w, h = me->_helper_h;
    const float bw = me->_helper_bw, bh = me->_helper_bh;
    const bool ring = bw > 0.0f || bh > 0.0f;
    float v[56] = {-w, -h, w, -h, -w, h, w, h, 0, 0, 1, 0, 0, 1, 1, 1};
    if (ring) {
        const float X = w + bw, Y = h + bh;
        // The strip alternates outer and inner corners and ends with the first pair again, which
        // closes the ring: 5 pairs, 8 triangles.
        const float pos[20] = {-X, -Y, -w, -h, -X, Y, -w, h, X, Y, w, h, X, -Y, w, -h, -X, -Y, -w, -h};
        const float tex[20] = {0, 0, 0, 0, 0, 1, 0, 1, 1, 1, 1, 1, 1, 0, 1, 0, 0, 0, 0, 0};
        memcpy(v + 16, pos, sizeof pos);
        memcpy(v + 36, tex, sizeof tex);
    }
    if (me->_helper_vbo == 0) glGenBuffers(1, &me->_helper_vbo);
    glBindBuffer(GL_ARRAY_BUFFER, me->_helper_vbo);
    glBufferData(GL_ARRAY_BUFFER, ring ? 224 : 64, v, GL_STATIC_DRAW);
    // The two arrays are made together, so testing one name is enough.
    if (me->_helper_vao_frame == 0) {
        glGenVertexArrays(1, &me->_helper_vao_frame);
        glGenVertexArrays(1, &me->_helper_vao_border);
    }
    glBindVertexArray(me->_helper_vao_frame);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, reinterpret_cast<const void*>(0));
    glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, 0, reinterpret_cast<const void*>(32));
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(2);
    glBindVertexArray(me->_helper_vao_border);
    if (ring) {
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, reinterpret_cast<const void*>(64));
        glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, 0, reinterpret_cast<const void*>(144));
        // Attribute 2 stays off in the border's array, unlike the frame's; vfilter_draw_border
        // turns it on for a textured draw only.
        glEnableVertexAttribArray(0);
    }
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    VCONTEXT_GL_CHECK();
    me->_helper_ok = true;
}

} // namespace

// Fills the table and the defaults, so a filter has to install its own functions after this call.
// activate, update_frame and free_gl_rscs may stay null, but paint is called without a test and
// must be set.
void vfilter_init(vfilter* me, voutput* vout) {
    me->interface_version = VFILTER_INTERFACE_VERSION;
    me->lock = _lock;
    me->unlock = _unlock;
    me->put_input = _put_input;
    me->remove_input = _remove_input;
    me->add_output = _add_output;
    me->remove_output = _remove_output;
    me->prepare_frame = _prepare_frame;
    me->deactivate = _deactivate;
    me->detach = _detach;
    me->set_highlighted_channel = _set_highlighted_channel;
    me->_duration.def = &k_base_duration;
    me->_duration.value.f32 = 1.0f;
    me->_direction = true;
    me->_update_level = _update_level;
    me->start = _start;
    me->stop = _stop;
    me->set_level = _set_level;
    me->set_duration = _set_duration;
    me->set_direction = _set_direction;
    me->set_autodetach = _set_autodetach;
    me->move_in = _move_in;
    me->move_out = _move_out;
    me->set_inside_channel = _set_inside_channel;
    me->set_outside_channel = _set_outside_channel;
    me->set_inside_channels = _set_inside_channels;
    me->set_outside_channels = _set_outside_channels;
    me->get_texture = _get_texture;
    me->zoom = 1.0f;
    me->highlighted_channel = -1;
    me->_replacement_channel = -1;
    me->vout = vout;
    // An output may be its own vout; a reference to itself would keep it alive for good. The
    // destructor makes the same test.
    if (vout != me) c3_retain(vout);
    me->_helper_w = vout != me ? vout->frame_aspect_ratio : 16.0f / 9.0f;
    me->_helper_h = 1.0f;
    me->_helper_ok = false;
}

// Inputs are just released, without remove_output: each active link holds a reference on this
// filter from the other end, so by now no output is left and the inputs no longer list it.
vfilter::~vfilter() {
    for (int32_t i = 0; inputs != nullptr && i < input_count_max; ++i) {
        c3_release(inputs[i]);
        inputs[i] = nullptr;
    }
    if (vout != nullptr && vout != this) c3_release(vout);
}

void vfilter::dealloc() {
    // The values must be cleared before the base dealloc, while the property list can still be
    // read.
    for (int32_t i = 0; i < _prop_cnt; ++i) {
        vfilter_prop* p = _prop_lst[i];
        if (p != nullptr && p->def != nullptr) vprop_clear(p->def, &p->value);
    }
    c3_obj::dealloc();
}

void vfilter_set_prop(vfilter* me, int32_t index, const vprop_value* value) {
    // A bad index is a programming error here, while vfilter_get_prop_def answers it with null.
    TDU_ASSERT(index >= 0 && index < me->_prop_cnt);
    vfilter_prop* p = me->_prop_lst[index];
    vprop_copy(p->def, value, &p->value);
    p->modified = true;
}

int32_t vfilter_get_prop_count(vfilter* me) {
    return me->_prop_cnt;
}

const vprop_def* vfilter_get_prop_def(vfilter* me, int32_t index) {
    if (index < 0 || index >= me->_prop_cnt) return nullptr;
    return me->_prop_def_lst[index];
}

float vfilter_get_duration(vfilter* me) {
    return me->_duration.value.f32;
}

void vfilter_paint_input(vfilter* me, int32_t c, const _TDU_GL_M4* m) {
    vfilter* in = me->inputs[c];
    if (in != nullptr) in->paint(in, m);
    // With auto-detach on and the transition neither running nor about to start, the channel just
    // painted is chosen to take the filter's place. The test of _replacement_channel lets only one
    // callback be pending at a time.
    if (me->_auto_detach && !me->_is_running && !me->_start_flag && me->_replacement_channel < 0) {
        me->_replacement_channel = c;
        // Keeps the filter alive until _post_painting_detach, which gives this reference back.
        c3_retain(me);
        voutput_add_post_painting_callback(me->vout, _post_painting_detach, me);
    }
}

void _post_painting_detach(void* ctx) {
    auto* me = static_cast<vfilter*>(ctx);
    TDU_ASSERT(me->_replacement_channel >= 0);
    me->detach(me, me->_replacement_channel);
    me->_replacement_channel = -1;
    // Comes last, as this may be the final reference once the outputs have let go.
    c3_release(me);
}

void vfilter_draw_frame(vfilter* me, bool with_tex) {
    if (!me->_helper_ok) _build_helper(me);
    glBindVertexArray(me->_helper_vao_frame);
    // The switch is stored in the vertex array, so it has to be turned on again for the next
    // textured draw.
    if (!with_tex) glDisableVertexAttribArray(2);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    if (!with_tex) glEnableVertexAttribArray(2);
    glBindVertexArray(0);
}

void vfilter_draw_border(vfilter* me, bool with_tex) {
    if (me->_helper_bw <= 0.0f && me->_helper_bh <= 0.0f) return;
    if (!me->_helper_ok) _build_helper(me);
    glBindVertexArray(me->_helper_vao_border);
    if (with_tex) glEnableVertexAttribArray(2);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 10);
    if (with_tex) glDisableVertexAttribArray(2);
    glBindVertexArray(0);
}

// Gives part i of n its share of the level, with starts o spans apart: o = 1 runs the parts one
// after another, o = 0 all together. For n = 3 and o = 0.5, d is 2, so each part lasts 0.5 and
// they start at 0, 0.25 and 0.5; at level 0.5 they stand at 1, 0.5 and 0.
float vfilter_get_stagger_level(vfilter* me, int32_t i, int32_t n, float o) {
    const float d = static_cast<float>(n) + static_cast<float>(n - 1) * (o - 1.0f);
    const float span = 1.0f / d;
    const float start = static_cast<float>(i) * o * span;
    const float x = (me->_level - start) / span;
    return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f;
}

void vfilter_texbuf_get_texture(vfilter* me, vcontext_tex** tex, const _TDU_GL_M3** tex_matrix) {
    _get_texture(me, tex, tex_matrix);
}

// Needs the context in which the framebuffer was made to be current, since framebuffer names are
// not shared between contexts.
void _texbuf_release(vfilter* me) {
    TDU_ASSERT(me->_texbuf_fb);
    if (me->_texbuf_depth != 0) glDeleteRenderbuffers(1, &me->_texbuf_depth);
    if (me->_texbuf_color_res != 0) glDeleteRenderbuffers(1, &me->_texbuf_color_res);
    vcontext_delete_texture(me->vout->context.get(), &me->_texbuf_tex);
    glDeleteFramebuffers(1, &me->_texbuf_fb);
    if (me->_texbuf_fb_res != 0) glDeleteFramebuffers(1, &me->_texbuf_fb_res);
    me->_texbuf_fb = me->_texbuf_depth = me->_texbuf_color_res = me->_texbuf_fb_res = 0;
    VCONTEXT_GL_CHECK();
}

// Computes a * b with columns stored one after another, element (row, c) at 4 * c + row; applied
// to a point, b acts first.
_TDU_GL_M4 vfilter_m4_mul(const _TDU_GL_M4& a, const _TDU_GL_M4& b) {
    _TDU_GL_M4 r;
    for (int c = 0; c < 4; ++c) {
        for (int row = 0; row < 4; ++row) {
            float v = 0.0f;
            for (int k = 0; k < 4; ++k)
                v += a.m[4 * k + row] * b.m[4 * c + k];
            r.m[4 * c + row] = v;
        }
    }
    return r;
}

_TDU_GL_M3 vfilter_m3_mul(const _TDU_GL_M3& a, const _TDU_GL_M3& b) {
    _TDU_GL_M3 r;
    for (int c = 0; c < 3; ++c) {
        for (int row = 0; row < 3; ++row) {
            float v = 0.0f;
            for (int k = 0; k < 3; ++k)
                v += a.m[3 * k + row] * b.m[3 * c + k];
            r.m[3 * c + row] = v;
        }
    }
    return r;
}

// The same as m times a translation, so the shift is in the coordinates m starts from; only the
// last column changes.
_TDU_GL_M4 vfilter_m4_translated(const _TDU_GL_M4& m, float x, float y, float z) {
    _TDU_GL_M4 r = m;
    for (int row = 0; row < 4; ++row)
        r.m[12 + row] += m.m[row] * x + m.m[4 + row] * y + m.m[8 + row] * z;
    return r;
}

// Both matrices are already stored by columns, hence no transposition. This goes before
// vfilter_sample_texels, which measures the texture bound here.
void vfilter_use_tex_program(vfilter* me, const _TDU_GL_M4* mvp, const _TDU_GL_M3* tex_matrix,
                             const vcontext_tex* tex) {
    vcontext_shader* s = vcontext_use_tex_program(me->vout->context.get(), tex);
    glUniformMatrix4fv(vcontext_shader_uniform(s, VRES_SHADER_U_MVP_MATRIX), 1, GL_FALSE, mvp->m);
    glUniformMatrix3fv(vcontext_shader_uniform(s, VRES_SHADER_U_TEX_MATRIX), 1, GL_FALSE, tex_matrix->m);
}

// Describes the frame quad as x = 2w * s - w and y = 2h * t - h: texture coordinates 0 and 1 land
// on the corners that _build_helper writes.
void vfilter_frame_quad_map(const vfilter* me, float (&q)[6]) {
    const float w = me->_helper_w, h = me->_helper_h;
    q[0] = 2.0f * w;
    q[1] = 0.0f;
    q[2] = 0.0f;
    q[3] = 2.0f * h;
    q[4] = -w;
    q[5] = -h;
}

// Turns on exact sampling when the whole chain of transforms maps texels to pixels at the sizes of
// the current target and texture. On false the sampling is left as it was.
bool vfilter_sample_texels(vfilter* me, const _TDU_GL_M4* mvp, const _TDU_GL_M3* tex_matrix,
                           const vcontext_tex* tex, const float (&attr_to_pos)[6]) {
    if (tex == nullptr || (tex->rgba_name == 0 && (tex->mode != 0 || tex->target[0] != GL_TEXTURE_2D))) {
        return false;
    }
    const voutput_fb_ref* top = voutput_get_top_fb(me->vout);
    if (top == nullptr) return false;
    // vcontext_use_tex_program left the texture bound on unit 0.
    GLint tw = 0, th = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &tw);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &th);
    if (!vcontext_maps_texels_to_pixels(mvp->m, attr_to_pos, tex_matrix->m, top->width, top->height, tw,
                                        th)) {
        return false;
    }
    vcontext_sample_texels_exactly(me->vout->context.get(), true);
    return true;
}

namespace {

// The draw framebuffer's colour attachment as a copy target: a single-sampled,
// linear RGBA8 renderbuffer or 2D texture level, all channels written.
bool _copy_target(GLenum* target, GLuint* name, GLint* level) {
    GLint samples = 0;
    glGetIntegerv(GL_SAMPLE_BUFFERS, &samples);
    GLboolean mask[4] = {GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE};
    glGetBooleanv(GL_COLOR_WRITEMASK, mask);
    // An image copy ignores the colour mask, so a target with a masked channel has to be drawn to
    // instead.
    if (samples != 0 || !mask[0] || !mask[1] || !mask[2] || !mask[3]) return false;
    auto param = [](GLenum pname) {
        GLint v = 0;
        glGetFramebufferAttachmentParameteriv(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, pname, &v);
        return v;
    };
    const GLint type = param(GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE);
    if (type != GL_RENDERBUFFER && type != GL_TEXTURE) return false;
    for (GLenum size : {GL_FRAMEBUFFER_ATTACHMENT_RED_SIZE, GL_FRAMEBUFFER_ATTACHMENT_GREEN_SIZE,
                        GL_FRAMEBUFFER_ATTACHMENT_BLUE_SIZE, GL_FRAMEBUFFER_ATTACHMENT_ALPHA_SIZE}) {
        if (param(size) != 8) return false;
    }
    if (param(GL_FRAMEBUFFER_ATTACHMENT_COMPONENT_TYPE) != GL_UNSIGNED_NORMALIZED ||
        param(GL_FRAMEBUFFER_ATTACHMENT_COLOR_ENCODING) != GL_LINEAR) {
        return false;
    }
    // The copy addresses layer 0 of a plain 2D texture, so layered attachments and cube faces are
    // refused.
    if (type == GL_TEXTURE && (param(GL_FRAMEBUFFER_ATTACHMENT_LAYERED) != GL_FALSE ||
                               param(GL_FRAMEBUFFER_ATTACHMENT_TEXTURE_CUBE_MAP_FACE) != 0)) {
        return false;
    }
    *target = type == GL_TEXTURE ? GL_TEXTURE_2D : GL_RENDERBUFFER;
    *name = static_cast<GLuint>(param(GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME));
    *level = type == GL_TEXTURE ? param(GL_FRAMEBUFFER_ATTACHMENT_TEXTURE_LEVEL) : 0;
    return *name != 0;
}

} // namespace

// Tries to do a textured draw as a copy. False means that no pixel was set and the caller still
// has to draw; true means that the draw is done, even if clipping left nothing of it.
bool vfilter_copy_texels(vfilter* me, const _TDU_GL_M4* mvp, const _TDU_GL_M3* tex_matrix,
                         const vcontext_tex* tex, const float (&attr_to_pos)[6], const float (&box)[4]) {
    // Only a picture's RGBA copy, which the context makes as RGBA8 from RGBA
    // bytes: the same layout as the buffers the outputs paint into, so that
    // the copy is a copy of bytes (another layout would make the GL shade).
    if (tex == nullptr || tex->rgba_name == 0 || glIsEnabled(GL_BLEND)) return false;
    const voutput_fb_ref* top = voutput_get_top_fb(me->vout);
    if (top == nullptr) return false;
    GLenum dst_target = 0;
    GLuint dst = 0;
    GLint dst_level = 0;
    if (!_copy_target(&dst_target, &dst, &dst_level)) return false;
    glActiveTexture(GL_TEXTURE0);
    // A waiting picture's copy gets its storage here, and below only the
    // texels the copy takes.
    vcontext_tex_rgba_ready(tex, 0, 0, 0, 0);
    glBindTexture(GL_TEXTURE_2D, tex->rgba_name);
    GLint tw = 0, th = 0, format = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &tw);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &th);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
    vcontext_copy_plan p;
    if (format != GL_RGBA8 || !vcontext_plan_texel_copy(mvp->m, attr_to_pos, tex_matrix->m, box, top->width,
                                                        top->height, tw, th, &p)) {
        return false;
    }
    // Window rectangle, clipped to the scissor box as the draw would be;
    // the copy itself knows no scissor.
    int32_t x0 = top->x + p.x0, x1 = top->x + p.x1, y0 = top->y + p.y0, y1 = top->y + p.y1;
    if (glIsEnabled(GL_SCISSOR_TEST)) {
        GLint sb[4] = {0, 0, 0, 0};
        glGetIntegerv(GL_SCISSOR_BOX, sb);
        x0 = std::max(x0, sb[0]);
        y0 = std::max(y0, sb[1]);
        x1 = std::min(x1, sb[0] + sb[2]);
        y1 = std::min(y1, sb[1] + sb[3]);
    }
    if (x0 >= x1 || y0 >= y1) return true; // the draw sets no pixel
    // The source moves along with the clipped edge: 10 columns cut off at the left make sx =
    // p.src_x + 10.
    const int32_t sx = p.src_x + (x0 - (top->x + p.x0));
    const int32_t dy = y0 - (top->y + p.y0);
    const int32_t rows = y1 - y0;
    // The lowest source row needed. Flipped, the source runs down as the target runs up: src_y =
    // 99, dy = 10 and 20 rows give 99 - 10 - 19 = 70, so rows 70 to 89 are taken.
    const int32_t sy0 = p.flip_y ? p.src_y - dy - (rows - 1) : p.src_y + dy;
    // A waiting picture onto an output that paints into a texture: converted
    // straight into it.
    if (dst_target == GL_TEXTURE_2D && vcontext_tex_convert_into(tex, sx, sy0, sx + (x1 - x0), sy0 + rows,
                                                                 dst, dst_level, x0, y0, p.flip_y)) {
        VCONTEXT_GL_CHECK();
        return true;
    }
    // Rows the other way: from a waiting picture's copy that holds them
    // bottom first, in one piece, else one copy a row (a mirrored copy would
    // be shaded).
    const uint32_t up =
        p.flip_y ? vcontext_tex_rgba_bottom_up_ready(tex, sx, sy0, sx + (x1 - x0), sy0 + rows) : 0;
    if (up != 0) {
        // Stored bottom first, row r lies at th - 1 - r. With th = 100 and rows 70 to 89, row 89
        // comes first, at 100 - 70 - 20 = 10.
        glCopyImageSubData(up, GL_TEXTURE_2D, 0, sx, th - sy0 - rows, 0, dst, dst_target, dst_level, x0, y0,
                           0, x1 - x0, rows, 1);
    } else if (!p.flip_y) {
        vcontext_tex_rgba_ready(tex, sx, sy0, sx + (x1 - x0), sy0 + rows);
        glCopyImageSubData(tex->rgba_name, GL_TEXTURE_2D, 0, sx, p.src_y + dy, 0, dst, dst_target, dst_level,
                           x0, y0, 0, x1 - x0, y1 - y0, 1);
    } else {
        // The texels must be ready before the first row is copied; the earlier call asked for an
        // empty rectangle only.
        vcontext_tex_rgba_ready(tex, sx, sy0, sx + (x1 - x0), sy0 + rows);
        for (int32_t y = y0; y < y1; ++y) {
            glCopyImageSubData(tex->rgba_name, GL_TEXTURE_2D, 0, sx, p.src_y - dy - (y - y0), 0, dst,
                               dst_target, dst_level, x0, y, 0, x1 - x0, 1, 1);
        }
    }
    VCONTEXT_GL_CHECK();
    return true;
}
