// An image texture (u_tex_mode 0 RGBA; 2 planar YCbCr through
// u_yuv2rgb_matrix) faded by u_tex_alpha. u_alpha_mode 1: straight alpha
// (rgb, a * u_tex_alpha); 2: premultiplied (texel * u_tex_alpha); any other
// mode: the texel as it is.
in vec2 v_tex_coord;
uniform sampler2D u_tex_sampler;
uniform int u_tex_mode;
uniform mat4 u_yuv2rgb_matrix;
uniform float u_tex_alpha;
uniform int u_alpha_mode;
out vec4 frag_color;

void main() {
    vec4 texel = texture(u_tex_sampler, v_tex_coord);
    if (u_tex_mode != 0) {
        texel = vec4((u_yuv2rgb_matrix * vec4(texel.r, texel.g, texel.b, 1.0)).rgb, 1.0);
    }
    if (u_alpha_mode == 1) {
        frag_color = vec4(texel.rgb, texel.a * u_tex_alpha);
    } else if (u_alpha_mode == 2) {
        frag_color = texel * u_tex_alpha;
    } else {
        frag_color = texel;
    }
}
