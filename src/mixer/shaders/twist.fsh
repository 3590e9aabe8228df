// The twist draws the strip twice: input 0 with the output's front-face
// convention, input 1 with the reversed one. Each pass keeps only the
// fragments that face the viewer under the convention in force, so input 0
// shows on the side of the strip that faces forward and input 1 on the side
// turned away; the depth test sorts out the columns both passes cover.
// u_tex_mode as in "tex"; the colour is shaded by v_tex_modulation.
in vec2 v_tex_coord;
in float v_tex_modulation;
uniform sampler2D u_tex_sampler;
uniform sampler2D u_tex_sampler_aux1;
uniform sampler2D u_tex_sampler_aux2;
uniform int u_tex_mode;
uniform mat4 u_yuv2rgb_matrix;
out vec4 frag_color;

void main() {
    if (!gl_FrontFacing) {
        discard;
    }
    vec4 c;
    if (u_tex_mode == 0) {
        c = texture(u_tex_sampler, v_tex_coord);
    } else {
        float y = texture(u_tex_sampler, v_tex_coord).r;
        vec2 uv;
        if (u_tex_mode == 1) {
            uv = texture(u_tex_sampler_aux1, v_tex_coord).rg;
        } else {
            uv = vec2(texture(u_tex_sampler_aux1, v_tex_coord).r, texture(u_tex_sampler_aux2, v_tex_coord).r);
        }
        c = vec4((u_yuv2rgb_matrix * vec4(y, uv, 1.0)).rgb, 1.0);
    }
    frag_color = vec4(c.rgb * v_tex_modulation, c.a);
}
