/*
 * Implements the base maker and the queue that loads the resources its properties lack. load_props
 * and load_props_async both call enqueue_loads, which an override can change, and then drain the
 * items through _loading_queue_exec. On the synchronous path the queue lives on the stack and each
 * item is loaded in place. On the asynchronous path the items move to a heap queue; the loop
 * returns after starting a load, and _continue enters it again on the main queue with the
 * resource. Both paths gather bits in result_mask, which is returned or handed to the completion.
 */
#include "mixer/maker/vmaker.hpp"

#include "foundation/dispatch.hpp"
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_libxml2.hpp"
#include "mixer/context/vcontext_res.hpp"
#include "mixer/context/vcontext_shader.hpp"
#include "mixer/filter/vfilter.hpp"
#include "mixer/maker/vprop_bundle.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

const c3_class vmaker_class{"vmaker", &c3_obj_class};

namespace {

// Both name lookups read this one table, so a new kind needs one row here to work in both
// directions. Kind 1 has no row and is therefore named "none".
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
    // A derived constructor runs after this one and can put its own class here; vmaker_def_compare
    // uses clazz to tell makers apart.
    clazz = &vmaker_class;
}

vmaker::~vmaker() {
    _vmaker_free_prop_lst(this);
    free(template_id);
}

bool vmaker::equals(const vmaker* other) const {
    if (other == nullptr || kind != other->kind) return false;
    if (name == nullptr || other->name == nullptr) {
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
    // The definition is built once and kept, and a later _vmaker_init_prop_lst does not drop it,
    // so the property list has to be in place before the first request. The caller gets a borrowed
    // pointer.
    if (!editor_def) editor_def = vprop_bundle_editor_def_create_for(this);
    return editor_def.get();
}

c3_ref<vfilter> vmaker::create_filter(voutput*, vprop_bundle*) {
    return {};
}

void vmaker::update_filter(vfilter*, vprop_bundle*, uint32_t) {}

int32_t vmaker::process_props(vprop_holder*, uint32_t) {
    return 0;
}

// Walks the definitions in order and puts each image at the head of the list, hence the reversed
// order. With images at 0 and 3 and mask 0x8, the result is 3 (changed) and then 0 (unchanged).
// The caller frees it with vmaker_res_load_free.
vmaker_res_load* vmaker::collect_resource_loads(vprop_bundle* bundle, uint32_t mask) {
    vmaker_res_load* list = nullptr;
    for (int32_t i = 0; i < prop_count; ++i) {
        if (prop_defs[i]->type_id != VPROP_TYPE_IMAGE_DEF) continue;
        auto* n = new (std::nothrow) vmaker_res_load();
        if (n == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "out of memory");
        n->def = c3_retain(bundle->items[i].obj);
        // Shifting a 32-bit value by 32 or more is undefined, so the range test comes first; an
        // image at index 32 or above is listed as unchanged.
        n->changed = i < 32 && (mask & (1u << i)) != 0;
        n->next = list;
        list = n;
    }
    return list;
}

uint32_t vmaker::load_props(vcontext* context, vprop_holder* holder, uint32_t mask) {
    return _vmaker_load_props(this, context, holder, mask);
}

bool vmaker::load_props_async(vcontext* context, vprop_holder* holder, uint32_t mask, void* ctx,
                              vmaker_load_completion completion) {
    return _vmaker_load_props_async(this, context, holder, mask, ctx, completion);
}

void vmaker::enqueue_loads(vmaker_load_queue* queue, vprop_holder* holder, uint32_t mask) {
    // The mask has 32 bits, so properties from index 32 on are not queued here. For mask 0x5 and
    // three definitions, indices 0 and 2 are looked at.
    for (int32_t i = 0; i < prop_count && i < 32; ++i) {
        const vprop_def* def = prop_defs[i];
        if ((mask & (1u << i)) == 0 || def->autoinit == nullptr) continue;
        if (holder->props->items[i].obj != nullptr) continue;
        c3_ref<c3_obj> d = def->autoinit();
        vmaker_load_queue_add_prop(queue, holder, d.get(), i);
    }
}

void vmaker_res_load_free(vmaker_res_load* list) {
    while (list != nullptr) {
        vmaker_res_load* next = list->next;
        c3_release(list->def);
        delete list;
        list = next;
    }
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
    if (total == 0) return;
    auto** defs = new (std::nothrow) const vprop_def*[static_cast<size_t>(total)];
    if (defs == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "out of memory");
    int32_t at = 0;
    // List order fixes the indices and mask bits: lists of 2 and 3 definitions give 5 entries, and
    // the first of the second list gets index 2. The definitions are not copied, so they must stay
    // alive as long as the maker uses them.
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < lsts[i].count; ++j) {
            defs[at++] = lsts[i].defs[j];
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
    return "none";
}

int32_t vmaker_kind_from_name(const char* name) {
    if (name == nullptr) return 0;
    for (const auto& k : k_kinds) {
        if (strcmp(k.name, name) == 0) return k.kind;
    }
    return 0;
}

// ---- loading --------------------------------------------------------------------------

namespace {

vmaker_load_item* _new_item(int32_t kind, vprop_holder* holder) {
    auto* it = new (std::nothrow) vmaker_load_item();
    if (it == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "cannot allocate a vmaker load item");
    it->kind = kind;
    it->holder = c3_ref<vprop_holder>::retain(holder);
    return it;
}

bool _is_shader_def(const c3_obj* def) {
    return c3_is_class(def, &vres_shader_def_class);
}

// Loads the item's definition on this thread.
void _load_now(vcontext* ctx, vmaker_load_item* it, const float* hint) {
    if (_is_shader_def(it->def.get())) {
        vcontext_shader* s = vcontext_load_shader(ctx, static_cast<vres_shader_def*>(it->def.get()));
        it->resource = c3_ref<c3_obj>::retain(s);
        return;
    }
    it->resource = vcontext_acquire_res(ctx, static_cast<vres_def*>(it->def.get()), hint, it->load_values);
}

// The continuation of the first item's load, on the main queue.
void _continue(void* q, c3_obj* res, const float size[2]) {
    auto* queue = static_cast<vmaker_load_queue*>(q);
    // The item under load stays at the head until its resource arrives, and a queue runs one load
    // at a time, so the head is the item this result belongs to.
    vmaker_load_item* it = queue->first;
    TDU_ASSERT(it != nullptr && it->started);
    it->resource = c3_ref<c3_obj>::retain(res);
    it->load_values[0] = size[0];
    it->load_values[1] = size[1];
    _loading_queue_exec(queue);
}

void _loaded(void* q, vres* res, const float size[2]) {
    _continue(q, res, size);
}

// Starts the first item's load on "gl-res-load".
void _load_async(vmaker_load_queue* queue, vmaker_load_item* it, const float* hint) {
    vcontext* ctx = queue->context.get();
    if (_is_shader_def(it->def.get())) {
        dispatch_queue* rq = vcontext_mixer_of(ctx)->_res_queue.get();
        // The block retains the context and the definition but carries the queue as a plain
        // pointer. The queue deletes itself when it has run dry, which cannot happen while this
        // item waits at its head.
        dispatch_async(rq, [keep = queue->context, def = it->def, queue] {
            c3_ref<c3_obj> s = c3_ref<c3_obj>::retain(
                vcontext_load_shader(keep.get(), static_cast<vres_shader_def*>(def.get())));
            dispatch_async(dispatch_get_main_queue(), [s, queue] {
                const float none[2] = {0.0f, 0.0f};
                _continue(queue, s.get(), none);
            });
        });
        return;
    }
    vcontext_acquire_res_async(ctx, static_cast<vres_def*>(it->def.get()), hint, queue, _loaded);
}

} // namespace

// Items still queued are dropped without running, so a completion among them is not called.
vmaker_load_queue::~vmaker_load_queue() {
    while (first != nullptr) {
        vmaker_load_item* next = first->next;
        delete first;
        first = next;
    }
    last = nullptr;
}

void vmaker_load_queue_add(vmaker_load_queue* queue, vmaker_load_item* item) {
    item->next = nullptr;
    if (queue->last == nullptr) {
        // first and last are null together or set together; _loading_queue_exec clears last along
        // with first to keep this true.
        TDU_ASSERT(!queue->first);
        queue->first = item;
    } else {
        queue->last->next = item;
    }
    queue->last = item;
}

void vmaker_load_queue_add_callback(vmaker_load_queue* queue, vprop_holder* holder, c3_obj* def,
                                    const float size_hint[2], void* ctx, vmaker_load_callback callback) {
    vmaker_load_item* it = _new_item(VMAKER_LOAD_CALLBACK, holder);
    it->def = c3_ref<c3_obj>::retain(def);
    it->context = ctx;
    it->callback = callback;
    // The two numbers are copied, so the caller's array need not outlive the call. The flag keeps
    // a missing hint apart from a hint of 0 by 0.
    if (size_hint != nullptr) {
        it->size_hint[0] = size_hint[0];
        it->size_hint[1] = size_hint[1];
    } else {
        it->no_size_hint = true;
    }
    vmaker_load_queue_add(queue, it);
}

void vmaker_load_queue_add_prop(vmaker_load_queue* queue, vprop_holder* holder, c3_obj* def, int32_t index) {
    vmaker_load_item* it = _new_item(VMAKER_LOAD_PROP, holder);
    it->def = c3_ref<c3_obj>::retain(def);
    it->index = index;
    vmaker_load_queue_add(queue, it);
}

// The completion receives the bits gathered by the items ahead of it, so it is added last. It must
// not be null, as the loop calls it without a test.
void vmaker_load_queue_add_completion(vmaker_load_queue* queue, vprop_holder* holder, void* ctx,
                                      vmaker_load_completion completion) {
    vmaker_load_item* it = _new_item(VMAKER_LOAD_COMPLETION, holder);
    it->context = ctx;
    it->completion = completion;
    vmaker_load_queue_add(queue, it);
}

// An asynchronous queue leaves the loop at each load and comes back through _continue with started
// set, which skips the load and goes on to storing. An item is unlinked after its callback or
// completion has returned.
void _loading_queue_exec(vmaker_load_queue* queue) {
    while (vmaker_load_item* it = queue->first) {
        if (it->kind == VMAKER_LOAD_COMPLETION) {
            it->completion(it->context, queue->result_mask);
        } else if (it->kind == VMAKER_LOAD_CALLBACK || it->kind == VMAKER_LOAD_PROP) {
            if (!it->started) {
                const bool hinted = it->kind == VMAKER_LOAD_CALLBACK && !it->no_size_hint;
                const float* hint = hinted ? it->size_hint : nullptr;
                if (queue->async) {
                    // Set before the load begins, since _continue asserts it. After the load is
                    // started the loop returns at once and leaves the queue to the continuation.
                    it->started = true;
                    _load_async(queue, it, hint);
                    return;
                }
                _load_now(queue->context.get(), it, hint);
            }
            it->def.reset();
            if (it->kind == VMAKER_LOAD_CALLBACK) {
                queue->result_mask |=
                    it->callback(it->context, it->holder.get(), it->resource.get(), it->load_values);
            } else {
                vprop_holder_begin_change(it->holder.get());
                vprop_holder_set_prop_val_res(it->holder.get(), it->index, it->resource.get());
                vprop_holder_end_change(it->holder.get());
                queue->result_mask |= it->holder->props->modified_mask;
            }
            it->resource.reset();
        } else {
            TDU_ASSERT(false);
        }
        queue->first = it->next;
        if (queue->first == nullptr) queue->last = nullptr;
        delete it;
    }
    // A synchronous queue is a local variable of _vmaker_load_props and must not be deleted here.
    // An asynchronous one is on the heap with no other owner, so nobody may use it after it has
    // run to its end.
    if (queue->async) delete queue;
}

void _vmaker_loading_queue_exec_async(vmaker_load_queue* local) {
    auto* q = new (std::nothrow) vmaker_load_queue();
    if (q == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "cannot allocate vmaker load queue");
    // Emptying local matters: its destructor would otherwise free the items the new queue is
    // running.
    q->first = std::exchange(local->first, nullptr);
    q->last = std::exchange(local->last, nullptr);
    q->context = local->context;
    q->result_mask = local->result_mask;
    q->async = true;
    _loading_queue_exec(q);
}

uint32_t _vmaker_load_props(vmaker* me, vcontext* context, vprop_holder* holder, uint32_t mask) {
    TDU_ASSERT(context != nullptr && "vcontext");
    vmaker_load_queue q;
    q.context = c3_ref<vcontext>::retain(context);
    me->enqueue_loads(&q, holder, mask);
    if (q.first == nullptr) return 0;
    _loading_queue_exec(&q);
    return q.result_mask;
}

bool _vmaker_load_props_async(vmaker* me, vcontext* context, vprop_holder* holder, uint32_t mask, void* ctx,
                              vmaker_load_completion completion) {
    TDU_ASSERT(context != nullptr && "vcontext");
    vmaker_load_queue q;
    q.context = c3_ref<vcontext>::retain(context);
    me->enqueue_loads(&q, holder, mask);
    if (q.first == nullptr) return false;
    // The completion goes in after the emptiness test; added earlier, it would make the queue
    // non-empty even when nothing needs loading.
    if (completion != nullptr) vmaker_load_queue_add_completion(&q, holder, ctx, completion);
    _vmaker_loading_queue_exec_async(&q);
    return true;
}
