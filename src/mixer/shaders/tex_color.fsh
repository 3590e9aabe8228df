// The texel (sampled as in "tex") with its alpha scaled: u_mode 2 by the
// vertex's a_tex_modulation, any other mode by u_tex_modulation; u_mode 3
// (premultiplied alpha) scales the colour with it.
in vec2 v_tex_coord;
in float v_tex_modulation;
uniform sampler2D u_tex_sampler;
uniform sampler2D u_tex_sampler_aux1;
uniform sampler2D u_tex_sampler_aux2;
uniform int u_tex_mode;
uniform mat4 u_yuv2rgb_matrix;
uniform float u_tex_modulation;
uniform int u_mode;
out vec4 frag_color;

void main() {
    vec4 texel;
    if (u_tex_mode == 0) {
        texel = texture(u_tex_sampler, v_tex_coord);
    } else {
        float y = texture(u_tex_sampler, v_tex_coord).r;
        vec2 c;
        if (u_tex_mode == 1) {
            c = texture(u_tex_sampler_aux1, v_tex_coord).rg;
        } else {
            c = vec2(texture(u_tex_sampler_aux1, v_tex_coord).r, texture(u_tex_sampler_aux2, v_tex_coord).r);
        }
        texel = vec4((u_yuv2rgb_matrix * vec4(y, c, 1.0)).rgb, 1.0);
    }
    float m = u_mode == 2 ? v_tex_modulation : u_tex_modulation;
    if (u_mode == 3) {
        frag_color = texel * m;
    } else {
        frag_color = vec4(texel.rgb, texel.a * m);
    }
}
