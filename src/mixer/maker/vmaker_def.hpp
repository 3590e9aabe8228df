// Maker-definition trees: a node names a maker, its property bundle and its
// children (the graphs that feed the node's filter, in input order; the
// first child of an overlay node is the graph it is laid over). A tree
// builds a whole filter graph, and a parent's graph switches from one tree
// to another: overlays that match are kept in place, the others are sent in
// or out, multiviews zoom in and out of their inputs, and a transition node
// wraps the old and new bases.
//
// A node does not own its maker or children in these operations; its
// bundle is one reference held by the node (released by
// vmaker_def_destroy).
//
// Used on the thread that owns the mixer objects; the switch takes the
// parent's output lock around the one put_input that replaces the graph.
#pragma once

#include "mixer/maker/vmaker.hpp"

#include <cstdint>

struct vprop_bundle;
struct vcontext;

struct vmaker_def {
    int32_t child_count = 0;
    ::vmaker* vmaker = nullptr;
    vprop_bundle* bundle = nullptr;
    vmaker_def** children = nullptr; // child_count nodes, stored with the node
};

// A zero-filled node with room for n children; NULL when allocation fails.
vmaker_def* vmaker_def_create(int32_t n);
// Destroys the children first, releases the bundle and frees the node (the
// maker is not released); NULL is allowed.
void vmaker_def_destroy(vmaker_def* node);

// 2 equal, 1 equal apart from transition properties, 0 different (two
// absent nodes are equal). Deep: the children too, and then only 2 or 0.
int32_t vmaker_def_compare(const vmaker_def* a, const vmaker_def* b, bool deep);
// The first child of n deeply equal to m, or -1.
int32_t vmaker_def_child_index(const vmaker_def* n, const vmaker_def* m);
// Input `index` of f when n's maker is `maker`, else the first match among
// n's children against that input's inputs; NULL when none.
vfilter* vmaker_def_find_filter(vfilter* f, int32_t index, const vmaker_def* n, const ::vmaker* maker);
// A new graph for the tree `node` (old: the graph it replaces, or NULL;
// transition: the node of a transition that wraps old and new, or NULL).
// *duration: how long the animation it starts lasts (0 when none).
c3_ref<vfilter> vmaker_def_build(voutput* output, const vmaker_def* old, const vmaker_def* node,
                                 const vmaker_def* transition, bool force_transition, float* duration);
// Replaces input `index` of parent by the graph of `node`; the duration of
// the animations started.
float vmaker_def_switch(vfilter* parent, int32_t index, const vmaker_def* old, const vmaker_def* node,
                        const vmaker_def* transition, bool force_transition);

// The node itself when its maker is a multiview, else the first multiview
// among its children, depth first; NULL when none.
const vmaker_def* vmaker_def_first_multiview(const vmaker_def* node);
// Runs each maker's process_props over the node's bundle through a holder,
// the children after their parent.
void vmaker_def_process_props(vmaker_def* node);
// Every maker's collect_resource_loads over its bundle, the node's first,
// then the children's in order.
vmaker_res_load* vmaker_def_collect_resource_loads(const vmaker_def* node);
// Loads every node's properties on this thread (load_props), the children
// after their parent.
void vmaker_def_load_props(vmaker_def* node, vcontext* context);
