// Drawing a channel's texture set into a framebuffer of one's own and
// reading it back, and PNG files: shared by the mixer tests and mix_render.
// Everything runs in the GL context current on the calling thread.
#pragma once

#include "mixer/context/vcontext.hpp"
#include "mixer/context/vcontext_shader.hpp"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace mixer_render {

inline const float k_identity4[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// A W x H RGBA framebuffer.
class fbo {
  public:
    fbo(int32_t w, int32_t h) : w_(w), h_(h) {
        glGenTextures(1, &tex_);
        glBindTexture(GL_TEXTURE_2D, tex_);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glGenFramebuffers(1, &fb_);
        glBindFramebuffer(GL_FRAMEBUFFER, fb_);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex_, 0);
        VCONTEXT_FB_CHECK();
        glViewport(0, 0, w, h);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    ~fbo() {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &fb_);
        glDeleteTextures(1, &tex_);
    }
    fbo(const fbo&) = delete;
    fbo& operator=(const fbo&) = delete;

    void bind() const {
        glBindFramebuffer(GL_FRAMEBUFFER, fb_);
        glViewport(0, 0, w_, h_);
    }
    // 8-bit RGB, top row first.
    std::vector<uint8_t> read_rgb() const {
        bind();
        std::vector<uint8_t> rgba(static_cast<size_t>(w_) * h_ * 4);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, w_, h_, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        std::vector<uint8_t> rgb(static_cast<size_t>(w_) * h_ * 3);
        for (int32_t y = 0; y < h_; ++y) {
            const uint8_t* src = &rgba[static_cast<size_t>(h_ - 1 - y) * w_ * 4];
            uint8_t* dst = &rgb[static_cast<size_t>(y) * w_ * 3];
            for (int32_t x = 0; x < w_; ++x) {
                dst[3 * x] = src[4 * x];
                dst[3 * x + 1] = src[4 * x + 1];
                dst[3 * x + 2] = src[4 * x + 2];
            }
        }
        return rgb;
    }
    int32_t width() const { return w_; }
    int32_t height() const { return h_; }

  private:
    int32_t w_, h_;
    GLuint tex_ = 0;
    GLuint fb_ = 0;
};

// Draws a texture set with the context's "tex" program over the whole
// framebuffer (u, v from 0 at the bottom left to 1 at the top right).

// The whole target as one textured quad (vertex and texture coordinates), in a
// VAO and VBO of its own: the core profile has no client arrays.
inline void draw_full_quad() {
    const float quad[] = {-1, -1, 0, 0, 1, -1, 1, 0, -1, 1, 0, 1, 1, 1, 1, 1};
    GLuint vao = 0, vbo = 0;
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STREAM_DRAW);
    glEnableVertexAttribArray(VRES_SHADER_A_VERTEX);
    glVertexAttribPointer(VRES_SHADER_A_VERTEX, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(float), nullptr);
    glEnableVertexAttribArray(VRES_SHADER_A_TEX_COORD);
    glVertexAttribPointer(VRES_SHADER_A_TEX_COORD, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(float),
                          reinterpret_cast<const void*>(2 * sizeof(float)));
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glBindVertexArray(0);
    glDeleteBuffers(1, &vbo);
    glDeleteVertexArrays(1, &vao);
}

inline void draw_tex(vcontext_mixer* ctx, const fbo& target, const vcontext_tex* tex,
                     const _TDU_GL_M3* tex_matrix) {
    target.bind();
    vcontext_shader* s = ctx->tex_shader;
    glUseProgram(s->program);
    glUniformMatrix4fv(vcontext_shader_uniform(s, VRES_SHADER_U_MVP_MATRIX), 1, GL_FALSE, k_identity4);
    glUniformMatrix3fv(vcontext_shader_uniform(s, VRES_SHADER_U_TEX_MATRIX), 1, GL_FALSE, tex_matrix->m);
    vcontext_shader_bind_tex(s, tex);
    draw_full_quad();
    glUseProgram(0);
    VCONTEXT_GL_CHECK();
}

// Draws the texture set over the whole target as the filters paint a
// channel: through vcontext_use_tex_program (the set's RGBA copy when it has
// one), its texels sampled without filtering where they fall one to one on
// the target's pixels.
inline void draw_tex_as_filters(vcontext_mixer* ctx, const fbo& target, const vcontext_tex* tex,
                                const _TDU_GL_M3* tex_matrix, int32_t w, int32_t h) {
    target.bind();
    vcontext_shader* s = vcontext_use_tex_program(ctx, tex);
    glUniformMatrix4fv(vcontext_shader_uniform(s, VRES_SHADER_U_MVP_MATRIX), 1, GL_FALSE, k_identity4);
    glUniformMatrix3fv(vcontext_shader_uniform(s, VRES_SHADER_U_TEX_MATRIX), 1, GL_FALSE, tex_matrix->m);
    GLint tw = 0, th = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &tw);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &th);
    const float full_quad[6] = {2, 0, 0, 2, -1, -1};
    const bool single = tex->rgba_name != 0 || tex->mode == 0;
    const bool exact =
        single && vcontext_maps_texels_to_pixels(k_identity4, full_quad, tex_matrix->m, w, h, tw, th);
    vcontext_sample_texels_exactly(ctx, exact);
    draw_full_quad();
    vcontext_sample_texels_exactly(ctx, false);
    glUseProgram(0);
    VCONTEXT_GL_CHECK();
}

// Writes 8-bit RGB rows (top first), row(y) giving row y, as a PNG; false
// on a write error.
inline bool write_png_rows(const std::string& path, int32_t w, int32_t h,
                           const std::function<const uint8_t*(int32_t y)>& row) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    bool ok = png != nullptr && info != nullptr;
    if (ok && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, f);
        png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8,
                     PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int32_t y = 0; y < h; ++y)
            png_write_row(png, row(y));
        png_write_end(png, nullptr);
    } else {
        ok = false;
    }
    png_destroy_write_struct(&png, &info);
    return fclose(f) == 0 && ok;
}

inline bool write_png(const std::string& path, int32_t w, int32_t h, const std::vector<uint8_t>& rgb) {
    return write_png_rows(path, w, h, [&](int32_t y) { return &rgb[static_cast<size_t>(y) * w * 3]; });
}

// Reads an 8-bit RGB PNG (top row first); false when it is not one.
inline bool read_png(const std::string& path, int32_t* w, int32_t* h, std::vector<uint8_t>* rgb) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return false;
    img.format = PNG_FORMAT_RGB;
    rgb->resize(PNG_IMAGE_SIZE(img));
    *w = static_cast<int32_t>(img.width);
    *h = static_cast<int32_t>(img.height);
    return png_image_finish_read(&img, nullptr, rgb->data(), 0, nullptr) != 0;
}

} // namespace mixer_render
