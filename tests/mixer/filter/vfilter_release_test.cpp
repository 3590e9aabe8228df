// Deactivation frees the vertex arrays and framebuffers that painting made
// in the output's painting context, where they exist (they are never shared
// between contexts), and leaves alone the objects of the output's second
// context that carry the same names.
#include "mixer/filter/vfilter.hpp"

#include "mixer/filter/vfilter_cockpit.hpp"
#include "mixer/filter/vfilter_flat_compo.hpp"
#include "mixer/filter/vgen.hpp"
#include "mixer/filter/vgeom.hpp"
#include "transition_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <vector>

namespace {

using namespace transition_test;

// Names probed for live objects: far more than any case hands out.
constexpr uint32_t k_probe = 256;
// Objects made in the second context before painting, from name 1 on, so
// that names painting hands out in its own context are taken there too.
constexpr int32_t k_second_count = 16;

struct gl_names {
    std::vector<uint32_t> vaos;
    std::vector<uint32_t> fbs;
    bool operator==(const gl_names&) const = default;
};

void PrintTo(const gl_names& n, std::ostream* os) {
    *os << "vertex arrays {";
    for (uint32_t v : n.vaos)
        *os << " " << v;
    *os << " }, framebuffers {";
    for (uint32_t f : n.fbs)
        *os << " " << f;
    *os << " }";
}

// The vertex arrays and framebuffers among names 1 to k_probe that exist in
// context `gl`.
gl_names alive_in(vgl_context gl) {
    vgl_scope scope(gl);
    gl_names n;
    for (uint32_t i = 1; i <= k_probe; ++i) {
        if (glIsVertexArray(i)) n.vaos.push_back(i);
        if (glIsFramebuffer(i)) n.fbs.push_back(i);
    }
    return n;
}

bool shares_a_name(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    return std::any_of(a.begin(), a.end(),
                       [&](uint32_t n) { return std::find(b.begin(), b.end(), n) != b.end(); });
}

void set_int(vfilter* f, const char* name, int32_t v) {
    for (int32_t i = 0; i < vfilter_get_prop_count(f); ++i) {
        if (strcmp(vfilter_get_prop_def(f, i)->name, name) != 0) continue;
        const vprop_value val = {.i32 = v};
        vfilter_set_prop(f, i, &val);
        return;
    }
    ADD_FAILURE() << "no property " << name;
}

// Element k's shape is the whole frame.
void _setup_full(vfilter_flat_compo* me) {
    for (int32_t k = 0; k < me->_element_count; ++k)
        vgeom_make_box(&me->_elements[k].shape, -me->_aspect, -1.0f, me->_aspect, 1.0f);
}

// The filter the output paints, with its inputs in place; `keep` holds the
// inputs' references.
struct release_case {
    const char* what;
    c3_ref<vfilter> (*make)(voutput* out, std::vector<c3_ref<vfilter>>* keep);
    bool makes_framebuffers;
};

const release_case k_cases[] = {
    {"helper geometry",
     [](voutput* out, std::vector<c3_ref<vfilter>>*) -> c3_ref<vfilter> { return make_picture(out, k_red); },
     false},
    {"texture buffers of the inputs and a vertex array of the transition",
     [](voutput* out, std::vector<c3_ref<vfilter>>* keep) -> c3_ref<vfilter> {
         c3_ref<vfilter_cockpit> c = vfilter_cockpit_create(out);
         keep->push_back(make_picture(out, k_red));
         keep->push_back(make_picture(out, k_green));
         c->put_input(c.get(), 0, (*keep)[0].get());
         c->put_input(c.get(), 1, (*keep)[1].get());
         c->set_level(c.get(), 1.0f);
         return c;
     },
     true},
    {"a flat composition's vertex array",
     [](voutput* out, std::vector<c3_ref<vfilter>>* keep) -> c3_ref<vfilter> {
         c3_ref<vfilter_flat_compo> f = vfilter_flat_compo_create(out);
         f->setup = _setup_full;
         keep->push_back(make_picture(out, k_blue));
         f->put_input(f.get(), 0, (*keep)[0].get());
         f->set_level(f.get(), 1.0f);
         return f;
     },
     true},
    {"the generator's moving pattern",
     [](voutput* out, std::vector<c3_ref<vfilter>>*) -> c3_ref<vfilter> {
         c3_ref<vgen> g = vgen_create(out);
         set_int(g.get(), "test_pattern", 6);
         return g;
     },
     false},
};

using vfilter_release = fixture;

TEST_F(vfilter_release, deactivation_frees_in_the_painting_context_only) {
    for (const release_case& c : k_cases) {
        SCOPED_TRACE(c.what);
        // An output of the case's own: names start afresh in its contexts.
        c3_ref<voutput_image> o = voutput_image_create(ctx.get());
        voutput_image_set_dimension(o.get(), 160, 90);
        uint32_t vaos[k_second_count], fbs[k_second_count];
        {
            vgl_scope scope(o->native_context2);
            glGenVertexArrays(k_second_count, vaos);
            glGenFramebuffers(k_second_count, fbs);
            // Bound once, the names become objects.
            for (int32_t i = 0; i < k_second_count; ++i) {
                glBindVertexArray(vaos[i]);
                glBindFramebuffer(GL_FRAMEBUFFER, fbs[i]);
            }
            glBindVertexArray(0);
            glBindFramebuffer(GL_FRAMEBUFFER, 0);
        }
        const gl_names second = alive_in(o->native_context2);
        ASSERT_EQ(second.vaos.size(), static_cast<size_t>(k_second_count));
        const gl_names before = alive_in(o->native_context);

        std::vector<c3_ref<vfilter>> keep;
        c3_ref<vfilter> root = c.make(o.get(), &keep);
        // Activated, painted and deactivated again and again.
        for (int32_t round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            o->set_input(o.get(), root.get());
            voutput_image_render(o.get(), 1000 + round);
            const gl_names painted = alive_in(o->native_context);
            EXPECT_GT(painted.vaos.size(), before.vaos.size());
            // The names collide with the second context's objects.
            EXPECT_TRUE(shares_a_name(painted.vaos, second.vaos));
            // (Some drivers share framebuffers between contexts all the
            // same: their names need not collide.)
            if (c.makes_framebuffers) {
                EXPECT_GT(painted.fbs.size(), before.fbs.size());
            }
            o->set_input(o.get(), nullptr);
            EXPECT_EQ(alive_in(o->native_context), before);
            EXPECT_EQ(alive_in(o->native_context2), second);
        }

        vgl_scope scope(o->native_context2);
        glDeleteVertexArrays(k_second_count, vaos);
        glDeleteFramebuffers(k_second_count, fbs);
    }
}

} // namespace
