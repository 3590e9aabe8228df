/*
 * Works on trees of vmaker_def nodes, where a node pairs a maker with a property bundle and its
 * child i describes input i of the filter that maker creates. vmaker_def_switch takes the old and
 * the new tree, matches the overlays at the top, and hands what lies beneath to vmaker_def_build.
 * That function uses vmaker_def_compare to choose between zooming, keeping a node and running a
 * transition, and reports how long the change lasts. Separate walks go over a tree, parent before
 * children, to process, load or collect properties.
 */
#include "mixer/maker/vmaker_def.hpp"

#include "foundation/tdu_err.hpp"
#include "mixer/filter/vfilter.hpp"
#include "mixer/maker/vmaker_input.hpp"
#include "mixer/maker/vprop_bundle.hpp"
#include "mixer/context/voutput.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

bool _is_multiview(const vmaker_def* n) {
    return n != nullptr && n->vmaker != nullptr && n->vmaker->kind == VMAKER_KIND_MULTIVIEW;
}

bool _is_overlay(const vmaker_def* n) {
    return n != nullptr && n->vmaker != nullptr && n->vmaker->is_overlay;
}

const vmaker_def* _first_child(const vmaker_def* n) {
    return n->child_count > 0 ? n->children[0] : nullptr;
}

// The node's own filter; NULL when its maker makes none.
c3_ref<vfilter> _create(voutput* o, const vmaker_def* n) {
    return n->vmaker->create_filter(o, n->bundle);
}

// The chain of filters the switch builds: each new one becomes input 0 of
// the last.
struct chain {
    c3_ref<vfilter> top;
    vfilter* last = nullptr;

    // Appending A, B and C leaves top at A, with B as input 0 of A and C as input 0 of B. An empty
    // filter is skipped, so the next one joins the last real filter.
    void append(const c3_ref<vfilter>& f) {
        if (!f) return;
        if (!top) {
            top = f;
        } else {
            last->put_input(last, 0, f.get());
        }
        last = f.get();
    }
};

// An old overlay built again and sent out; it removes itself at its end.
void _send_out(voutput* o, const vmaker_def* n, chain* c) {
    c3_ref<vfilter> f = _create(o, n);
    if (!f) return;
    f->move_out(f.get());
    f->set_autodetach(f.get(), true);
    c->append(f);
}

// Hands the node's bundle to a temporary holder while fn runs. node->bundle is null in that time,
// so fn must go through the holder; afterwards the node retains whichever bundle the holder has
// then.
template <typename Fn> void _with_holder(vmaker_def* node, Fn&& fn) {
    c3_ref<vprop_holder> h = vprop_holder_create(node->bundle);
    c3_release(node->bundle);
    node->bundle = nullptr;
    fn(h.get());
    node->bundle = c3_retain(h->props.get());
}

} // namespace

vmaker_def* vmaker_def_create(int32_t n) {
    if (n < 0) return nullptr;
    // Node and child array share one block, so a single free releases both. calloc leaves the
    // child pointers null; n = 2 with 8-byte pointers adds 16 bytes.
    const size_t size = sizeof(vmaker_def) + static_cast<size_t>(n) * sizeof(vmaker_def*);
    void* mem = calloc(1, size);
    if (mem == nullptr) return nullptr;
    auto* node = new (mem) vmaker_def();
    node->child_count = n;
    node->children = reinterpret_cast<vmaker_def**>(static_cast<char*>(mem) + sizeof(vmaker_def));
    return node;
}

void vmaker_def_destroy(vmaker_def* node) {
    if (node == nullptr) return;
    for (int32_t i = 0; i < node->child_count; ++i)
        vmaker_def_destroy(node->children[i]);
    c3_release(node->bundle);
    node->~vmaker_def();
    free(node);
}

// Returns 2 for equal and 0 for different; a shallow call ignores the children and can also pass
// on another result of vprop_bundle_compare. A deep call turns anything short of 2 into 0. A node
// without a bundle does not even match itself.
int32_t vmaker_def_compare(const vmaker_def* a, const vmaker_def* b, bool deep) {
    if (a == nullptr && b == nullptr) return 2;
    if (a == nullptr || b == nullptr) return 0;
    const c3_class* ca = a->vmaker != nullptr ? a->vmaker->clazz.get() : nullptr;
    const c3_class* cb = b->vmaker != nullptr ? b->vmaker->clazz.get() : nullptr;
    if (ca != cb) return 0;
    if (ca == &vmaker_input_class) {
        TDU_ASSERT(a->vmaker != nullptr);
        TDU_ASSERT(b->vmaker != nullptr);
        if (vmaker_input_get_index(a->vmaker) != vmaker_input_get_index(b->vmaker)) return 0;
    }
    if (a->bundle == nullptr || b->bundle == nullptr) return 0;
    const int32_t c = vprop_bundle_compare(a->bundle, b->bundle);
    if (!deep) return c;
    if (c != 2 || a->child_count != b->child_count) return 0;
    for (int32_t i = 0; i < a->child_count; ++i) {
        if (vmaker_def_compare(a->children[i], b->children[i], true) != 2) return 0;
    }
    return 2;
}

int32_t vmaker_def_child_index(const vmaker_def* n, const vmaker_def* m) {
    if (n == nullptr) return -1;
    for (int32_t i = 0; i < n->child_count; ++i) {
        if (vmaker_def_compare(n->children[i], m, true) == 2) return i;
    }
    return -1;
}

// Goes down the filters and the nodes in step: n describes input index of f. Makers are matched by
// pointer, and the first match in depth-first order that has a filter wins.
vfilter* vmaker_def_find_filter(vfilter* f, int32_t index, const vmaker_def* n, const vmaker* maker) {
    if (f == nullptr || n == nullptr || index < 0 || index >= f->input_count_max) return nullptr;
    vfilter* in = f->inputs[index];
    if (n->vmaker == maker) return in;
    if (in == nullptr) return nullptr;
    for (int32_t j = 0; j < n->child_count; ++j) {
        if (vfilter* found = vmaker_def_find_filter(in, j, n->children[j], maker)) return found;
    }
    return nullptr;
}

c3_ref<vfilter> vmaker_def_build(voutput* o, const vmaker_def* p, const vmaker_def* q, const vmaker_def* t,
                                 bool force, float* d) {
    TDU_ASSERT(q != nullptr);
    float unused = 0.0f;
    if (d == nullptr) d = &unused;
    *d = 0.0f;
    c3_ref<vfilter> f = _create(o, q);
    c3_ref<vfilter> tr;
    if (p != nullptr) {
        // force skips the comparisons, so even an unchanged tree gets the transition when t
        // provides one. The recursive calls pass false.
        if (!force) {
            int32_t j = -1;
            if (_is_multiview(q) && (j = vmaker_def_child_index(q, p)) >= 0) {
                // The old graph becomes input j of the new multiview: zoom out.
                if (f) {
                    // The old graph is not built separately. With q's children A, B, C and p equal
                    // to B, j is 1, and the child loop at the end builds that same content as
                    // input 1.
                    f->move_in(f.get());
                    f->set_outside_channel(f.get(), j);
                    *d = vfilter_get_duration(f.get());
                }
            } else if (_is_multiview(p) && (j = vmaker_def_child_index(p, q)) >= 0) {
                // The new graph is input j of the old multiview: zoom in. The
                // old multiview keeps its own inputs.
                f = vmaker_def_build(o, nullptr, p, nullptr, false, nullptr);
                if (f) {
                    f->set_outside_channel(f.get(), j);
                    f->move_out(f.get());
                    f->set_autodetach(f.get(), true);
                    *d = vfilter_get_duration(f.get());
                }
                return f;
            } else if (vmaker_def_compare(p, q, false) == 2 && p->child_count == q->child_count) {
                // The node itself is unchanged, so the difference is sought in each pair of
                // children, with the same t. The animations run side by side: durations 0.5 and
                // 1.0 give 1.0, not 1.5.
                for (int32_t i = 0; i < q->child_count; ++i) {
                    float di = 0.0f;
                    c3_ref<vfilter> in = vmaker_def_build(o, p->children[i], q->children[i], t, false, &di);
                    if (f) f->put_input(f.get(), i, in.get());
                    *d = std::max(*d, di);
                }
                return f;
            }
        }
        if (t != nullptr && t->vmaker != nullptr) tr = _create(o, t);
        if (tr) {
            tr->move_in(tr.get());
            tr->set_autodetach(tr.get(), true);
            *d = vfilter_get_duration(tr.get());
            // The old tree is built with no predecessor and no transition, so it brings no
            // animation of its own. It becomes input 0 and the new graph input 1.
            c3_ref<vfilter> old = vmaker_def_build(o, nullptr, p, nullptr, false, nullptr);
            tr->put_input(tr.get(), 0, old.get());
            tr->put_input(tr.get(), 1, f.get());
        }
    }
    for (int32_t i = 0; f && i < q->child_count; ++i) {
        if (q->children[i] == nullptr) continue;
        c3_ref<vfilter> in = vmaker_def_build(o, nullptr, q->children[i], nullptr, false, nullptr);
        f->put_input(f.get(), i, in.get());
    }
    return tr ? tr : f;
}

float vmaker_def_switch(vfilter* parent, int32_t index, const vmaker_def* p, const vmaker_def* q,
                        const vmaker_def* t, bool force) {
    TDU_ASSERT(q != nullptr);
    voutput* o = parent->vout;
    chain c;
    const vmaker_def* old = p;
    const vmaker_def* node = q;
    for (; _is_overlay(node); node = _first_child(node)) {
        const vmaker_def* found = nullptr;
        for (const vmaker_def* o2 = old; _is_overlay(o2); o2 = _first_child(o2)) {
            // Any non-zero result will do, so an overlay can stay matched although its bundle is
            // not equal in full.
            if (vmaker_def_compare(o2, node, false) != 0) {
                found = o2;
                break;
            }
        }
        // With old overlays A, B and new overlay B, A is sent out first, then B is created without
        // move_in, and old goes on at B's child. Overlays passed over this way cannot match a
        // later node.
        if (found != nullptr) {
            for (; old != found; old = _first_child(old))
                _send_out(o, old, &c);
            old = _first_child(found);
        }
        c3_ref<vfilter> f = _create(o, node);
        if (f && p != nullptr && found == nullptr) f->move_in(f.get());
        c.append(f);
    }
    // Old overlays left without a match go out beneath the new ones and above the base graph.
    // Their durations are not part of the returned value.
    for (; _is_overlay(old); old = _first_child(old))
        _send_out(o, old, &c);
    float d = 0.0f;
    if (node != nullptr) c.append(vmaker_def_build(o, old, node, t, force, &d));
    // The new chain is complete before the lock is taken, so the lock covers just the exchange of
    // the input.
    parent->lock(parent);
    parent->put_input(parent, index, c.top.get());
    parent->unlock(parent);
    return d;
}

const vmaker_def* vmaker_def_first_multiview(const vmaker_def* node) {
    if (node == nullptr) return nullptr;
    if (_is_multiview(node)) return node;
    for (int32_t i = 0; i < node->child_count; ++i) {
        if (const vmaker_def* m = vmaker_def_first_multiview(node->children[i])) return m;
    }
    return nullptr;
}

void vmaker_def_process_props(vmaker_def* node) {
    if (node == nullptr) return;
    _with_holder(node, [node](vprop_holder* h) { node->vmaker->process_props(h, VMAKER_ALL_PROPS); });
    for (int32_t i = 0; i < node->child_count; ++i)
        vmaker_def_process_props(node->children[i]);
}

vmaker_res_load* vmaker_def_collect_resource_loads(const vmaker_def* node) {
    if (node == nullptr) return nullptr;
    vmaker_res_load* list = node->vmaker->collect_resource_loads(node->bundle, VMAKER_ALL_PROPS);
    vmaker_res_load** tail = &list;
    for (int32_t i = 0; i < node->child_count; ++i) {
        // tail moves on from where it last stopped, so no list node is passed twice; an empty list
        // from a child leaves it in place.
        while (*tail != nullptr)
            tail = &(*tail)->next;
        *tail = vmaker_def_collect_resource_loads(node->children[i]);
    }
    return list;
}

void vmaker_def_load_props(vmaker_def* node, vcontext* context) {
    if (node == nullptr) return;
    _with_holder(
        node, [node, context](vprop_holder* h) { node->vmaker->load_props(context, h, VMAKER_ALL_PROPS); });
    for (int32_t i = 0; i < node->child_count; ++i)
        vmaker_def_load_props(node->children[i], context);
}
