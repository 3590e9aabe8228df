// The maker record: the factory and updater of one kind of mixer filter
// owns the ordered list of property definitions of that kind. Bundles of
// property values follow this list (the index of a definition is the index
// of its value in a bundle and of its bit in a modified mask).
//
// This module holds the record and what bundles and editors need of it: the
// base equality, the list of definitions, lookup by name, kind names and the
// editor definition. Concrete makers derive from it and override the
// operations they provide.
//
// It also holds the loading of the resources that some properties need
// (images, shaders): a maker queues load items for a holder, and a load
// queue runs them either at once on the calling thread or one after another
// through the context's "gl-res-load" queue, each continued on the main
// queue, where the loaded resource goes back into the bundle through the
// holder.
//
// Used from the thread that owns the mixer objects (the main queue).
#pragma once

#include "foundation/c3_obj.hpp"
#include "mixer/maker/vprop.hpp"
#include "mixer/maker/vprop_defs.hpp"

#include <libxml/xmlreader.h>

#include <cstdint>
#include <cstdio>

extern const c3_class vmaker_class;

struct vprop_bundle_editor_def;
struct vprop_bundle;
struct vprop_holder;
struct vfilter;
struct voutput;
struct vcontext;
struct vmaker_load_queue;

// Every bit of a modified mask.
inline constexpr uint32_t VMAKER_ALL_PROPS = 0xffffffffu;

// One property whose value is an image definition: the definition
// (retained) and whether its bit was in the mask.
struct vmaker_res_load {
    c3_obj* def = nullptr;
    bool changed = false;
    vmaker_res_load* next = nullptr;
};
// Releases every definition and frees the nodes; NULL is allowed.
void vmaker_res_load_free(vmaker_res_load* list);

// The last item of an asynchronous load: (context, bits of every property
// that received a value).
typedef void (*vmaker_load_completion)(void* ctx, uint32_t mask);

inline constexpr int32_t VMAKER_KIND_NONE = 0;
inline constexpr int32_t VMAKER_KIND_TRANSITION = 2;
inline constexpr int32_t VMAKER_KIND_MULTIVIEW = 3;
inline constexpr int32_t VMAKER_KIND_INPUT = 4;
inline constexpr int32_t VMAKER_KIND_GENERATOR = 5;
inline constexpr int32_t VMAKER_KIND_OVERLAY = 6;

struct vmaker : c3_obj {
    int32_t kind = VMAKER_KIND_NONE;
    const char* name = nullptr; // static, not owned
    bool needs_a_template = false;
    bool has_loads = false;
    bool is_overlay = false;
    char* template_id = nullptr; // owned, or NULL
    int32_t prop_count = 0;
    const vprop_def** prop_defs = nullptr;      // owned array of borrowed definitions
    c3_ref<vprop_bundle_editor_def> editor_def; // built on the first request

    vmaker();
    ~vmaker() override;

    // True when other is present, of the same kind and name, and the template
    // ids are both absent or equal texts.
    virtual bool equals(const vmaker* other) const;
    virtual bool has_template() const { return false; }
    virtual void write_template(FILE* file, const char* indent) const;
    // Base: skips the element; the reader's result.
    virtual int read_template_from_xml(xmlTextReaderPtr reader);
    virtual void use_default_template() {}
    // Base: builds editor_def once from the definitions.
    virtual vprop_bundle_editor_def* get_editor_def();

    // A new filter for the output with the bundle's values; base: none.
    virtual c3_ref<vfilter> create_filter(voutput* output, vprop_bundle* bundle);
    // Pushes the values whose bits are in mask into the filter; base: nothing.
    virtual void update_filter(vfilter* filter, vprop_bundle* bundle, uint32_t mask);
    // Base: 0.
    virtual int32_t process_props(vprop_holder* holder, uint32_t mask);
    // The image definitions of the bundle, the last such property first.
    virtual vmaker_res_load* collect_resource_loads(vprop_bundle* bundle, uint32_t mask);
    // Loads what the properties in mask need on this thread; the bits of the
    // properties that received a value.
    virtual uint32_t load_props(vcontext* context, vprop_holder* holder, uint32_t mask);
    // Loads through "gl-res-load", storing each value on the main queue and
    // then calling completion (when given). False, and no completion, when
    // nothing needs loading.
    virtual bool load_props_async(vcontext* context, vprop_holder* holder, uint32_t mask, void* ctx,
                                  vmaker_load_completion completion);
    // Base: for each property in mask with an autoinit whose value is empty,
    // a load of the definition the autoinit gives into that property.
    virtual void enqueue_loads(vmaker_load_queue* queue, vprop_holder* holder, uint32_t mask);
};

// A bare maker: kind 0, no definitions, base operations.
c3_ref<vmaker> vmaker_create();
bool vmaker_equals(const vmaker* me, const vmaker* other);
vprop_bundle_editor_def* vmaker_get_editor_def(vmaker* me);

// Concatenates the lists into prop_defs (replacing any list before); sets
// has_loads when a definition has an autoinit.
void _vmaker_init_prop_lst(vmaker* me, const vprop_def_lst* lsts, int32_t n);
void _vmaker_free_prop_lst(vmaker* me);
// The index of the first definition named name, or -1.
int32_t vmaker_prop_index(const vmaker* me, const char* name);

// "transition", "multiview", "input", "generator", "overlay"; "none" for any
// other kind.
const char* vmaker_kind_name(int32_t kind);
// The kind of one of those words (case-sensitive), 0 for any other.
int32_t vmaker_kind_from_name(const char* name);

// ---- loading --------------------------------------------------------------------------

// A loaded resource stored into a bundle by a kind-1 item: (context,
// holder, resource, load values) -> the bits of the properties it set.
typedef uint32_t (*vmaker_load_callback)(void* ctx, vprop_holder* holder, c3_obj* resource,
                                         const float values[2]);

inline constexpr int32_t VMAKER_LOAD_COMPLETION = 0;
inline constexpr int32_t VMAKER_LOAD_CALLBACK = 1;
inline constexpr int32_t VMAKER_LOAD_PROP = 2;

// One load item; kind 0 a completion, 1 a resource handed to a callback, 2
// a resource stored into property `index` of the holder's bundle.
struct vmaker_load_item {
    bool started = false;
    int32_t kind = 0;
    c3_ref<vprop_holder> holder;
    // The loaded resource (an image or text vres; for a shader definition
    // the context's vcontext_shader), held until the item ends.
    c3_ref<c3_obj> resource;
    float load_values[2] = {0.0f, 0.0f};
    c3_ref<c3_obj> def;                          // kinds 1 and 2
    vmaker_load_completion completion = nullptr; // kind 0
    void* context = nullptr;                     // kinds 0 and 1
    int32_t index = 0;                           // kind 2
    vmaker_load_callback callback = nullptr;     // kind 1
    float size_hint[2] = {0.0f, 0.0f};           // kind 1
    bool no_size_hint = false;                   // kind 1
    vmaker_load_item* next = nullptr;
};

struct vmaker_load_queue {
    vmaker_load_item* first = nullptr;
    vmaker_load_item* last = nullptr;
    bool async = false;
    c3_ref<vcontext> context;
    uint32_t result_mask = 0;

    vmaker_load_queue() = default;
    vmaker_load_queue(const vmaker_load_queue&) = delete;
    vmaker_load_queue& operator=(const vmaker_load_queue&) = delete;
    // Frees the items still queued.
    ~vmaker_load_queue();
};

// Appends an item (owned by the queue from now on).
void vmaker_load_queue_add(vmaker_load_queue* queue, vmaker_load_item* item);
// size_hint NULL: the resource's default size (1920 x 1080 for an image).
void vmaker_load_queue_add_callback(vmaker_load_queue* queue, vprop_holder* holder, c3_obj* def,
                                    const float size_hint[2], void* ctx, vmaker_load_callback callback);
void vmaker_load_queue_add_prop(vmaker_load_queue* queue, vprop_holder* holder, c3_obj* def, int32_t index);
void vmaker_load_queue_add_completion(vmaker_load_queue* queue, vprop_holder* holder, void* ctx,
                                      vmaker_load_completion completion);
// Runs the queue from its first item: a synchronous queue to its end; an
// asynchronous one until the next load it starts.
void _loading_queue_exec(vmaker_load_queue* queue);
// Moves the items of a local queue into a new asynchronous queue and runs it.
void _vmaker_loading_queue_exec_async(vmaker_load_queue* queue);

uint32_t _vmaker_load_props(vmaker* me, vcontext* context, vprop_holder* holder, uint32_t mask);
bool _vmaker_load_props_async(vmaker* me, vcontext* context, vprop_holder* holder, uint32_t mask, void* ctx,
                              vmaker_load_completion completion);
