/*
 * Turns attribute names and texts into shape state. Each set_attr tries the names its own class
 * knows and passes the rest down to vshape, which handles "id" and the table of geometric names. A
 * geometric text is parsed into an entry of the composition's dimension list and the shape stores
 * just the entry's index, while picture attributes go into a resource definition obtained through
 * _mutate_def. Cloning copies indexes and shares definitions, so a clone is meaningful only next
 * to a copy of the same dimension list.
 */
#include "mixer/shape/vshape.hpp"

#include "foundation/tdu_css.hpp"
#include "foundation/tdu_sr.hpp"
#include "foundation/tdu_str.hpp"
#include "mixer/shape/vshape_compo.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

// Class tests here compare the address in clazz with one of these objects. Base constructors run
// first and derived ones overwrite clazz, so a finished object carries its most derived class.
const c3_class vshape_class{"vshape", &c3_obj_class};
const c3_class vshape_raster_class{"vshape_raster", &vshape_class};
const c3_class vshape_image_class{"vshape_image", &vshape_raster_class};
const c3_class vshape_text_class{"vshape_text", &vshape_raster_class};
const c3_class vshape_rect_class{"vshape_rect", &vshape_class};
const c3_class vshape_video_class{"vshape_video", &vshape_class};

namespace {

// The member pointer lets one table drive lookup by name, lookup by index and copying. A geometric
// field without an entry below would be neither settable nor cloned.
struct geo_attr {
    const char* name;
    int32_t vshape::*field;
    int32_t kind;
};

// In the order of the fields: get_attr_name answers the first match.
const geo_attr k_geo[] = {
    {"x", &vshape::x, VSHAPE_KIND_LENGTH},
    {"y", &vshape::y, VSHAPE_KIND_LENGTH},
    {"width", &vshape::width, VSHAPE_KIND_LENGTH},
    {"height", &vshape::height, VSHAPE_KIND_LENGTH},
    {"rotation", &vshape::rotation, VSHAPE_KIND_ANGLE},
    {"scale", &vshape::scale, VSHAPE_KIND_SCALAR},
    {"alpha", &vshape::alpha, VSHAPE_KIND_SCALAR},
    {"anchor-x", &vshape::anchor_x, VSHAPE_KIND_FRACTION},
    {"anchor-y", &vshape::anchor_y, VSHAPE_KIND_FRACTION},
    {"crop-left", &vshape::crop_left, VSHAPE_KIND_FRACTION},
    {"crop-right", &vshape::crop_right, VSHAPE_KIND_FRACTION},
    {"crop-bottom", &vshape::crop_bottom, VSHAPE_KIND_FRACTION},
    {"crop-top", &vshape::crop_top, VSHAPE_KIND_FRACTION},
};

const char* text_of(c3_string* s) {
    return s != nullptr ? s->buf : nullptr;
}

// The returned reference takes over the new object's first count, so the caller is its sole owner.
// A failed allocation is fatal and is not reported as a null result.
template <class T> c3_ref<T> make(const char* what) {
    T* p = new (std::nothrow) T();
    if (p == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "cannot alloc %s object", what);
    return c3_ref<T>::adopt(p);
}

// The copy comes from strdup, so the id has to be released with free, as the destructor and
// set_attr do.
char* _dup(const char* text) {
    char* d = strdup(text);
    if (d == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "cannot alloc vshape id");
    return d;
}

int _hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A colour text: "#" with exactly eight hex digits is red, green, blue and
// alpha (the style colour reader keeps only six digits and would drop the
// alpha); everything else goes to the style colour reader.
bool parse_color(const char* text, uint32_t* color) {
    tdu_sr sr;
    tdu_sr_init(&sr, text);
    tdu_sr_trim(&sr);
    // Nine characters are the "#" and eight digits, counted after trimming, so blanks around the
    // text do not matter.
    if (sr.end - sr.begin == 9 && *sr.begin == '#') {
        uint32_t v = 0;
        for (const char* p = sr.begin + 1; p < sr.end; ++p) {
            const int h = _hex(*p);
            // Leaves before *color is written, so the caller's colour survives a bad digit.
            if (h < 0) return false;
            // Each digit moves the earlier ones up four bits: "#11223380" ends as 0x11223380, red
            // 0x11 in the top byte and alpha 0x80 in the lowest. Eight digits fill the 32 bits
            // exactly.
            v = (v << 4) | uint32_t(h);
        }
        *color = v;
        return true;
    }
    return tdu_css_parse_color(&sr, color);
}

} // namespace

// The kind selects the context of the style reader, and the context decides which units are
// accepted. An unknown kind fails before the text is looked at.
bool vshape_dim_parse(const char* text, int32_t kind, vshape_dim* out) {
    int context;
    switch (kind) {
    case VSHAPE_KIND_LENGTH:
        context = TDU_CSS_CONTEXT_LENGTH;
        break;
    case VSHAPE_KIND_ANGLE:
        context = TDU_CSS_CONTEXT_ANGLE;
        break;
    case VSHAPE_KIND_SCALAR:
        context = TDU_CSS_CONTEXT_PERCENT;
        break;
    case VSHAPE_KIND_FRACTION:
        context = TDU_CSS_CONTEXT_LENGTH_PCT;
        break;
    default:
        return false;
    }
    // Parsed into a local first, so that a failed read cannot leave a half-written result in out.
    tdu_css_dim d{};
    if (text == nullptr || !tdu_css_parse_dim(text, context, &d)) return false;
    // The reader's kind is stored without a mapping, so its numbers have to agree with the
    // VSHAPE_UNIT_ constants.
    out->unit = d.kind;
    out->value = d.value;
    return true;
}

vshape_dim vshape_dim_default(int32_t kind) {
    vshape_dim d;
    // Scale and alpha are the scalar attributes: an unreadable text gives them 1, full size and
    // opaque. Other kinds fall back to a plain 0 without a unit.
    if (kind == VSHAPE_KIND_SCALAR) d.value = 1.0f;
    return d;
}

// ---- vshape ------------------------------------------------------------------------

vshape::vshape() {
    clazz = &vshape_class;
}

vshape::~vshape() {
    free(id);
}

// Expects a freshly made target: its id is overwritten without being freed. Fields added by a
// derived class are not covered and must be copied in that class's clone.
void vshape::_copy_to(vshape* o) const {
    o->id = id != nullptr ? _dup(id) : nullptr;
    for (const geo_attr& g : k_geo)
        o->*g.field = this->*g.field;
}

// A plain vshape cannot be copied and answers null; a class that is to be cloned has to override
// this.
c3_ref<vshape> vshape::clone() const {
    return nullptr;
}

// Hands out the address of the field itself, not its value, so that the caller can also assign a
// new index to an attribute that has none.
bool vshape::get_attr_ref(const char* name, int32_t** index, int32_t* kind) {
    if (name == nullptr) return false;
    for (const geo_attr& g : k_geo) {
        if (strcmp(g.name, name) == 0) {
            *index = &(this->*g.field);
            *kind = g.kind;
            return true;
        }
    }
    return false;
}

const char* vshape::get_attr_name(int32_t index) const {
    // Every unset attribute holds 0, so a search for 0 would name an arbitrary unset one.
    if (index == 0) return nullptr;
    for (const geo_attr& g : k_geo) {
        if (this->*g.field == index) return g.name;
    }
    return nullptr;
}

// The first set of a geometric attribute appends an entry and records its index. Later sets
// overwrite that same entry, so anything else that refers to the index sees the new value.
bool vshape::set_attr(vshape_compo* compo, const char* name, const char* text) {
    if (name == nullptr) return false;
    if (strcmp(name, "id") == 0) {
        // The old id is released before the new text is copied, so text must be a different
        // buffer.
        free(id);
        id = text != nullptr ? _dup(text) : nullptr;
        return true;
    }
    int32_t* index = nullptr;
    int32_t kind = 0;
    if (!get_attr_ref(name, &index, &kind)) return false;
    vshape_dim d;
    // An unreadable or null text still counts as a set: the kind's default is stored and the
    // answer is true.
    if (!vshape_dim_parse(text, kind, &d)) d = vshape_dim_default(kind);
    tdu_list<vshape_dim>* dims = &compo->dimensions;
    // A nonzero index is written in place. For 0 an entry is appended, which needs entry 0 to
    // exist already: with one entry in the list the new index is 1, while an empty list would
    // yield 0, the mark for unset.
    if (*index != 0) {
        if (*index >= dims->count) {
            _tdu_list_reserve(dims, *index + 1);
            // An index may lie past the end of the list. With 3 entries and index 5, entries 3 to
            // 5 are cleared and the count becomes 6, so the gap holds zeros and not uninitialised
            // memory.
            for (int32_t i = dims->count; i <= *index; ++i)
                dims->items[i] = vshape_dim{};
            dims->count = *index + 1;
        }
        dims->items[*index] = d;
    } else {
        *_tdu_list_pre_add(dims) = d;
        *index = dims->count - 1;
    }
    return true;
}

bool vshape::set_attr_obj(vshape_compo* compo, const char* name, c3_string* value) {
    if (value == nullptr) return false;
    // The qualified call skips virtual dispatch: overrides have already tried their own names
    // before they come here.
    return vshape::set_attr(compo, name, value->buf);
}

// ---- vshape_raster -----------------------------------------------------------------

vshape_raster::vshape_raster() {
    clazz = &vshape_raster_class;
}

// Lets clone be written once for all raster classes; each subclass overrides this to supply an
// object of its own class.
c3_ref<vshape_raster> vshape_raster::_new_same() const {
    return vshape_raster_create();
}

c3_ref<vshape> vshape_raster::clone() const {
    c3_ref<vshape_raster> c = _new_same();
    _copy_to(c.get());
    // The definition is shared, not copied. The extra reference is what makes the next _mutate_def
    // on either shape take a private copy.
    c->def = def;
    // Both shapes keep the same index, each meaning the slot in its own composition's resources.
    c->res_index = res_index;
    return c;
}

// Callers must change the definition through the returned pointer: one read from def earlier may
// belong to another shape after this call.
vres_def* vshape_raster::_mutate_def(vshape_compo* compo, const c3_class* def_class) {
    if (!def) {
        if (def_class == &vres_image_def_class) {
            def = vres_image_def_create();
        } else {
            def = vres_text_def_create();
        }
        // An index is taken only when a definition is created. With next_res_index at 2 the shape
        // gets 2 and the counter moves to 3; a later copy of a shared definition keeps the 2.
        res_index = compo->next_res_index++;
    } else if (!c3_is_uniquely_referenced(def.get())) {
        if (def_class == &vres_image_def_class) {
            TDU_ASSERT(def->clazz == &vres_image_def_class);
            // Assigning the copy gives up this shape's share of the old definition, which stays
            // unchanged for its other holders.
            def = vres_image_def_clone(static_cast<vres_image_def*>(def.get()));
        } else {
            TDU_ASSERT(def->clazz == &vres_text_def_class);
            def = vres_text_def_clone(static_cast<vres_text_def*>(def.get()));
        }
    }
    // Also covers an existing definition that was not shared, whose class neither branch above has
    // looked at. The callers cast the result without a test of their own.
    if (def_class == &vres_image_def_class) {
        if (!(def->clazz == &vres_image_def_class))
            tdu_assert_failed("me->z.def->z.clazz == &vres_image_def_class", TDU_HERE);
    } else if (!(def->clazz == &vres_text_def_class)) {
        tdu_assert_failed("me->z.def->z.clazz == &vres_text_def_class", TDU_HERE);
    }
    return def.get();
}

// "style" and "style:NAME", shared by images and texts.
bool vshape_raster::_set_raster(vshape_compo* compo, const char* name, const char* text, bool null_value,
                                bool* handled) {
    // Any class other than vshape_image itself, a plain vshape_raster included, works on a text
    // definition.
    const c3_class* dc = clazz == &vshape_image_class ? &vres_image_def_class : &vres_text_def_class;
    *handled = true;
    if (strcmp(name, "style") == 0) {
        vres_def_set_style(_mutate_def(compo, dc), null_value ? nullptr : text);
        return true;
    }
    if (strncmp(name, "style:", 6) == 0) {
        // Called before the style is read, because it may create the definition or replace it by a
        // copy.
        vres_def* d = _mutate_def(compo, dc);
        const char* style = vres_def_style(d);
        // The style editor takes no absent value: an absent one sets the
        // property empty.
        char* s = tdu_css_set_prop(style != nullptr ? style : "", name + 6, null_value ? "" : text);
        vres_def_set_style(d, s);
        // The edited style is a heap text owned here, released once it has been set.
        free(s);
        return true;
    }
    *handled = false;
    return false;
}

// ---- vshape_image ------------------------------------------------------------------

vshape_image::vshape_image() {
    clazz = &vshape_image_class;
}

c3_ref<vshape_raster> vshape_image::_new_same() const {
    return vshape_image_create();
}

bool vshape_image::set_attr(vshape_compo* compo, const char* name, const char* text) {
    if (name == nullptr) return false;
    if (strcmp(name, "src") == 0) {
        vres_image_def_set_src(vshape_image_mutate_def(this, compo), text);
        return true;
    }
    bool handled = false;
    const bool r = _set_raster(compo, name, text, text == nullptr, &handled);
    // A name that was not handled goes on to the geometric attributes and "id".
    return handled ? r : vshape::set_attr(compo, name, text);
}

bool vshape_image::set_attr_obj(vshape_compo* compo, const char* name, c3_string* value) {
    if (name == nullptr) return false;
    if (strcmp(name, "src") == 0) {
        // The string object itself is handed on, not its text, and a null value is passed through
        // too, not refused.
        vres_image_def_set_src_obj(vshape_image_mutate_def(this, compo), value);
        return true;
    }
    bool handled = false;
    const bool r = _set_raster(compo, name, text_of(value), value == nullptr, &handled);
    // Continues with the object version, because null differs there: a null object leaves a
    // geometric attribute alone, while a null text in set_attr stores the default.
    return handled ? r : vshape::set_attr_obj(compo, name, value);
}

vres_image_def* vshape_image_mutate_def(vshape_image* shape, vshape_compo* compo) {
    // The cast relies on the class check at the end of _mutate_def.
    return static_cast<vres_image_def*>(shape->_mutate_def(compo, &vres_image_def_class));
}

// ---- vshape_text -------------------------------------------------------------------

vshape_text::vshape_text() {
    clazz = &vshape_text_class;
}

c3_ref<vshape_raster> vshape_text::_new_same() const {
    return vshape_text_create();
}

// Same order as for images: the class's own name, then the shared style names, then the base.
bool vshape_text::set_attr(vshape_compo* compo, const char* name, const char* text) {
    if (name == nullptr) return false;
    if (strcmp(name, "content") == 0) {
        vres_text_def_set_content(vshape_text_mutate_def(this, compo), text);
        return true;
    }
    bool handled = false;
    const bool r = _set_raster(compo, name, text, text == nullptr, &handled);
    return handled ? r : vshape::set_attr(compo, name, text);
}

bool vshape_text::set_attr_obj(vshape_compo* compo, const char* name, c3_string* value) {
    if (name == nullptr) return false;
    if (strcmp(name, "content") == 0) {
        // As with "src" on an image, a null value reaches the definition.
        vres_text_def_set_content_obj(vshape_text_mutate_def(this, compo), value);
        return true;
    }
    bool handled = false;
    const bool r = _set_raster(compo, name, text_of(value), value == nullptr, &handled);
    return handled ? r : vshape::set_attr_obj(compo, name, value);
}

vres_text_def* vshape_text_mutate_def(vshape_text* shape, vshape_compo* compo) {
    return static_cast<vres_text_def*>(shape->_mutate_def(compo, &vres_text_def_class));
}

// ---- vshape_rect -------------------------------------------------------------------

vshape_rect::vshape_rect() {
    clazz = &vshape_rect_class;
}

c3_ref<vshape> vshape_rect::clone() const {
    c3_ref<vshape_rect> c = vshape_rect_create();
    _copy_to(c.get());
    // _copy_to knows only the id and the geometry, so the colour has to be carried over here.
    c->color = color;
    return c;
}

bool vshape_rect::set_attr(vshape_compo* compo, const char* name, const char* text) {
    if (name != nullptr && strcmp(name, "color") == 0) {
        // A text that is no colour keeps the colour; the name is handled.
        if (text != nullptr) parse_color(text, &color);
        return true;
    }
    // A null name also ends up here and is answered with false by the base.
    return vshape::set_attr(compo, name, text);
}

bool vshape_rect::set_attr_obj(vshape_compo* compo, const char* name, c3_string* value) {
    if (value == nullptr) return false;
    return vshape_rect::set_attr(compo, name, value->buf);
}

// ---- vshape_video ------------------------------------------------------------------

vshape_video::vshape_video() {
    clazz = &vshape_video_class;
}

c3_ref<vshape> vshape_video::clone() const {
    c3_ref<vshape_video> c = vshape_video_create();
    _copy_to(c.get());
    c->reframing = reframing;
    c->channel = channel;
    return c;
}

bool vshape_video::set_attr(vshape_compo* compo, const char* name, const char* text) {
    if (name != nullptr && strcmp(name, "reframing") == 0) {
        if (text != nullptr && strcmp(text, "fill") == 0) {
            reframing = VSHAPE_REFRAMING_FILL;
        } else if (text != nullptr && strcmp(text, "stretch") == 0) {
            reframing = VSHAPE_REFRAMING_STRETCH;
        } else {
            // Any other text, or none, selects fit, so a misspelt mode replaces the current one
            // and is still reported as handled.
            reframing = VSHAPE_REFRAMING_FIT;
        }
        return true;
    }
    if (name != nullptr && strcmp(name, "channel") == 0) {
        tdu_sr sr;
        // The string reader needs a text to stand on, so an absent one is read as empty.
        tdu_sr_init(&sr, text != nullptr ? text : "");
        tdu_sr_trim(&sr);
        channel = tdu_sr_parse_int(&sr, 10);
        return true;
    }
    return vshape::set_attr(compo, name, text);
}

bool vshape_video::set_attr_obj(vshape_compo* compo, const char* name, c3_string* value) {
    // Without this test a null object would reach set_attr as an absent text and reset reframing
    // to fit.
    if (value == nullptr) return false;
    return vshape_video::set_attr(compo, name, value->buf);
}

// ---- creators ----------------------------------------------------------------------

c3_ref<vshape_raster> vshape_raster_create() {
    return make<vshape_raster>("vshape_raster");
}
c3_ref<vshape_image> vshape_image_create() {
    return make<vshape_image>("vshape_image");
}
c3_ref<vshape_text> vshape_text_create() {
    return make<vshape_text>("vshape_text");
}
c3_ref<vshape_rect> vshape_rect_create() {
    return make<vshape_rect>("vshape_rect");
}
c3_ref<vshape_video> vshape_video_create() {
    return make<vshape_video>("vshape_video");
}
