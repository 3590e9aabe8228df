/*
 * Loads a composition of shapes and their in and out animations from XML, copies it cheaply for
 * later changes, and evaluates its dimensions and animations to plain floats. Shape attributes and
 * animations refer to each other through indices into one shared table of dimensions. Shapes must
 * be loaded before animations, since an animation looks up its shape by id and may give the
 * shape's attribute a new table entry. To evaluate, vshape_compo_eval_dimensions fills an array
 * parallel to the table, then vshape_compo_eval_animations overwrites the animated slots in it. A
 * separate list of retained resources is kept by index in vshape_resources.
 */
#include "mixer/shape/vshape_compo.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"
#include "mixer/context/vmixer_text.hpp"
#include "foundation/tdu_str.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

// A descriptor's address is the identity of its type: constructors store it in clazz, and the
// shape loader compares such addresses.
const c3_class vshape_compo_class{"vshape_compo", &c3_obj_class};
const c3_class vshape_animation_class{"vshape_animation", &c3_obj_class};
const c3_class vshape_resources_class{"vshape_resources", &c3_obj_class};

namespace {

constexpr const char* k_mod = "vshape_compo";

const char* cstr(const xmlChar* s) {
    return reinterpret_cast<const char*>(s);
}

// Compares the qualified name, so an element with a namespace prefix does not match the bare name.
bool is_named(xmlTextReaderPtr reader, const char* name) {
    const char* n = cstr(xmlTextReaderConstName(reader));
    return n != nullptr && strcmp(n, name) == 0;
}

// The attributes of the current element, in document order.
std::vector<std::pair<std::string, std::string>> attributes(xmlTextReaderPtr reader) {
    std::vector<std::pair<std::string, std::string>> r;
    if (xmlTextReaderMoveToFirstAttribute(reader) == 1) {
        do {
            const char* n = cstr(xmlTextReaderConstName(reader));
            const char* v = cstr(xmlTextReaderConstValue(reader));
            // Copied into strings because the value libxml2 hands out need not outlive the
            // reader's next move.
            r.emplace_back(n != nullptr ? n : "", v != nullptr ? v : "");
        } while (xmlTextReaderMoveToNextAttribute(reader) == 1);
        // Puts the reader back on the element itself; callers go on to skip it or read its text
        // from there.
        xmlTextReaderMoveToElement(reader);
    }
    return r;
}

// NULL for an unknown element name, which makes vshape_compo_load_shapes skip the element and
// carry on.
c3_ref<vshape> shape_for(const char* name) {
    if (strcmp(name, "rect") == 0) return vshape_rect_create();
    if (strcmp(name, "image") == 0) return vshape_image_create();
    if (strcmp(name, "text") == 0) return vshape_text_create();
    if (strcmp(name, "video") == 0) return vshape_video_create();
    return nullptr;
}

// A number followed, after trimming, by exactly one 't' or 'T'. Only finite
// numbers count: an infinite delay is what marks a hold.
bool parse_transition_time(const char* text, float* out) {
    char* rest = nullptr;
    // The C locale keeps '.' as the decimal point whatever the process locale is.
    const float v = strtof_l(text, &rest, tdu_c_locale());
    if (rest == text || !std::isfinite(v)) return false;
    while (*rest != '\0' && static_cast<unsigned char>(*rest) <= 0x20)
        ++rest;
    // "0.5t" and " 0.5 T " both give 0.5, while "0.5" and "0.5tt" are refused and leave *out
    // untouched.
    if (*rest != 't' && *rest != 'T') return false;
    ++rest;
    while (*rest != '\0' && static_cast<unsigned char>(*rest) <= 0x20)
        ++rest;
    if (*rest != '\0') return false;
    *out = v;
    return true;
}

// Returns the index of the new entry. Callers keep indices and not pointers, so the table can grow
// while it is being filled.
int32_t add_dim(vshape_compo* me, vshape_dim d) {
    *_tdu_list_pre_add(&me->dimensions) = d;
    return me->dimensions.count - 1;
}

// The list is made on first use, so a phase without animations has a NULL list, which the other
// functions here accept.
void add_animation(c3_ref<c3_obj_list>* list, vshape_animation* a) {
    if (!*list) *list = c3_obj_list_create();
    c3_obj_list_add(list->get(), a);
}

vshape_animation* animation_at(const c3_obj_list* list, int32_t i) {
    return static_cast<vshape_animation*>(c3_obj_list_get(list, i));
}

// Entries targeted by `from` and by no animation of `other`: `other` gets a
// hold of the last animation of `from` for each (its end value for an
// in-animation, its start value for an out-animation).
void add_holds(vshape_compo* me, const c3_obj_list* from, c3_ref<c3_obj_list>* other, bool from_is_in) {
    if (from == nullptr) return;
    std::vector<int32_t> targets;
    std::vector<int32_t> values;
    for (int32_t i = 0; i < from->count; ++i) {
        const vshape_animation* a = animation_at(from, i);
        // `other` is not changed during this scan; the holds are added only afterwards, so one
        // hold cannot hide another.
        bool in_other = false;
        for (int32_t j = 0; *other && j < (*other)->count; ++j) {
            if (animation_at(other->get(), j)->target_idx == a->target_idx) in_other = true;
        }
        if (in_other) continue;
        // An in-animation leaves its target at the end value and an out-animation begins at its
        // start value, so that entry is what the other phase must show.
        const int32_t value = from_is_in ? a->to_idx : a->from_idx;
        bool seen = false;
        for (size_t k = 0; k < targets.size(); ++k) {
            if (targets[k] == a->target_idx) {
                values[k] = value; // the last one read is used
                seen = true;
            }
        }
        if (!seen) {
            targets.push_back(a->target_idx);
            values.push_back(value);
        }
    }
    for (size_t k = 0; k < targets.size(); ++k) {
        c3_ref<vshape_animation> h = vshape_animation_create();
        // Both ends name the same entry. With an in-animation of target 1 ending at entry 3, the
        // out list gets a hold 3 to 3 on target 1.
        h->from_idx = h->to_idx = values[k];
        h->delay = std::numeric_limits<float>::infinity();
        h->target_idx = targets[k];
        add_animation(other, h.get());
    }
    (void)me;
}

// vshape_compo_eval_animations uses target_idx as an array index with no range test of its own, so
// the range is asserted once after loading.
void check_targets(const vshape_compo* me, const c3_obj_list* list) {
    for (int32_t i = 0; list != nullptr && i < list->count; ++i) {
        const vshape_animation* animation = animation_at(list, i);
        if (!(animation->target_idx >= 0 && animation->target_idx < me->dimensions.count))
            tdu_assert_failed("animation->target_idx >= 0 && animation->target_idx < me->dimensions.count",
                              TDU_HERE);
    }
}

// Reads one "animation" element (the reader on its start). False when the
// animation is unusable: the caller reads no further animations.
bool read_animation(vshape_compo* me, xmlTextReaderPtr reader) {
    const char *shape_id = nullptr, *attr = nullptr, *phase = nullptr, *from = nullptr, *to = nullptr,
               *easing = nullptr, *duration = nullptr, *delay = nullptr;
    // The pointers above point into these strings, so attrs has to live until the last of them has
    // been parsed.
    const auto attrs = attributes(reader);
    for (const auto& [n, v] : attrs) {
        const char* value = v.c_str();
        if (n == "shape")
            shape_id = value;
        else if (n == "attr")
            attr = value;
        else if (n == "phase")
            phase = value;
        else if (n == "from")
            from = value;
        else if (n == "to")
            to = value;
        else if (n == "easing")
            easing = value;
        else if (n == "duration")
            duration = value;
        else if (n == "delay")
            delay = value;
    }
    vshape* shape = shape_id != nullptr ? vshape_compo_find_shape(me, shape_id) : nullptr;
    // get_attr_ref hands back a pointer to the shape's own index, so writing *index below rebinds
    // the attribute itself.
    int32_t* index = nullptr;
    int32_t kind = 0;
    if (shape == nullptr || attr == nullptr || !shape->get_attr_ref(attr, &index, &kind)) {
        tdu_log(k_mod, TDU_LOG_WARNING,
                "animation of an unknown shape or attribute: later animations ignored");
        return false;
    }
    bool in;
    if (phase != nullptr && strcmp(phase, "in") == 0) {
        in = true;
    } else if (phase != nullptr && strcmp(phase, "out") == 0) {
        in = false;
    } else {
        tdu_log(k_mod, TDU_LOG_WARNING,
                "animation with a phase neither in nor out: later animations ignored");
        return false;
    }
    // Taken before the attribute may be given a new entry. Index 0 yields the default entry.
    const vshape_dim current = me->dimensions.items[*index];
    vshape_dim start, end;
    // A missing "from" means the attribute's current value for an out-animation and the default
    // dimension for an in-animation. Text that does not parse also gives the default and does not
    // reject the animation.
    if (from != nullptr) {
        if (!vshape_dim_parse(from, kind, &start)) start = vshape_dim{};
    } else if (!in) {
        start = current;
    }
    // Mirror of "from": a missing "to" is the current value for an in-animation and the default
    // for an out-animation.
    if (to != nullptr) {
        if (!vshape_dim_parse(to, kind, &end)) end = vshape_dim{};
    } else if (in) {
        end = current;
    }
    // Index 0 is shared, so an attribute still on it gets its own entry before being animated,
    // holding the value it has when fully shown. In a fresh table of one entry, an in-animation
    // takes 1 as target, 2 as start and 3 as end.
    if (*index == 0) *index = add_dim(me, in ? end : start);
    c3_ref<vshape_animation> a = vshape_animation_create();
    // The ends get entries separate from the target because evaluation overwrites the target's
    // slot; a shared slot would spoil the input of a later animation.
    a->from_idx = add_dim(me, start);
    a->to_idx = add_dim(me, end);
    a->target_idx = *index;
    add_animation(in ? &me->in_animations : &me->out_animations, a.get());
    if (easing != nullptr) {
        const int32_t id = easing_find(easing);
        // An id of 0 means the name was not found, and the animation keeps its default easing.
        if (id != 0) vshape_animation_set_easing(a.get(), id);
    }
    float v = 0.0f;
    // Text that does not parse leaves the default duration or delay in place.
    if (duration != nullptr && parse_transition_time(duration, &v)) a->duration = v;
    if (delay != nullptr && parse_transition_time(delay, &v)) a->delay = v;
    return true;
}

} // namespace

// ---- vshape_animation --------------------------------------------------------------

vshape_animation::vshape_animation() {
    clazz = &vshape_animation_class;
}

c3_ref<vshape_animation> vshape_animation_create() {
    auto* a = new (std::nothrow) vshape_animation();
    if (a == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "cannot alloc vshape_animation object");
    return c3_ref<vshape_animation>::adopt(a);
}

// Id 1 is stored without touching easing_fn_ptr; while that pointer is NULL, evaluation uses the
// linear progress as it is.
void vshape_animation_set_easing(vshape_animation* me, int32_t id) {
    me->easing = id;
    if (id != 1) me->easing_fn_ptr = easing_func(id);
}

// ---- vshape_compo ------------------------------------------------------------------

vshape_compo::vshape_compo() {
    clazz = &vshape_compo_class;
}

vshape_compo::~vshape_compo() {
    _tdu_list_resize(&dimensions, 0);
}

// Adds the default dimension at index 0, which read_animation takes to mean that an attribute has
// no entry of its own. Real entries therefore start at 1.
c3_ref<vshape_compo> vshape_compo_create() {
    auto* c = new (std::nothrow) vshape_compo();
    if (c == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "cannot alloc vshape_compo object");
    c3_ref<vshape_compo> me = c3_ref<vshape_compo>::adopt(c);
    me->shapes = c3_obj_list_create();
    *_tdu_list_pre_add(&me->dimensions) = vshape_dim{};
    return me;
}

int vshape_compo_load_shapes(vshape_compo* me, xmlTextReaderPtr reader) {
    TDU_ASSERT(xmlTextReaderNodeType(reader) == XML_READER_TYPE_ELEMENT && is_named(reader, "shapes"));
    return tdu_libxml2_each_child(reader, [&]() -> int {
        const char* name = cstr(xmlTextReaderConstName(reader));
        c3_ref<vshape> shape = name != nullptr ? shape_for(name) : nullptr;
        if (!shape) return tdu_libxml2_skip_element(reader);
        // Both limits are tested before the shape is added, so a refused shape never enters the
        // list.
        if (me->shapes->count >= VSHAPE_COMPO_MAX_SHAPES) {
            tdu_log(k_mod, TDU_LOG_ERROR, "vshape_compo: a composition of more than %d shapes is refused",
                    VSHAPE_COMPO_MAX_SHAPES);
            return TDU_ERR_OVERFLOW;
        }
        if (c3_is_kind_of(shape.get(), &vshape_raster_class) &&
            me->next_res_index >= VSHAPE_COMPO_MAX_RASTER_SHAPES) {
            tdu_log(k_mod, TDU_LOG_ERROR,
                    "vshape_compo: a composition of more than %d image and text shapes is refused",
                    VSHAPE_COMPO_MAX_RASTER_SHAPES);
            return TDU_ERR_OVERFLOW;
        }
        // Added before its attributes are read, so a text shape refused further down is already in
        // the list when the error is returned.
        c3_obj_list_add(me->shapes.get(), shape.get());
        for (const auto& [n, v] : attributes(reader))
            shape->set_attr(me, n.c_str(), v.c_str());
        // Reading the text consumes the element, so only the other kinds are skipped here.
        if (shape->clazz != &vshape_text_class) return tdu_libxml2_skip_element(reader);
        char* text = nullptr;
        int r = tdu_libxml2_read_element_text(reader, &text);
        // Set after the attributes, so the element's text replaces a "content" attribute.
        if (r == 1) shape->set_attr(me, "content", text);
        free(text);
        // The element's text or a "content" attribute.
        const vres_def* def = static_cast<vshape_text*>(shape.get())->def.get();
        const c3_string* content =
            def != nullptr ? static_cast<const vres_text_def*>(def)->content.get() : nullptr;
        // Measured on the stored content, so the limit holds for either source; it counts bytes,
        // not characters. A reader failure in r is kept and not turned into an overflow.
        if (r == 1 && content != nullptr && content->buf != nullptr &&
            strlen(content->buf) > VMIXER_TEXT_MAX_BYTES) {
            tdu_log(k_mod, TDU_LOG_ERROR, "vshape_compo: a text shape of more than %zu bytes is refused",
                    VMIXER_TEXT_MAX_BYTES);
            r = TDU_ERR_OVERFLOW;
        }
        return r;
    });
}

int vshape_compo_load_animations(vshape_compo* me, xmlTextReaderPtr reader) {
    TDU_ASSERT(xmlTextReaderNodeType(reader) == XML_READER_TYPE_ELEMENT && is_named(reader, "animations"));
    // Once an animation is unusable, the remaining ones are still stepped over, and the load
    // itself does not fail because of it.
    bool stopped = false;
    const int r = tdu_libxml2_each_child(reader, [&]() -> int {
        if (!stopped && is_named(reader, "animation")) {
            // Counts both phases together. Holds are added after the loop and are not held to this
            // limit.
            const int32_t count = (me->in_animations ? me->in_animations->count : 0) +
                                  (me->out_animations ? me->out_animations->count : 0);
            if (count >= VSHAPE_COMPO_MAX_ANIMATIONS) {
                tdu_log(k_mod, TDU_LOG_ERROR,
                        "vshape_compo: a composition of more than %d animations is refused",
                        VSHAPE_COMPO_MAX_ANIMATIONS);
                return TDU_ERR_OVERFLOW;
            }
            stopped = !read_animation(me, reader);
        }
        return tdu_libxml2_skip_element(reader);
    });
    // Holds: an entry animated in one phase only keeps its value through the
    // other phase.
    const c3_ref<c3_obj_list> in = me->in_animations;
    // The order of the two calls does not create holds of holds: those added to the out list here
    // target entries already animated in the in list, so the second call passes over them.
    add_holds(me, in.get(), &me->out_animations, true);
    const c3_ref<c3_obj_list> out = me->out_animations;
    add_holds(me, out.get(), &me->in_animations, false);
    check_targets(me, me->in_animations.get());
    check_targets(me, me->out_animations.get());
    return r;
}

// With duplicate ids the first shape wins, as in vshape_compo_set_prop_g. The pointer is borrowed
// from the shape list.
vshape* vshape_compo_find_shape(const vshape_compo* me, const char* id) {
    if (id == nullptr) return nullptr;
    for (int32_t i = 0; i < me->shapes->count; ++i) {
        auto* s = static_cast<vshape*>(c3_obj_list_get(me->shapes.get(), i));
        if (s != nullptr && s->id != nullptr && strcmp(s->id, id) == 0) return s;
    }
    return nullptr;
}

// Copies the dimension table and the shape list but shares the animation lists, so those must not
// be added to once a clone exists. Shapes are shared too until vshape_compo_set_prop_g replaces
// one.
c3_ref<vshape_compo> vshape_compo_clone(const vshape_compo* me) {
    auto* c = new (std::nothrow) vshape_compo();
    if (c == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "cannot alloc vshape_compo object");
    c3_ref<vshape_compo> ret = c3_ref<vshape_compo>::adopt(c);
    const int32_t count = me->dimensions.count;
    _tdu_list_resize(&ret->dimensions, count);
    if (!(ret->dimensions.max >= count)) tdu_assert_failed("ret->dimensions.max >= count", TDU_HERE);
    if (count > 0) memcpy(ret->dimensions.items, me->dimensions.items, sizeof(vshape_dim) * size_t(count));
    // The resize provides the room; the count is set by hand once the entries are in place.
    ret->dimensions.count = count;
    ret->shapes = c3_obj_list_create_copy(me->shapes.get());
    ret->in_animations = me->in_animations;
    ret->out_animations = me->out_animations;
    ret->next_res_index = me->next_res_index;
    return ret;
}

// Changes the first shape with this id and does nothing when there is none. The composition itself
// must be unshared, because its shape list is edited in place.
void vshape_compo_set_prop_g(vshape_compo* me, const char* shape_id, const char* attr, c3_string* value) {
    if (!c3_is_uniquely_referenced(me)) tdu_assert_failed("c3_is_uniquely_referenced(&me->z)", TDU_HERE);
    if (shape_id == nullptr) return;
    for (int32_t i = 0; i < me->shapes->count; ++i) {
        auto* s = static_cast<vshape*>(c3_obj_list_get(me->shapes.get(), i));
        if (s == nullptr || s->id == nullptr || strcmp(s->id, shape_id) != 0) continue;
        // Copy on write: a shape also held by another composition is cloned first, so the change
        // does not show there.
        if (!c3_is_uniquely_referenced(s)) {
            c3_ref<vshape> copy = s->clone();
            TDU_ASSERT(copy);
            // The list now holds the clone, which keeps s valid after `copy` goes out of scope.
            c3_obj_list_put(me->shapes.get(), i, copy.get());
            s = copy.get();
        }
        s->set_attr_obj(me, attr, value);
        return;
    }
}

// `values` needs room for dimensions.count floats, and slot i belongs to entry i. A width-relative
// value of 50 with b1 = 12.8 gives 640; units other than the three tested are passed through
// unscaled.
void vshape_compo_eval_dimensions(const vshape_compo* me, float b1, float b2, float b3, float* values) {
    for (int32_t i = 0; i < me->dimensions.count; ++i) {
        const vshape_dim& d = me->dimensions.items[i];
        float k = 1.0f;
        if (d.unit == VSHAPE_UNIT_VW)
            k = b1;
        else if (d.unit == VSHAPE_UNIT_VH)
            k = b2;
        else if (d.unit == VSHAPE_UNIT_PX)
            k = b3;
        values[i] = d.value * k;
    }
}

// Works in place on the array filled by vshape_compo_eval_dimensions, with t in the same unit as
// delay and duration. Animations run in list order, so the last one for a target decides its
// value.
void vshape_compo_eval_animations(const c3_obj_list* animations, float* values, float t) {
    if (animations == nullptr) return;
    for (int32_t i = 0; i < animations->count; ++i) {
        const vshape_animation* a = animation_at(animations, i);
        if (a == nullptr) continue;
        const float d = a->delay;
        // A hold copies its value whatever t is, and leaves before the infinite delay can enter
        // the arithmetic.
        if (std::isinf(d)) {
            values[a->target_idx] = values[a->from_idx];
            continue;
        }
        float p;
        // Testing both ends first means a zero duration never reaches the division: the value
        // jumps from start to end just after the delay.
        if (t <= d) {
            p = 0.0f;
        } else if (t >= d + a->duration) {
            p = 1.0f;
        } else {
            p = (t - d) / a->duration;
        }
        if (a->easing_fn_ptr != nullptr) p = a->easing_fn_ptr(p);
        // With delay 0.2, duration 0.5 and t = 0.45, p is 0.5 without easing, so going from 10 to
        // 30 gives 20.
        values[a->target_idx] = (1.0f - p) * values[a->from_idx] + p * values[a->to_idx];
    }
}

// ---- vshape_resources --------------------------------------------------------------

vshape_resources::vshape_resources() {
    clazz = &vshape_resources_class;
}

// The items hold plain retained pointers, so each reference is given back by hand before the list
// is emptied.
vshape_resources::~vshape_resources() {
    for (int32_t i = 0; i < items.count; ++i)
        c3_release(items.items[i].res);
    _tdu_list_resize(&items, 0);
}

c3_ref<vshape_resources> vshape_resources_create() {
    auto* r = new (std::nothrow) vshape_resources();
    if (r == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "cannot alloc vshape_resources object");
    return c3_ref<vshape_resources>::adopt(r);
}

// The copy has its own list but shares the resources, taking one more reference to each.
c3_ref<vshape_resources> vshape_resources_copy(const vshape_resources* other) {
    c3_ref<vshape_resources> r = vshape_resources_create();
    _tdu_list_resize(&r->items, other->items.count);
    for (int32_t i = 0; i < other->items.count; ++i) {
        r->items.items[i] = other->items.items[i];
        c3_retain(r->items.items[i].res);
    }
    r->items.count = other->items.count;
    return r;
}

// Takes its own reference to res and drops the one the slot held. The list must be unshared, so a
// holder that shares it makes a copy first.
void vshape_resources_set_item(vshape_resources* me, int32_t index, vres* res, float w, float h) {
    if (!c3_is_uniquely_referenced(me)) tdu_assert_failed("c3_is_uniquely_referenced(&me->z)", TDU_HERE);
    if (!(index >= 0)) tdu_assert_failed("index >= 0", TDU_HERE);
    // Retained before the old item is released, so setting the same resource again cannot destroy
    // it in between.
    c3_retain(res);
    if (index >= me->items.count) {
        // Setting index 3 in a list of one item fills slots 1 to 3 with default items and makes
        // the count 4. Slot 3 is included because its old res is released just below.
        _tdu_list_reserve(&me->items, index + 1);
        for (int32_t i = me->items.count; i <= index; ++i)
            me->items.items[i] = vshape_resource_item{};
        me->items.count = index + 1;
    }
    c3_release(me->items.items[index].res);
    me->items.items[index] = {res, w, h};
}
