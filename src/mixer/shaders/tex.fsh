// u_tex_mode 0: RGB or RGBA from unit 0; 1: Y from unit 0 and CbCr from
// unit 1; 2: Y, Cb, Cr from units 0, 1, 2. YCbCr goes through
// u_yuv2rgb_matrix. Packed 4:2:2 never reaches a program here (such frames
// are uploaded as planes), and carrying its decoding costs every pixel.
in vec2 v_tex_coord;
uniform sampler2D u_tex_sampler;
uniform sampler2D u_tex_sampler_aux1;
uniform sampler2D u_tex_sampler_aux2;
uniform int u_tex_mode;
uniform mat4 u_yuv2rgb_matrix;
out vec4 frag_color;

void main() {
    if (u_tex_mode == 0) {
        frag_color = texture(u_tex_sampler, v_tex_coord);
    } else {
        float y = texture(u_tex_sampler, v_tex_coord).r;
        vec2 c;
        if (u_tex_mode == 1) {
            c = texture(u_tex_sampler_aux1, v_tex_coord).rg;
        } else {
            c = vec2(texture(u_tex_sampler_aux1, v_tex_coord).r, texture(u_tex_sampler_aux2, v_tex_coord).r);
        }
        frag_color = vec4((u_yuv2rgb_matrix * vec4(y, c, 1.0)).rgb, 1.0);
    }
}
