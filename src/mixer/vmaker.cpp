/*
 * Holds the base maker: its identity, its flat list of property definitions and the defaults that
 * derived makers override. A maker is created, given its definitions by _vmaker_init_prop_lst, and
 * then serves lookups by name and an editor definition built on demand. The position in prop_defs
 * is the shared key, so the order of the lists passed in matters. The array belongs to the maker,
 * the definitions in it do not.
 */
#include "mixer/vmaker.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_libxml2.hpp"
#include "mixer/vprop_bundle.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

const c3_class vmaker_class{"vmaker", &c3_obj_class};

namespace {

const struct {
    int32_t kind;
    const char* name;
} k_kinds[] = {{VMAKER_KIND_TRANSITION, "transition"},
               {VMAKER_KIND_MULTIVIEW, "multiview"},
               {VMAKER_KIND_INPUT, "input"},
               {VMAKER_KIND_GENERATOR, "generator"},
               {VMAKER_KIND_OVERLAY, "overlay"}};

} // namespace

vmaker::vmaker() {
    clazz = &vmaker_class;
}

vmaker::~vmaker() {
    _vmaker_free_prop_lst(this);
    // Released with free, so template_id has to come from the malloc family.
    free(template_id);
}

bool vmaker::equals(const vmaker* other) const {
    if (other == nullptr || kind != other->kind) return false;
    if (name == nullptr || other->name == nullptr) {
        // With at least one name NULL this compares pointers, so it passes only when both are
        // NULL; strcmp never sees NULL.
        if (name != other->name) return false;
    } else if (strcmp(name, other->name) != 0) {
        return false;
    }
    if (template_id == nullptr || other->template_id == nullptr) return template_id == other->template_id;
    return strcmp(template_id, other->template_id) == 0;
}

void vmaker::write_template(FILE*, const char*) const {}

int vmaker::read_template_from_xml(xmlTextReaderPtr reader) {
    return tdu_libxml2_skip_element(reader);
}

vprop_bundle_editor_def* vmaker::get_editor_def() {
    // Built once and kept, so the definitions must be in place before the first request. The
    // caller gets a borrowed pointer.
    if (!editor_def) editor_def = vprop_bundle_editor_def_create_for(this);
    return editor_def.get();
}

c3_ref<vmaker> vmaker_create() {
    auto* m = new (std::nothrow) vmaker();
    if (m == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "cannot allocate a vmaker");
    return c3_ref<vmaker>::adopt(m);
}

bool vmaker_equals(const vmaker* me, const vmaker* other) {
    return me->equals(other);
}

vprop_bundle_editor_def* vmaker_get_editor_def(vmaker* me) {
    return me->get_editor_def();
}

void _vmaker_init_prop_lst(vmaker* me, const vprop_def_lst* lsts, int32_t n) {
    _vmaker_free_prop_lst(me);
    int32_t total = 0;
    for (int32_t i = 0; i < n; ++i)
        total += lsts[i].count;
    // An empty total leaves the state set by the free above: NULL array, count 0.
    if (total == 0) return;
    auto** defs = new (std::nothrow) const vprop_def*[static_cast<size_t>(total)];
    if (defs == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "out of memory");
    int32_t at = 0;
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < lsts[i].count; ++j) {
            // Lists of 3 and 2 definitions give indices 0 to 2 and 3 to 4; reordering them would
            // shift every later index.
            defs[at++] = lsts[i].defs[j];
            // The flag is only raised here, so a value set beforehand by a derived maker survives.
            if (lsts[i].defs[j]->autoinit != nullptr) me->has_loads = true;
        }
    }
    me->prop_defs = defs;
    me->prop_count = total;
}

void _vmaker_free_prop_lst(vmaker* me) {
    delete[] me->prop_defs;
    me->prop_defs = nullptr;
    me->prop_count = 0;
}

int32_t vmaker_prop_index(const vmaker* me, const char* name) {
    if (name == nullptr) return -1;
    for (int32_t i = 0; i < me->prop_count; ++i) {
        const char* n = me->prop_defs[i]->name;
        if (n != nullptr && strcmp(n, name) == 0) return i;
    }
    return -1;
}

const char* vmaker_kind_name(int32_t kind) {
    for (const auto& k : k_kinds) {
        if (k.kind == kind) return k.name;
    }
    // Kinds outside the table, 0 included, give "none", which vmaker_kind_from_name turns back
    // into 0.
    return "none";
}

int32_t vmaker_kind_from_name(const char* name) {
    if (name == nullptr) return 0;
    for (const auto& k : k_kinds) {
        if (strcmp(k.name, name) == 0) return k.kind;
    }
    return 0;
}
