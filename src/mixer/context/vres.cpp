/*
 * Builds image and text definitions, compares them by content, and makes the resources and cache
 * entries that refer to them. Each constructor stores its class and, for a definition, a
 * comparison function, so that code holding only a base pointer can compare through `equals`.
 * Copying between definitions shares the strings by reference. A resource bound to a context
 * reports back to it when destroyed, and an image entry's measures are turned into a display size
 * from the style's width and height.
 */
#include "mixer/context/vres.hpp"

#include "mixer/context/vcontext_res.hpp"

#include <cmath>
#include <cstring>
#include <new>

const c3_class vres_def_class{"vres_def", &c3_obj_class};
const c3_class vres_image_def_class{"vres_image_def", &vres_def_class};
const c3_class vres_text_def_class{"vres_text_def", &vres_def_class};
const c3_class vres_class{"vres", &c3_obj_class};
const c3_class vres_image_class{"vres_image", &vres_class};
const c3_class vcontext_res_class{"vcontext_res", &c3_obj_class};
const c3_class vcontext_image_class{"vcontext_image", &vcontext_res_class};

namespace {

// Two absent strings are equal, and so are two whose buffers are both null; null against present
// is a difference, so strcmp never sees a null pointer.
bool same_text(const c3_string* a, const c3_string* b) {
    if (a == nullptr || b == nullptr) return a == b;
    if (a->buf == nullptr || b->buf == nullptr) return a->buf == b->buf;
    return strcmp(a->buf, b->buf) == 0;
}

c3_ref<c3_string> string_or_null(const char* text) {
    return text != nullptr ? c3_string_create(text) : c3_ref<c3_string>();
}

bool image_def_equals(const vres_def* a, const vres_def* b) {
    // The base comparison demands the same class, which is what makes the downcasts below valid.
    if (!vres_def_equals(a, b)) return false;
    auto* x = static_cast<const vres_image_def*>(a);
    auto* y = static_cast<const vres_image_def*>(b);
    // Either side's native picture decides, so that an entry whose host has
    // cleared its picture is never taken for another host's new one.
    if (x->native_image != nullptr || y->native_image != nullptr) return x->native_image == y->native_image;
    return same_text(x->src.get(), y->src.get());
}

bool text_def_equals(const vres_def* a, const vres_def* b) {
    if (!vres_def_equals(a, b)) return false;
    return same_text(static_cast<const vres_text_def*>(a)->content.get(),
                     static_cast<const vres_text_def*>(b)->content.get());
}

} // namespace

vres_def::vres_def() {
    clazz = &vres_def_class;
    equals = vres_def_equals;
}

vres_image_def::vres_image_def() {
    // The base constructor has already stored its own class and comparison; these two stores
    // replace them.
    clazz = &vres_image_def_class;
    equals = image_def_equals;
}

vres_image_def::~vres_image_def() {
    // The pointer is only borrowed, so the host has to clear it before the last reference to the
    // definition goes.
    TDU_ASSERT(!native_image);
}

vres_text_def::vres_text_def() {
    clazz = &vres_text_def_class;
    equals = text_def_equals;
}

c3_ref<vres_image_def> vres_image_def_create() {
    auto* d = new (std::nothrow) vres_image_def();
    if (d == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "cannot alloc vres_image_def object");
    return c3_ref<vres_image_def>::adopt(d);
}

c3_ref<vres_text_def> vres_text_def_create() {
    auto* d = new (std::nothrow) vres_text_def();
    if (d == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "cannot alloc vres_text_def object");
    return c3_ref<vres_text_def>::adopt(d);
}

bool vres_def_equals(const vres_def* a, const vres_def* b) {
    // Classes are compared by identity, so an image never equals a text of the same style. Two
    // null definitions are not equal either.
    if (a == nullptr || b == nullptr || a->clazz.get() != b->clazz.get()) return false;
    return same_text(a->_style.get(), b->_style.get());
}

void vres_def_set_style(vres_def* def, const char* text) {
    def->_style = string_or_null(text);
}

void vres_def_set_style_obj(vres_def* def, c3_string* style) {
    def->_style = c3_ref<c3_string>::retain(style);
}

void vres_def_copy_style(vres_def* def, const vres_def* other) {
    def->_style = other->_style;
}

const char* vres_def_style(const vres_def* def) {
    // The text belongs to the definition's string, so the pointer must not be kept across a change
    // of style.
    return def->_style ? def->_style->buf : nullptr;
}

void vres_image_def_set_src(vres_image_def* def, const char* text) {
    def->src = string_or_null(text);
}

void vres_image_def_set_src_obj(vres_image_def* def, c3_string* src) {
    def->src = c3_ref<c3_string>::retain(src);
}

void vres_image_def_set(vres_image_def* def, const vres_image_def* other) {
    // Only style and src are copied, so the clone of a definition with a native picture would not
    // compare equal to it.
    TDU_ASSERT(other->native_image == nullptr);
    def->_style = other->_style;
    def->src = other->src;
}

c3_ref<vres_image_def> vres_image_def_clone(const vres_image_def* other) {
    c3_ref<vres_image_def> d = vres_image_def_create();
    vres_image_def_set(d.get(), other);
    return d;
}

void vres_text_def_set_content(vres_text_def* def, const char* text) {
    def->content = string_or_null(text);
}

void vres_text_def_set_content_obj(vres_text_def* def, c3_string* content) {
    def->content = c3_ref<c3_string>::retain(content);
}

void vres_text_def_set(vres_text_def* def, const vres_text_def* other) {
    def->_style = other->_style;
    def->content = other->content;
}

c3_ref<vres_text_def> vres_text_def_clone(const vres_text_def* other) {
    c3_ref<vres_text_def> d = vres_text_def_create();
    vres_text_def_set(d.get(), other);
    return d;
}

// ---- resources and entries ----------------------------------------------------------

vres::vres() {
    clazz = &vres_class;
}

vres::~vres() {
    // A resource never bound has no context and skips this. The call comes while the members,
    // `_vcontext` among them, are still alive.
    if (_vcontext) _vcontext_release_res(_vcontext.get(), this);
}

vres_image::vres_image() {
    clazz = &vres_image_class;
}

c3_ref<vres_image> vres_image_create(vres_def* def) {
    auto* r = new (std::nothrow) vres_image();
    if (r == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "cannot alloc vres_image object");
    r->def = c3_ref<vres_def>::retain(def);
    return c3_ref<vres_image>::adopt(r);
}

vcontext_res::vcontext_res() {
    clazz = &vcontext_res_class;
}

vcontext_image::vcontext_image() {
    clazz = &vcontext_image_class;
}

c3_ref<vcontext_image> vcontext_image_create() {
    auto* e = new (std::nothrow) vcontext_image();
    if (e == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "cannot alloc vcontext_image object");
    return c3_ref<vcontext_image>::adopt(e);
}

void vres_compute_image_result(const vcontext_image* e, float w, float h, float out[2]) {
    TDU_ASSERT(c3_is_class(e->def.get(), &vres_image_def_class));
    // Height 0 gives aspect 0, so a side derived from it becomes 0 instead of infinite or NaN.
    const float a = e->height != 0.0f ? e->width * e->pixel_aspect_ratio / e->height : 0.0f;
    const bool has_w = !std::isnan(w), has_h = !std::isnan(h);
    // For a 1920 x 1080 entry with square pixels a is 1.778: no size gives 1.778 x 1, h = 0.5
    // alone gives 0.889 x 0.5, and w = 1 alone gives 1 x 0.5625.
    if (!has_w && !has_h) {
        out[0] = a;
        out[1] = 1.0f;
    } else if (!has_w) {
        out[0] = a * h;
        out[1] = h;
    } else if (!has_h) {
        out[0] = w;
        out[1] = a != 0.0f ? w / a : 0.0f;
    } else {
        // With both sides given the picture's own aspect plays no part.
        out[0] = w;
        out[1] = h;
    }
}
