// The GL side of the mixer tests: every context the mixer makes current
// reports GL errors through a debug callback that fails the running test,
// and a context of the test's own (sharing with the mixer context's objects)
// is current on the test thread for drawing and reading back.
#pragma once

#include "mixer/context/vcontext.hpp"
#include "mixer/context/vgl_context.hpp"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace mixer_gl {

// While set, GL errors are expected (a test of the GL check itself).
inline std::atomic<bool> g_expect_errors{false};
// GL errors the callback saw.
inline std::atomic<int> g_errors_seen{0};

inline void debug_callback(uint32_t /*source*/, uint32_t type, uint32_t /*id*/, uint32_t /*severity*/,
                           int32_t length, const char* message, const void* /*user*/) {
    if (type != GL_DEBUG_TYPE_ERROR) return;
    g_errors_seen.fetch_add(1);
    if (g_expect_errors.load()) return;
    ADD_FAILURE() << "GL error: " << std::string(message, length >= 0 ? static_cast<size_t>(length) : 0);
}

class fixture : public ::testing::Test {
  protected:
    void SetUp() override {
        vgl_set_debug_callback(debug_callback, nullptr);
        ctx = vcontext_create();
        me = vcontext_mixer_of(ctx.get());
        render = vgl_context_create(me->gl_context_factory, me->native_context);
        vgl_context_make_current(render);
    }
    void TearDown() override {
        vgl_context_clear_current();
        vgl_context_release(render);
        ctx.reset();
        vgl_set_debug_callback(nullptr, nullptr);
        g_expect_errors.store(false);
    }

    c3_ref<vcontext> ctx;
    vcontext_mixer* me = nullptr;
    vgl_context render = nullptr;
};

} // namespace mixer_gl
