// Shape compositions: an ordered list of shapes (painting order), the list
// of dimension values their attributes index, and the animations played
// while the composition comes in and while it goes out; beside it, the
// loaded pictures of its image and text shapes (vshape_resources).
//
// Animations interpolate between two entries of the dimension list in
// transition time: 0 at the start of a phase, 1 at its end. A composition is
// filled once by the two readers (shapes first, then animations, which find
// shapes by id) and afterwards changed only on unshared copies: clones share
// shapes and animation lists, and a shared shape is cloned before it changes.
//
// Not synchronised: the filter and its maker use a composition under the
// output's lock.
#pragma once

#include "foundation/c3_obj.hpp"
#include "foundation/c3_obj_list.hpp"
#include "foundation/easing.hpp"
#include "foundation/tdu_libxml2.hpp"
#include "foundation/tdu_list.hpp"
#include "mixer/context/vres.hpp"
#include "mixer/shape/vshape.hpp"

#include <cstdint>

extern const c3_class vshape_compo_class;
extern const c3_class vshape_animation_class;
extern const c3_class vshape_resources_class;

struct vshape_animation : c3_obj {
    int32_t easing = 1;                // id in the easing table; 1 is "linear"
    easing_fn easing_fn_ptr = nullptr; // NULL: the progress is used unchanged
    int32_t from_idx = 0;              // dimension entry of the start value
    int32_t to_idx = 0;                // dimension entry of the end value
    float duration = 1.0f;             // in transition time
    float delay = 0.0f;                // in transition time; infinite marks a hold
    int32_t target_idx = 0;            // dimension entry written

    vshape_animation();
};

struct vshape_compo : c3_obj {
    tdu_list<vshape_dim> dimensions;    // entry 0 is {0, 0.0} from creation on
    c3_ref<c3_obj_list> shapes;         // of vshape, in painting order
    c3_ref<c3_obj_list> in_animations;  // of vshape_animation, or NULL
    c3_ref<c3_obj_list> out_animations; // of vshape_animation, or NULL
    int32_t next_res_index = 0;         // what the next raster shape receives

    vshape_compo();
    ~vshape_compo() override;
};

struct vshape_resource_item {
    vres* res = nullptr; // retained; NULL for an empty slot
    float width = 0.0f;  // natural size reported by the load
    float height = 0.0f;
};

struct vshape_resources : c3_obj {
    tdu_list<vshape_resource_item> items;

    vshape_resources();
    ~vshape_resources() override;
};

// What one composition may ask for. Real templates hold tens of shapes;
// these bounds leave a hundredfold room and still load in well under a
// second, where a template of 200,000 shapes took minutes and gigabytes.
// Every shape is drawn in every frame, every animation evaluated; each image
// and text shape loads a picture of its own (4,000 distinct text shapes of
// 200 characters took 40 s and 3.8 GB). A count does not bound the memory of
// images and texts, whose pictures each may take over 100 MB: the context's
// image budget does (VCONTEXT_IMAGE_BUDGET).
inline constexpr int32_t VSHAPE_COMPO_MAX_SHAPES = 4096;
inline constexpr int32_t VSHAPE_COMPO_MAX_RASTER_SHAPES = 256;
inline constexpr int32_t VSHAPE_COMPO_MAX_ANIMATIONS = 16384;

c3_ref<vshape_compo> vshape_compo_create();
// Reads a "shapes" element (the reader must stand on its start): 1, or the
// reader's result (0 end of input, -1 malformed) when reading failed, or
// TDU_ERR_OVERFLOW with one log line for a composition of more than
// VSHAPE_COMPO_MAX_SHAPES shapes, more than VSHAPE_COMPO_MAX_RASTER_SHAPES
// image and text shapes, or a text longer than VMIXER_TEXT_MAX_BYTES.
int vshape_compo_load_shapes(vshape_compo* me, xmlTextReaderPtr reader);
// Reads an "animations" element (same contract) after the shapes; more than
// VSHAPE_COMPO_MAX_ANIMATIONS animations are TDU_ERR_OVERFLOW.
int vshape_compo_load_animations(vshape_compo* me, xmlTextReaderPtr reader);
// A copy for copy-on-write changes: own dimension list, shared shapes and
// animation lists.
c3_ref<vshape_compo> vshape_compo_clone(const vshape_compo* me);
// The shape whose id is `id` (the first one); NULL when none.
vshape* vshape_compo_find_shape(const vshape_compo* me, const char* id);
// Sets one attribute of the first shape with that id (none: nothing); the
// composition must not be shared; a shared shape is cloned first.
void vshape_compo_set_prop_g(vshape_compo* me, const char* shape_id, const char* attr, c3_string* value);
// values[i] = entry i's value x k, with k 1 for plain numbers, b1 for vw, b2
// for vh, b3 for px; one float per dimension entry.
void vshape_compo_eval_dimensions(const vshape_compo* me, float b1, float b2, float b3, float* values);
// Applies every animation of the list in order at transition time t. NULL
// list: nothing.
void vshape_compo_eval_animations(const c3_obj_list* animations, float* values, float t);

c3_ref<vshape_animation> vshape_animation_create();
void vshape_animation_set_easing(vshape_animation* me, int32_t id);

c3_ref<vshape_resources> vshape_resources_create();
// A new list with the same items, each resource retained again.
c3_ref<vshape_resources> vshape_resources_copy(const vshape_resources* other);
// Stores {res, w, h} at index (>= 0), growing the list with empty items; the
// list must not be shared.
void vshape_resources_set_item(vshape_resources* me, int32_t index, vres* res, float w, float h);
