// u_tex_mode 0: RGB or RGBA from unit 0; 1: Y from unit 0 and CbCr from
// unit 1; 2: Y, Cb, Cr from units 0, 1, 2. YCbCr goes through
// u_yuv2rgb_matrix.
in vec2 v_tex_coord;
uniform sampler2D u_tex_sampler;
uniform sampler2D u_tex_sampler_aux1;
uniform sampler2D u_tex_sampler_aux2;
uniform int u_tex_mode;
uniform mat4 u_yuv2rgb_matrix;
out vec4 frag_color;

void main() {
    vec4 t0 = texture(u_tex_sampler, v_tex_coord);
    vec4 t1 = texture(u_tex_sampler_aux1, v_tex_coord);
    vec4 t2 = texture(u_tex_sampler_aux2, v_tex_coord);
    vec2 c = u_tex_mode == 1 ? t1.rg : vec2(t1.r, t2.r);
    vec4 yuv = vec4((u_yuv2rgb_matrix * vec4(t0.r, c, 1.0)).rgb, 1.0);
    frag_color = u_tex_mode == 0 ? t0 : yuv;
}
