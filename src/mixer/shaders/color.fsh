// u_mode 0: u_color; 1: the vertex colour; 2: the vertex colour times u_color.
in vec4 v_color;
uniform vec4 u_color;
uniform int u_mode;
out vec4 frag_color;

void main() {
    if (u_mode == 0) {
        frag_color = u_color;
    } else if (u_mode == 1) {
        frag_color = v_color;
    } else {
        frag_color = v_color * u_color;
    }
}
