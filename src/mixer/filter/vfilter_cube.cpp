/*
 * Turns two input pictures like neighbouring faces of a cube. The paint leaves the end levels to
 * the shared transition helper, fetches both textures, asks vfilter_cube_pose_at for the geometry
 * and draws the two faces in the order the pose gives. The pose depends only on its arguments, so
 * it can be computed without a filter or GL.
 */
#include "mixer/filter/vfilter_cube.hpp"

#include "mixer/filter/vfilter_cross_fade.hpp"
#include "mixer/context/voutput.hpp"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <cmath>
#include <new>

const c3_class vfilter_cube_class{"vfilter_cube", &vfilter_composer_class};

_TDU_GL_M4 vfilter_m4_rot_y(double angle) {
    const auto c = static_cast<float>(std::cos(angle));
    const auto s = static_cast<float>(std::sin(angle));
    // Stored column by column: at 90 degrees +z goes to +x and +x goes to -z.
    return {{c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0, 0, 0, 0, 1}};
}

namespace {

void _paint(vfilter* me, const _TDU_GL_M4* m) {
    if (vfilter_transition_paint_ends(me, m)) return;
    vfilter* in[2] = {me->inputs[0], me->inputs[1]};
    // Between the end levels nothing is painted unless both inputs are present.
    if (in[0] == nullptr || in[1] == nullptr) return;
    vcontext_tex* tex[2] = {nullptr, nullptr};
    const _TDU_GL_M3* tex_matrix[2] = {nullptr, nullptr};
    for (int k = 0; k < 2; ++k)
        in[k]->get_texture(in[k], &tex[k], &tex_matrix[k]);
    const vfilter_cube_pose pose = vfilter_cube_pose_at(*m, me->_level, me->vout->frame_aspect_ratio);
    for (int n = 0; n < 2; ++n) {
        // With first_face 1 the order is face 1, then face 0; the later draw covers the earlier.
        const int k = n == 0 ? pose.first_face : 1 - pose.first_face;
        vfilter_use_tex_program(me, &pose.face[k], tex_matrix[k], tex[k]);
        vfilter_draw_frame(me, true);
    }
    VCONTEXT_GL_CHECK();
}

} // namespace

vfilter_cube_pose vfilter_cube_pose_at(const _TDU_GL_M4& m, float level, float a) {
    vfilter_cube_pose p;
    // Eases in and out: level 0.25 gives e = 0.146, while 0, 0.5 and 1 map to themselves.
    p.e = 0.5 - 0.5 * std::cos(M_PI * static_cast<double>(level));
    const auto e = static_cast<float>(p.e);
    const float pi = static_cast<float>(M_PI);
    // At e = 0 or 1 this is -a, so the front face, pushed out by a, lies at depth 0 and fills the
    // frame. At e = 0.5 it is about -1.476a; the cube's edge then reaches 1.414a forward and stays
    // just behind the frame plane.
    p.z = -1.15f * (std::cos(e * pi / 2.0f - pi / 4.0f) * a * std::sqrt(2.0f) - a) - a;
    const _TDU_GL_M4 m1 = vfilter_m4_translated(m, 0.0f, 0.0f, p.z);
    p.phi = -p.e * M_PI / 2.0;
    for (int k = 0; k < 2; ++k) {
        // Face 1 sits a quarter turn ahead of face 0: at e = 0 the angles are 0 and 90 degrees, at
        // e = 1 they are -90 and 0.
        const _TDU_GL_M4 turned = vfilter_m4_mul(m1, vfilter_m4_rot_y(p.phi + k * M_PI / 2.0));
        p.face[k] = vfilter_m4_translated(turned, 0.0f, 0.0f, a);
        vcontext_perspective(p.face[k].m, 8.0f, 0.0f);
    }
    // The face nearer the viewer is drawn last, over the other.
    p.first_face = level < 0.5f ? 1 : 0;
    return p;
}

c3_ref<vfilter_cube> vfilter_cube_create(voutput* vout) {
    auto* me = new (std::nothrow) vfilter_cube();
    if (me == nullptr) return {};
    c3_ref<vfilter_cube> r = c3_ref<vfilter_cube>::adopt(me);
    vfilter_composer_init(me, vout);
    vfilter_prop* const objects[] = {&me->_duration};
    vfilter_transition_init_props(me, "cube", objects, me->_props);
    me->paint = _paint;
    return r;
}
