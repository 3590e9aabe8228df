// The platform GL context: one shared factory, contexts that share objects,
// current on one thread at a time.
#include "mixer/context/vgl_context.hpp"

// Has to be set before glcorearb.h is read, because that header declares the gl functions as
// prototypes only when it is defined, and the tests call them directly.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

TEST(vgl_context, ConcurrentFirstCallsGetOneFactory) {
    vgl_context_factory* got[4] = {};
    std::thread t[4];
    // Each thread gets its own i by value and writes its own slot of got, so the slots need no
    // lock; they are read only after the joins.
    for (int i = 0; i < 4; ++i)
        t[i] = std::thread([&got, i] { got[i] = vgl_shared_pixel_format(); });
    for (auto& th : t)
        th.join();
    for (auto* f : got) {
        EXPECT_EQ(f, vgl_shared_pixel_format());
        EXPECT_NE(f->display, nullptr);
        EXPECT_NE(f->config, nullptr);
    }
}

TEST(vgl_context, CoreContextWithoutForwardCompatibleBit) {
    vgl_context_factory* f = vgl_shared_pixel_format();
    vgl_context a = vgl_context_create(f, nullptr);
    vgl_context_make_current(a);
    EXPECT_EQ(vgl_context_get_current(), a);
    GLint major = 0, minor = 0, flags = 0, profile = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    glGetIntegerv(GL_CONTEXT_FLAGS, &flags);
    glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
    // Folds the version into one number, so 3.2 gives 32 and 4.1 gives 41. Core profiles begin
    // with 3.2.
    EXPECT_GE(major * 10 + minor, 32);
    EXPECT_EQ(flags & GL_CONTEXT_FLAG_FORWARD_COMPATIBLE_BIT, 0);
    EXPECT_NE(profile & GL_CONTEXT_CORE_PROFILE_BIT, 0);
    // A forward-compatible context answers widths above 1 with GL_INVALID_VALUE, so the clean
    // error state below confirms the flag by behaviour.
    glLineWidth(3.0f);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    vgl_context_clear_current();
    EXPECT_EQ(vgl_context_get_current(), nullptr);
    vgl_context_release(a);
}

// A texture made in one context shared with A is seen by another context
// shared with A, on another thread, once the upload finished.
TEST(vgl_context, ContextsSharingOneContextShareTextures) {
    vgl_context_factory* f = vgl_shared_pixel_format();
    vgl_context a = vgl_context_create(f, nullptr);
    vgl_context b = vgl_context_create(f, a);
    vgl_context c = vgl_context_create(f, a);
    GLuint tex = 0;
    // tex is written on this thread and read by the test only after the join, which orders the two
    // accesses.
    std::thread maker([&] {
        vgl_context_make_current(b);
        glGenTextures(1, &tex);
        glBindTexture(GL_TEXTURE_2D, tex);
        const uint8_t px[4] = {10, 20, 30, 40};
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, px);
        // Waits until the upload is complete before another context samples the texture.
        glFinish();
        vgl_context_clear_current();
    });
    maker.join();
    vgl_context_make_current(c);
    EXPECT_TRUE(glIsTexture(tex));
    // Framebuffer objects are not shared between contexts, unlike textures, so c needs its own to
    // read the texel back.
    GLuint fb = 0;
    glGenFramebuffers(1, &fb);
    glBindFramebuffer(GL_FRAMEBUFFER, fb);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    uint8_t back[4] = {};
    glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, back);
    EXPECT_EQ(back[0], 10);
    EXPECT_EQ(back[3], 40);
    glDeleteFramebuffers(1, &fb);
    glDeleteTextures(1, &tex);
    vgl_context_clear_current();
    vgl_context_release(c);
    vgl_context_release(b);
    vgl_context_release(a);
}

} // namespace
