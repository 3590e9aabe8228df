// The twist's mesh: positions by u_mvp_matrix, texture coordinates by the
// 3 x 3 u_tex_matrix, and a per-vertex shading factor.
in vec4 a_vertex;
in vec2 a_tex_coord;
in float a_tex_modulation;
uniform mat4 u_mvp_matrix;
uniform mat3 u_tex_matrix;
out vec2 v_tex_coord;
out float v_tex_modulation;

void main() {
    gl_Position = u_mvp_matrix * a_vertex;
    v_tex_coord = (u_tex_matrix * vec3(a_tex_coord, 1.0)).xy;
    v_tex_modulation = a_tex_modulation;
}
