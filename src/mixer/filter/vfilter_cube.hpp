// The cube transition: the two pictures are faces of a cube that turns
// about the vertical axis, input 0's face leaving to the left and input 1's
// arriving from the right, with an eased progress and a perspective view.
#pragma once

#include "mixer/filter/vfilter_composer.hpp"

extern const c3_class vfilter_cube_class;

struct vfilter_cube : vfilter_composer {
    vfilter_prop* _props[1] = {nullptr};

    vfilter_cube() { clazz = &vfilter_cube_class; }
};

// NULL when the allocation fails.
c3_ref<vfilter_cube> vfilter_cube_create(voutput* vout);

// The cube at level l for frame aspect a: eased progress e, turn phi
// (radians), depth z of the cube's centre, which face is drawn first (the
// second covers it), and the two face matrices under m, perspective step
// included.
struct vfilter_cube_pose {
    double e = 0.0;
    double phi = 0.0;
    float z = 0.0f;
    int32_t first_face = 0;
    _TDU_GL_M4 face[2] = {};
};
vfilter_cube_pose vfilter_cube_pose_at(const _TDU_GL_M4& m, float level, float a);

// Rotation by `angle` (radians) about the vertical axis: +z turns towards
// +x, so a positive angle turns the right edge away from the viewer.
_TDU_GL_M4 vfilter_m4_rot_y(double angle);
