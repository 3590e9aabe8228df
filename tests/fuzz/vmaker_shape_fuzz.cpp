// A shape composition template as a journal or a file holds it, read whole
// by its maker: shapes, animations, property definitions, bindings, editor
// and kind. The reading must end cleanly on any input; the kept lines must
// write back to a template that reads again; the bindings then run on a
// fresh bundle with every property changed, with each template property set
// to a sample value first, and must leave their stacks empty.
#include "foundation/tdu_log.hpp"
#include "mixer/shape/vmaker_shape_compo.hpp"
#include "mixer/maker/vprop_bundle.hpp"
#include "mixer/shape/vshape_binding.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        tdu_log_set_filter("error");
        return true;
    }();
    (void)quiet;
    if (size > 1 << 16) return 0;
    c3_ref<vmaker_shape_compo> m = vmaker_shape_compo_create();
    m->languages = "fr,de,en";
    const int r = vmaker_shape_compo_read_template_memory(m.get(), reinterpret_cast<const char*>(data), size);
    if (r != 1) return 0;
    if (m->prop_count < 2 || strcmp(m->prop_defs[0]->name, "__compo") != 0) abort();

    // What is written reads back with the same id and lines.
    char* buf = nullptr;
    size_t n = 0;
    FILE* f = open_memstream(&buf, &n);
    m->write_template(f, "\t");
    fclose(f);
    if (m->has_template()) {
        c3_ref<vmaker_shape_compo> again = vmaker_shape_compo_create();
        if (vmaker_shape_compo_read_template_memory(again.get(), buf, n) != 1) abort();
        if (strcmp(again->template_id, m->template_id) != 0 || again->lines != m->lines) abort();
    }
    free(buf);

    c3_ref<vprop_bundle> bundle = vprop_bundle_create(m.get());
    c3_ref<vprop_holder> holder = vprop_holder_create(bundle.get());
    bundle = nullptr;
    vprop_holder_begin_change(holder.get());
    c3_ref<c3_string> text = c3_string_create("7");
    for (int32_t i = 2; i < m->prop_count; ++i) {
        vprop_value* cell = &holder->props->items[i];
        switch (m->prop_defs[i]->type_id) {
        case VPROP_TYPE_INT32:
            cell->i32 = static_cast<int32_t>(0x336699ffu);
            break;
        case VPROP_TYPE_FLOAT32:
            cell->f32 = 0.5f;
            break;
        case VPROP_TYPE_BOOL:
            cell->i32 = 1;
            break;
        case VPROP_TYPE_STRING:
            vprop_holder_set_prop_val_obj(holder.get(), i, text.get());
            break;
        default:
            break;
        }
    }
    vprop_holder_end_change(holder.get());
    m->process_props(holder.get(), 0xffffffffu);
    for (int32_t i = 0; m->bindings && i < m->bindings->count; ++i) {
        auto* b = static_cast<vshape_binding*>(c3_obj_list_get(m->bindings.get(), i));
        vshape_binding_exec(b, m.get(), holder.get());
        if (b->_stack.index != 0) abort();
    }
    const auto* compo = static_cast<const vshape_compo*>(holder->props->items[0].obj);
    if (compo == nullptr) abort();
    return 0;
}
