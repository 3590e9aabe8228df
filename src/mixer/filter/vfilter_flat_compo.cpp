/*
 * Paints the inputs of a composer as textured shapes, one element per present input. While
 * _setup_done is false, a paint at a non-zero level first runs _setup, which assigns inputs to
 * elements and lets the setup hook build their shapes. Each such paint then resets matrices and
 * fetches textures, calls the update hook, and draws the elements in order between the before and
 * after hooks. At level 0 the input of the outside channel is painted instead. Freeing the GL
 * resources drops the shapes and clears _setup_done, so the next composed paint builds them again.
 */
#include "mixer/filter/vfilter_flat_compo.hpp"

#include "foundation/tdu_err.hpp"
#include "mixer/context/vcontext_shader.hpp"
#include "mixer/context/voutput.hpp"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <cstdint>
#include <new>

const c3_class vfilter_flat_compo_class{"vfilter_flat_compo", &vfilter_composer_class};

namespace {

// Positions and texture coordinates come from the same buffer of two floats per vertex. The buffer
// has to be bound before glVertexAttribPointer, which records the current GL_ARRAY_BUFFER for the
// attribute. The vertex array is created on first use, so a GL context must be current.
void _bind_shape(vfilter_flat_compo* me, const vgeom_shape* shape, bool with_tex) {
    if (me->_vao == 0) glGenVertexArrays(1, &me->_vao);
    glBindVertexArray(me->_vao);
    glBindBuffer(GL_ARRAY_BUFFER, shape->buffer);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(0);
    if (with_tex) {
        glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray(2);
    } else {
        // The vertex array remembers enabled attributes, so attribute 2 would otherwise stay on
        // from an earlier textured draw.
        glDisableVertexAttribArray(2);
    }
}

void _unbind() {
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
}

// Packs the non-null inputs into consecutive elements in channel order. With inputs on channels 0
// and 2 and outside channel 2, element 0 gets channel 0, element 1 gets channel 2 and
// _outside_element becomes 1. If the outside channel has no input, _outside_element stays 0.
void _setup(vfilter_flat_compo* me) {
    int32_t n = 0;
    me->_outside_element = 0;
    for (int32_t c = 0; c < me->input_count_max && n < VFILTER_COMPOSER_INPUT_COUNT; ++c) {
        if (me->inputs[c] == nullptr) continue;
        if (c == me->_outside_channel) me->_outside_element = n;
        me->_elements[n++].channel = c;
    }
    for (int32_t k = n; k < VFILTER_COMPOSER_INPUT_COUNT; ++k)
        me->_elements[k].channel = -1;
    me->_element_count = n;
    me->_aspect = me->vout->frame_aspect_ratio;
    // The hook runs after the element count and the aspect are stored because it may build shapes
    // from them, as the picture-in-picture does.
    if (me->setup != nullptr) me->setup(me);
    me->_setup_done = true;
}

void _paint(vfilter* self, const _TDU_GL_M4* m) {
    auto* me = static_cast<vfilter_flat_compo*>(self);
    me->_update_level(me, me->vout->paint_timestamp);
    if (me->_level == 0.0f) {
        vfilter_paint_input(me, me->_outside_channel, m);
        return;
    }
    if (!me->_setup_done) _setup(me);
    const float a = me->_aspect;
    // Frame point (x, y) in [-A, A] x [-1, 1] to (x / 2A + 0.5, y / 2 + 0.5).
    const _TDU_GL_M3 s = {{1.0f / (2.0f * a), 0, 0, 0, 0.5f, 0, 0.5f, 0.5f, 1}};
    for (int32_t k = 0; k < me->_element_count; ++k) {
        vfilter_flat_compo_element& e = me->_elements[k];
        vfilter* in = me->inputs[e.channel];
        // The matrix starts afresh from the filter's own in each paint, since an update hook may
        // multiply onto it; without the reset its placement would pile up from paint to paint.
        e.matrix = *m;
        // Cleared before the null test, so that an input removed since the setup is not drawn with
        // the texture of an earlier paint.
        e.tex = nullptr;
        if (in == nullptr) continue; // removed since the setup
        const _TDU_GL_M3* tm = nullptr;
        in->get_texture(in, &e.tex, &tm);
        e.tex_matrix = vfilter_m3_mul(*tm, s);
    }
    if (me->update != nullptr) me->update(me);
    for (int32_t k = 0; k < me->_element_count; ++k) {
        vfilter_flat_compo_element& e = me->_elements[k];
        const bool drawn = e.tex != nullptr && e.shape.buffer != 0 && e.shape.count > 0;
        if (k == 0 && !drawn) voutput_clear_owed(me->vout, me);
        // A picture that the element samples is made ready before anything
        // of the element is drawn, so that the GL runs the element's draws
        // (a border, then the picture) in one go.
        if (drawn && !(e.shape.is_box && e.shape.count == 4) && e.tex->rgba_name != 0)
            vcontext_tex_rgba_ready(e.tex, 0, 0, INT32_MAX, INT32_MAX);
        // Both hooks run even for an element that is not drawn, so a hook has to check the
        // element's texture and shape itself if it depends on them. This one runs before the
        // texture program is chosen, which leaves it free to select another program for its own
        // drawing.
        if (me->before_element != nullptr) me->before_element(me, k);
        if (drawn) {
            // The shapes' vertices are their own texture coordinates.
            static constexpr float k_same[6] = {1, 0, 0, 1, 0, 0};
            // A direct texel copy is tried only for a plain four-vertex box. When it is refused,
            // or for other shapes, the element is drawn with the texture program below.
            const bool copied = e.shape.is_box && e.shape.count == 4 &&
                                vfilter_copy_texels(me, &e.matrix, &e.tex_matrix, e.tex, k_same, e.shape.box);
            if (!copied) {
                vfilter_use_tex_program(me, &e.matrix, &e.tex_matrix, e.tex);
                const bool exact = vfilter_sample_texels(me, &e.matrix, &e.tex_matrix, e.tex, k_same);
                _bind_shape(me, &e.shape, true);
                glDrawArrays(static_cast<GLenum>(e.shape.mode), 0, e.shape.count);
                // Exact sampling is a state of the context, so it is switched off again before
                // another draw can inherit it.
                if (exact) vcontext_sample_texels_exactly(me->vout->context.get(), false);
                _unbind();
            }
        }
        if (me->after_element != nullptr) me->after_element(me, k);
    }
    VCONTEXT_GL_CHECK();
}

// Element 0 is drawn first, opaquely, with the filter's own matrix (the
// slot and the picture-in-picture move only the later elements): a box
// shape over the whole frame covers it.
bool _covers_frame(vfilter* self) {
    auto* me = static_cast<vfilter_flat_compo*>(self);
    // What paint does first; the same timestamp gives the same level.
    me->_update_level(me, me->vout->paint_timestamp);
    if (me->_level == 0.0f || !me->_setup_done || me->_element_count < 1) return false;
    const vfilter_flat_compo_element& e = me->_elements[0];
    const float a = me->_aspect;
    return me->inputs[e.channel] != nullptr && e.shape.is_box && e.shape.count == 4 && e.shape.box[0] <= -a &&
           e.shape.box[1] <= -1.0f && e.shape.box[2] >= a && e.shape.box[3] >= 1.0f && !glIsEnabled(GL_BLEND);
}

} // namespace

// Goes through all element slots, not just the first _element_count. If elements 0 and 2 share
// buffer 7, the pass for element 0 zeroes both and deletes 7 once; the pass for element 2 then
// finds 0 and skips it.
void vfilter_flat_compo_free_gl_rscs(vfilter* self) {
    auto* me = static_cast<vfilter_flat_compo*>(self);
    // Elements may share one buffer: delete each name once.
    for (int32_t k = 0; k < VFILTER_COMPOSER_INPUT_COUNT; ++k) {
        const uint32_t b = me->_elements[k].shape.buffer;
        if (b == 0) continue;
        for (int32_t j = k; j < VFILTER_COMPOSER_INPUT_COUNT; ++j) {
            if (me->_elements[j].shape.buffer != b) continue;
            me->_elements[j].shape.buffer = 0;
            me->_elements[j].shape.count = 0;
        }
        glDeleteBuffers(1, &b);
    }
    if (me->_vao != 0) glDeleteVertexArrays(1, &me->_vao);
    me->_vao = 0;
    me->_setup_done = false;
}

// The composer's init comes first, so that the three function pointers set here replace whatever
// it installed. A subclass that wants to chain to free_gl_rscs has to save the pointer after this
// call.
void vfilter_flat_compo_init(vfilter_flat_compo* me, voutput* vout) {
    vfilter_composer_init(me, vout);
    me->paint = _paint;
    me->covers_frame = _covers_frame;
    me->free_gl_rscs = vfilter_flat_compo_free_gl_rscs;
}

c3_ref<vfilter_flat_compo> vfilter_flat_compo_create(voutput* vout) {
    auto* me = new (std::nothrow) vfilter_flat_compo();
    if (me == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "cannot alloc vfilter_flat_compo object");
    c3_ref<vfilter_flat_compo> r = c3_ref<vfilter_flat_compo>::adopt(me);
    vfilter_flat_compo_init(me, vout);
    return r;
}

// The colour is split from the top byte down: 0xFF800040 gives red 1.0, green 0.502, blue 0.0 and
// alpha 0.251. A shape without a buffer or vertices draws nothing, so callers may pass one that
// has not been built. The colour program stays current afterwards.
void vfilter_flat_compo_draw_color(vfilter_flat_compo* me, const vgeom_shape* shape, const _TDU_GL_M4* matrix,
                                   uint32_t rgba) {
    if (shape->buffer == 0 || shape->count <= 0) return;
    vcontext_shader* s = vcontext_mixer_of(me->vout->context.get())->color_shader;
    glUseProgram(s->program);
    glUniformMatrix4fv(vcontext_shader_uniform(s, VRES_SHADER_U_MVP_MATRIX), 1, GL_FALSE, matrix->m);
    glUniform1i(vcontext_shader_uniform(s, VRES_SHADER_U_MODE), 0);
    glUniform4f(vcontext_shader_uniform(s, VRES_SHADER_U_COLOR), static_cast<float>(rgba >> 24) / 255.0f,
                static_cast<float>((rgba >> 16) & 0xff) / 255.0f,
                static_cast<float>((rgba >> 8) & 0xff) / 255.0f, static_cast<float>(rgba & 0xff) / 255.0f);
    _bind_shape(me, shape, false);
    glDrawArrays(static_cast<GLenum>(shape->mode), 0, shape->count);
    _unbind();
    VCONTEXT_GL_CHECK();
}

// The matrix is stored by columns, so adding d times the first column to the third equals shifting
// x by d before the matrix applies. For the plain frame mapping, d = A adds A / (2A) = 0.5, half
// the picture's width.
void vfilter_flat_compo_shift_tex(_TDU_GL_M3* t, float d) {
    for (int r = 0; r < 3; ++r)
        t->m[6 + r] += d * t->m[r];
}
