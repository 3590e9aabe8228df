// A shape template as a file or a journal holds it: its "shapes" and
// "animations" elements read into a composition, which is then resolved,
// animated through both phases, cloned and changed through a shape id. The
// readers must end cleanly on any input, and every index they leave behind
// must lie inside the dimension list.
#include "foundation/tdu_libxml2.hpp"
#include "foundation/tdu_log.hpp"
#include "mixer/shape/vshape_compo.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Valid indices run from 0 to count - 1: with 13 entries, 12 passes while 13 and -1 abort. The
// abort is what turns a bad index into a failure the fuzzer reports.
void check_index(const vshape_compo* c, int32_t i) {
    if (i < 0 || i >= c->dimensions.count) {
        fprintf(stderr, "vshape_fuzz: index %d outside %d dimension entries\n", i, c->dimensions.count);
        abort();
    }
}

// Every name listed must be one that get_attr_ref knows for any shape, since a refused name aborts
// just like a bad index.
void check(const vshape_compo* c) {
    const char* names[] = {"x",          "y",           "width",    "height",   "rotation",
                           "scale",      "alpha",       "anchor-x", "anchor-y", "crop-left",
                           "crop-right", "crop-bottom", "crop-top"};
    for (int32_t i = 0; i < c->shapes->count; ++i) {
        auto* s = static_cast<vshape*>(c3_obj_list_get(c->shapes.get(), i));
        for (const char* n : names) {
            int32_t* index = nullptr;
            int32_t kind = 0;
            if (!s->get_attr_ref(n, &index, &kind)) abort();
            check_index(c, *index);
        }
    }
    // Either animation list may be null, which counts as having no animations.
    for (const c3_obj_list* l : {c->in_animations.get(), c->out_animations.get()}) {
        for (int32_t i = 0; l != nullptr && i < l->count; ++i) {
            auto* a = static_cast<const vshape_animation*>(c3_obj_list_get(l, i));
            check_index(c, a->from_idx);
            check_index(c, a->to_idx);
            check_index(c, a->target_idx);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        tdu_log_set_filter("error");
        return true;
    }();
    (void)quiet;
    // The shift binds before the comparison, so 65536 bytes still pass and 65537 do not. The limit
    // also keeps the cast of size to int below exact.
    if (size > 1 << 16) return 0;
    tdu_libxml2_quiet_scope scope;
    c3_ref<vshape_compo> compo = vshape_compo_create();
    xmlTextReaderPtr reader = xmlReaderForMemory(reinterpret_cast<const char*>(data), static_cast<int>(size),
                                                 "fuzz:", nullptr, XML_PARSE_NONET | TDU_LIBXML2_QUIET);
    if (reader == nullptr) return 0;
    while (tdu_libxml2_read(reader) == 1) {
        if (xmlTextReaderNodeType(reader) != XML_READER_TYPE_ELEMENT) continue;
        const char* n = reinterpret_cast<const char*>(xmlTextReaderConstName(reader));
        // Starting at 1 lets the loop go on past any other element, so the two are found at
        // whatever depth they sit.
        int r = 1;
        if (n != nullptr && strcmp(n, "shapes") == 0) r = vshape_compo_load_shapes(compo.get(), reader);
        if (n != nullptr && strcmp(n, "animations") == 0)
            r = vshape_compo_load_animations(compo.get(), reader);
        // A failed load ends the reading only; what was loaded up to then still goes through all
        // the steps below.
        if (r != 1) break;
    }
    xmlFreeTextReader(reader);
    // This has to precede the evaluation: the animation calls get a bare pointer into v without
    // its length, so an index outside the list could reach past the buffer.
    check(compo.get());
    std::vector<float> v(static_cast<size_t>(compo->dimensions.count));
    vshape_compo_eval_dimensions(compo.get(), 16.0f / 9.0f, 1.0f, 2.0f / 1080.0f, v.data());
    // The dimensions are not evaluated again between calls, so each one works on the values the
    // previous one left in v.
    for (float t : {0.0f, 0.3f, 1.0f}) {
        vshape_compo_eval_animations(compo->in_animations.get(), v.data(), t);
        vshape_compo_eval_animations(compo->out_animations.get(), v.data(), t);
    }
    // Copy on write: a change through every shape id leaves the original.
    const int32_t before = compo->dimensions.count;
    c3_ref<vshape_compo> copy = vshape_compo_clone(compo.get());
    c3_ref<c3_string> value = c3_string_create("3px");
    // The ids come from the original while the changes go to the copy, so the list being walked is
    // not the one being changed.
    for (int32_t i = 0; i < compo->shapes->count; ++i) {
        auto* s = static_cast<vshape*>(c3_obj_list_get(compo->shapes.get(), i));
        if (s->id == nullptr) continue;
        vshape_compo_set_prop_g(copy.get(), s->id, "width", value.get());
        vshape_compo_set_prop_g(copy.get(), s->id, "src", value.get());
    }
    check(copy.get());
    if (compo->dimensions.count != before) abort();
    check(compo.get());
    return 0;
}
