/*
 * Runs small operator chains that turn property values into texts for shape attributes. Loading a
 * binding element builds the list of operators and collects the mask of properties they read;
 * executing it passes a four-slot stack from one operator to the next in document order, and the
 * value left on top is written to the shape through the maker. An operator that answers false ends
 * the chain and nothing is written. Loaders answer 2 to be kept, 1 to be dropped with reading
 * going on, and less than 1 to stop reading. Stack slots own a reference to the object they hold,
 * so each pop must pass it on or release it.
 */
#include "mixer/shape/vshape_binding.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_libxml2.hpp"
#include "foundation/tdu_log.hpp"
#include "foundation/tdu_str.hpp"
#include "mixer/maker/vmaker.hpp"
#include "mixer/shape/vmaker_shape_compo.hpp"
#include "mixer/maker/vprop_bundle.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

const c3_class vshape_binding_class{"vshape_binding", &c3_obj_class};
const c3_class vshape_op_class{"vshape_op", &c3_obj_class};
const c3_class vshape_op_getprop_class{"vshape_op_getprop", &vshape_op_class};
const c3_class vshape_op_quote_class{"vshape_op_quote", &vshape_op_class};
const c3_class vshape_op_setalpha_class{"vshape_op_setalpha", &vshape_op_class};
const c3_class vshape_op_tocolor_class{"vshape_op_tocolor", &vshape_op_class};
const c3_class vshape_op_todim_class{"vshape_op_todim", &vshape_op_class};
const c3_class vshape_op_toenum_class{"vshape_op_toenum", &vshape_op_class};
const c3_class vshape_op_mustache_class{"vshape_op_mustache", &vshape_op_class};

namespace {

const char* cstr(const xmlChar* s) {
    return reinterpret_cast<const char*>(s);
}

bool is_named(xmlTextReaderPtr reader, const char* name) {
    // The name may be null, which matches nothing.
    const char* n = cstr(xmlTextReaderConstName(reader));
    return n != nullptr && strcmp(n, name) == 0;
}

// A heap copy of the attribute (free), or NULL when absent.
char* attribute(xmlTextReaderPtr reader, const char* name) {
    xmlChar* v = xmlTextReaderGetAttribute(reader, reinterpret_cast<const xmlChar*>(name));
    if (v == nullptr) return nullptr;
    // libxml2's text must go back through xmlFree. Copying it lets callers keep the result in
    // fields that are released with plain free.
    char* r = strdup(cstr(v));
    xmlFree(v);
    if (r == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "out of memory");
    return r;
}

// Skips the rest of an operator's element: 2, or the skip's failure.
int skip_op(xmlTextReaderPtr reader) {
    const int r = tdu_libxml2_skip_element(reader);
    return r == 1 ? 2 : r;
}

vshape_op_value obj_value(c3_ref<c3_string> s) {
    vshape_op_value v;
    v.type = VSHAPE_OP_OBJ;
    // The reference moves into the value without another retain. A null string becomes an object
    // value that holds null.
    v.obj = s.detach();
    return v;
}

// Replaces the top value (releasing an object there) by v, whose object
// reference is handed over.
void replace_top(vshape_op_stack* stack, vshape_op_value v) {
    // The new value was built by the caller before this pop, so it may have been derived from the
    // old top's text.
    vshape_op_value old = vshape_op_stack_pop(stack);
    if (old.type == VSHAPE_OP_OBJ) c3_release(old.obj);
    // Stored directly because vshape_op_stack_push would retain the object a second time. The pop
    // has just made room, so no bounds test is needed.
    stack->items[stack->index++] = v;
}

const char* obj_text(c3_obj* obj) {
    auto* s = static_cast<c3_string*>(obj);
    // A string object without a buffer reads as empty text.
    return s->buf != nullptr ? s->buf : "";
}

// Booleans are left out, so quote and todim refuse them and end the chain.
bool is_text_or_number(int32_t type) {
    return type == VSHAPE_OP_OBJ || type == VSHAPE_OP_FLOAT32 || type == VSHAPE_OP_INT32;
}

template <class T> c3_ref<T> make(const char* what) {
    auto* o = new (std::nothrow) T();
    if (o == nullptr) TDU_FATAL(TDU_ERR_SYSTEM, "cannot alloc %s object", what);
    return c3_ref<T>::adopt(o);
}

} // namespace

// ---- stack ------------------------------------------------------------------

void vshape_op_stack_push(vshape_op_stack* stack, const vshape_op_value& v) {
    // A value that finds the stack full is dropped before it is retained, so no reference leaks.
    // The caller gets no sign of it; getprop therefore tests for room itself.
    if (stack->index >= 4) return;
    stack->items[stack->index] = v;
    // The stack takes a reference of its own and the caller keeps the one it had.
    if (v.type == VSHAPE_OP_OBJ && v.obj != nullptr) c3_retain(v.obj);
    stack->index++;
}

// Hands the slot's reference to the caller, who has to release an object. The stack must not be
// empty.
vshape_op_value vshape_op_stack_pop(vshape_op_stack* stack) {
    TDU_ASSERT(stack->index > 0);
    stack->index--;
    vshape_op_value v = stack->items[stack->index];
    // Clearing the slot keeps a stale object pointer from staying behind.
    stack->items[stack->index] = vshape_op_value();
    return v;
}

// ---- operators ----------------------------------------------------------------

vshape_op::vshape_op() {
    clazz = &vshape_op_class;
}
// Used as it stands by the operators that have no settings, quote and setalpha.
int vshape_op::load(vmaker*, xmlTextReaderPtr reader) {
    return skip_op(reader);
}
bool vshape_op::exec(const vprop_bundle*, vshape_op_stack*) {
    return false;
}

vshape_op_getprop::vshape_op_getprop() {
    clazz = &vshape_op_getprop_class;
}

int vshape_op_getprop::load(vmaker* maker, xmlTextReaderPtr reader) {
    char* name = attribute(reader, "name");
    index = vmaker_prop_index(maker, name);
    free(name);
    // Done before the index is judged, so that the reader has left the element also when the
    // property is unknown.
    const int r = skip_op(reader);
    if (r != 2) return r;
    // An unknown property drops just this operator; the rest of the binding is still loaded.
    if (index < 0) return 1;
    // The mask has 32 bits, so indexes wrap: property 3 gives 0x8 and so does property 35. A
    // change of either then runs the binding, which costs a needless run but misses none.
    prop_mask = 1u << (index % 32);
    return 2;
}

bool vshape_op_getprop::exec(const vprop_bundle* bundle, vshape_op_stack* stack) {
    if (stack->index >= 4) return false;
    const vmaker* maker = bundle->vmaker.get();
    // The index was found at load time, so it is checked again against the maker and the length of
    // the bundle at hand.
    if (index < 0 || index >= maker->prop_count || index >= bundle->count) return false;
    const vprop_value& cell = bundle->items[index];
    vshape_op_value v;
    // The property definition, not the cell, tells which field of the cell is to be read.
    switch (maker->prop_defs[index]->type_id) {
    case VPROP_TYPE_BOOL:
        v.type = VSHAPE_OP_BOOL;
        v.b = cell.i32 != 0;
        break;
    case VPROP_TYPE_STRING:
    case VPROP_TYPE_OBJ:
        v.type = VSHAPE_OP_OBJ;
        // Borrowed from the bundle; the push below takes the stack's own reference.
        v.obj = cell.obj;
        break;
    case VPROP_TYPE_INT32:
        v.type = VSHAPE_OP_INT32;
        v.i32 = cell.i32;
        break;
    case VPROP_TYPE_FLOAT32:
        v.type = VSHAPE_OP_FLOAT32;
        v.f32 = cell.f32;
        break;
    default:
        // A property of another type cannot be put on the stack and ends the chain.
        return false;
    }
    vshape_op_stack_push(stack, v);
    return true;
}

vshape_op_quote::vshape_op_quote() {
    clazz = &vshape_op_quote_class;
}

bool vshape_op_quote::exec(const vprop_bundle*, vshape_op_stack* stack) {
    if (stack->index == 0) return false;
    const vshape_op_value& top = stack->items[stack->index - 1];
    if (!is_text_or_number(top.type)) return false;
    // A null stays null and counts as success, so the attribute receives an absent value and not a
    // pair of quotes.
    if (top.type == VSHAPE_OP_OBJ && top.obj == nullptr) return true;
    std::string text;
    if (top.type == VSHAPE_OP_OBJ)
        text = obj_text(top.obj);
    else if (top.type == VSHAPE_OP_FLOAT32)
        text = vprop_format_real(top.f32);
    else
        text = std::to_string(top.i32);
    // The text was copied out beforehand, because this releases the object that top refers to. The
    // number 5 becomes the three characters "5" with its quotes.
    replace_top(stack, obj_value(c3_string_create(("\"" + text + "\"").c_str())));
    return true;
}

vshape_op_setalpha::vshape_op_setalpha() {
    clazz = &vshape_op_setalpha_class;
}

bool vshape_op_setalpha::exec(const vprop_bundle*, vshape_op_stack* stack) {
    // The colour has to be pushed first and the alpha after it, so the alpha is on top.
    if (stack->index < 2) return false;
    const vshape_op_value& alpha = stack->items[stack->index - 1];
    const vshape_op_value& color = stack->items[stack->index - 2];
    // The types are strict: an integer alpha is refused and the stack is left as it was.
    if (alpha.type != VSHAPE_OP_FLOAT32 || color.type != VSHAPE_OP_INT32) return false;
    // Clamped as a double first: a huge or NaN alpha must not overflow the
    // conversion to an integer.
    double a = std::floor(static_cast<double>(alpha.f32) * 256.0);
    // Written as a negated comparison so that NaN, which compares false with everything, also
    // becomes 0.
    if (!(a > 0.0)) a = 0.0;
    // An alpha of 1.0 gives 256 and is brought back to 255; 0.5 gives 128, which fits.
    if (a > 255.0) a = 255.0;
    // Only the lowest byte is replaced: colour 0xFF0000FF with alpha 0.5 becomes 0xFF000080.
    const uint32_t c = (static_cast<uint32_t>(color.i32) & 0xFFFFFF00u) | static_cast<uint32_t>(a);
    // Both values are numbers, so nothing has to be released. The references alpha and color are
    // cleared by these pops, which is why c is computed first.
    vshape_op_stack_pop(stack);
    vshape_op_stack_pop(stack);
    vshape_op_value v;
    v.type = VSHAPE_OP_INT32;
    v.i32 = static_cast<int32_t>(c);
    vshape_op_stack_push(stack, v);
    return true;
}

vshape_op_tocolor::vshape_op_tocolor() {
    clazz = &vshape_op_tocolor_class;
}

int vshape_op_tocolor::load(vmaker*, xmlTextReaderPtr reader) {
    char* a = attribute(reader, "alpha");
    // Without the attribute the result is the six-digit form, which carries no alpha.
    alpha = a != nullptr && tdu_str_parse_bool(a, nullptr);
    free(a);
    return skip_op(reader);
}

bool vshape_op_tocolor::exec(const vprop_bundle*, vshape_op_stack* stack) {
    if (stack->index == 0 || stack->items[stack->index - 1].type != VSHAPE_OP_INT32) return false;
    // Unsigned, so that the shifts below bring in zeros; a red of 0x80 or more makes the signed
    // value negative.
    const uint32_t c = static_cast<uint32_t>(stack->items[stack->index - 1].i32);
    c3_ref<c3_string> s;
    if (alpha) {
        // The byte is scaled to the range 0 to 1: 0x33 is 51, and 51 / 255 is 0.2.
        const std::string a = vprop_format_real(static_cast<float>(c & 0xFF) / 255.0f);
        s = c3_string_create_f("rgba(%d,%d,%d,%s)", static_cast<int>(c >> 24),
                               static_cast<int>((c >> 16) & 0xFF), static_cast<int>((c >> 8) & 0xFF),
                               a.c_str());
    } else {
        // The shift drops the alpha byte: 0x11223380 is written as #112233, with leading zeros
        // kept by the width of six.
        s = c3_string_create_f("#%06X", c >> 8);
    }
    replace_top(stack, obj_value(std::move(s)));
    return true;
}

vshape_op_todim::vshape_op_todim() {
    clazz = &vshape_op_todim_class;
}
vshape_op_todim::~vshape_op_todim() {
    free(unit);
}

int vshape_op_todim::load(vmaker*, xmlTextReaderPtr reader) {
    if (char* m = attribute(reader, "multiplier")) {
        // The C locale keeps "." as the decimal point whatever language the user has set.
        multiplier = strtof_l(m, nullptr, tdu_c_locale());
        free(m);
    }
    if (char* c = attribute(reader, "constant")) {
        constant = strtof_l(c, nullptr, tdu_c_locale());
        free(c);
    }
    if (char* u = attribute(reader, "unit")) {
        // The operator owns the text from attribute() and frees an earlier one, so loading again
        // does not leak.
        free(unit);
        unit = u;
    }
    return skip_op(reader);
}

bool vshape_op_todim::exec(const vprop_bundle*, vshape_op_stack* stack) {
    if (stack->index == 0) return false;
    const vshape_op_value& top = stack->items[stack->index - 1];
    if (!is_text_or_number(top.type)) return false;
    const std::string u = unit != nullptr ? unit : "";
    // A number always turns into text: 12 with the unit "px" gives "12px", and without a unit the
    // bare number.
    if (top.type == VSHAPE_OP_FLOAT32) {
        replace_top(stack, obj_value(c3_string_create((vprop_format_real(top.f32) + u).c_str())));
    } else if (top.type == VSHAPE_OP_INT32) {
        replace_top(stack, obj_value(c3_string_create((std::to_string(top.i32) + u).c_str())));
    } else if (unit != nullptr && top.obj != nullptr) {
        // A text is only touched when there is a unit to append. A null object, or a text without
        // a unit, stays on the stack unchanged and the chain goes on.
        replace_top(stack, obj_value(c3_string_create((std::string(obj_text(top.obj)) + u).c_str())));
    }
    return true;
}

vshape_op_toenum::vshape_op_toenum() {
    clazz = &vshape_op_toenum_class;
}
vshape_op_toenum::~vshape_op_toenum() {
    clear_table();
}

// Table entries own their objects, and the values do not release them by themselves, so this has
// to come before the vector is emptied.
void vshape_op_toenum::clear_table() {
    for (auto& v : table) {
        if (v.type == VSHAPE_OP_OBJ && v.obj != nullptr) c3_release(v.obj);
    }
    table.clear();
}

int vshape_op_toenum::load(vmaker*, xmlTextReaderPtr reader) {
    // Loading again starts from an empty table instead of appending to the old entries.
    clear_table();
    // Without children there is nothing to choose from, so the operator is left out of the chain.
    if (xmlTextReaderIsEmptyElement(reader)) return 1;
    const int r = tdu_libxml2_each_child(reader, [&]() -> int {
        vshape_op_value v;
        int got = 0;
        if (is_named(reader, "int32")) {
            v.type = VSHAPE_OP_INT32;
            got = vprop_xml_read_integer(reader, &v.i32);
        } else if (is_named(reader, "float32")) {
            v.type = VSHAPE_OP_FLOAT32;
            got = vprop_xml_read_real(reader, &v.f32);
        } else if (is_named(reader, "string") || is_named(reader, "null")) {
            c3_ref<c3_string> s;
            got = vprop_xml_read_string(reader, &s);
            // An empty text is stored as null, so choosing this entry gives the attribute an
            // absent value.
            if (s && (s->buf == nullptr || s->buf[0] == '\0')) s = nullptr;
            v = obj_value(std::move(s));
        } else {
            // Other elements are passed over and take no position in the table.
            return tdu_libxml2_skip_element(reader);
        }
        if (got < 1) {
            // The value has not reached the table yet, so nobody else would release its object.
            if (v.type == VSHAPE_OP_OBJ && v.obj != nullptr) c3_release(v.obj);
            return got;
        }
        // The position is the value that selects the entry: the first child answers 0, the second
        // 1. The table takes over the reference held by v.
        table.push_back(v);
        return 1;
    });
    return r == 1 ? 2 : r;
}

// Replaces a boolean or integer on top by the table entry at that position. With the entries 10
// and 20, both true and 1 give 20.
bool vshape_op_toenum::exec(const vprop_bundle*, vshape_op_stack* stack) {
    if (stack->index == 0) return false;
    const vshape_op_value& top = stack->items[stack->index - 1];
    int64_t i;
    if (top.type == VSHAPE_OP_BOOL)
        i = top.b ? 1 : 0;
    else if (top.type == VSHAPE_OP_INT32)
        i = top.i32;
    else
        return false;
    // A value without an entry ends the chain, so the attribute keeps what it had.
    if (i < 0 || i >= static_cast<int64_t>(table.size())) return false;
    const vshape_op_value& e = table[static_cast<size_t>(i)];
    vshape_op_value v;
    if (e.type == VSHAPE_OP_OBJ) {
        v.type = VSHAPE_OP_OBJ;
        // The table keeps its own reference for later runs; this one goes to the stack.
        v.obj = e.obj != nullptr ? c3_retain(e.obj) : nullptr;
    } else if (e.type == VSHAPE_OP_INT32) {
        v.type = VSHAPE_OP_INT32;
        v.i32 = e.i32;
    } else {
        // Truncated toward zero; clamped so that any float converts.
        v.type = VSHAPE_OP_INT32;
        // A float entry arrives on the stack as an integer: 2.7 becomes 2 and -2.7 becomes -2. NaN
        // becomes 0, and values outside the range take the nearest limit.
        const double f = std::trunc(static_cast<double>(e.f32));
        v.i32 = std::isnan(f)        ? 0
                : f >= 2147483647.0  ? INT32_MAX
                : f <= -2147483648.0 ? INT32_MIN
                                     : static_cast<int32_t>(f);
    }
    replace_top(stack, v);
    return true;
}

vshape_op_mustache::vshape_op_mustache() {
    clazz = &vshape_op_mustache_class;
}

c3_ref<vshape_op_getprop> vshape_op_getprop_create() {
    return make<vshape_op_getprop>("vshape_op_getprop");
}
c3_ref<vshape_op_quote> vshape_op_quote_create() {
    return make<vshape_op_quote>("vshape_op_quote");
}
c3_ref<vshape_op_setalpha> vshape_op_setalpha_create() {
    return make<vshape_op_setalpha>("vshape_op_setalpha");
}
c3_ref<vshape_op_tocolor> vshape_op_tocolor_create() {
    return make<vshape_op_tocolor>("vshape_op_tocolor");
}
c3_ref<vshape_op_todim> vshape_op_todim_create() {
    return make<vshape_op_todim>("vshape_op_todim");
}
c3_ref<vshape_op_toenum> vshape_op_toenum_create() {
    return make<vshape_op_toenum>("vshape_op_toenum");
}
c3_ref<vshape_op_mustache> vshape_op_mustache_create() {
    return make<vshape_op_mustache>("vshape_op_mustache");
}

// ---- bindings -----------------------------------------------------------------

vshape_binding::vshape_binding() {
    clazz = &vshape_binding_class;
}
vshape_binding::~vshape_binding() {
    free(shape);
    free(attr);
}

c3_ref<vshape_binding> vshape_binding_create() {
    return make<vshape_binding>("vshape_binding");
}

namespace {

// The element name picks the operator. Null for an unknown name makes the loader skip that element
// and keep the others.
c3_ref<vshape_op> op_for(const char* name) {
    if (strcmp(name, "getprop") == 0) return vshape_op_getprop_create();
    if (strcmp(name, "quote") == 0) return vshape_op_quote_create();
    if (strcmp(name, "setalpha") == 0) return vshape_op_setalpha_create();
    if (strcmp(name, "tocolor") == 0) return vshape_op_tocolor_create();
    if (strcmp(name, "todim") == 0) return vshape_op_todim_create();
    if (strcmp(name, "toenum") == 0) return vshape_op_toenum_create();
    return nullptr;
}

} // namespace

int vshape_binding_load(vshape_binding* me, vmaker* maker, xmlTextReaderPtr reader) {
    // The reader must stand on the start of the binding element.
    TDU_ASSERT(xmlTextReaderNodeType(reader) == XML_READER_TYPE_ELEMENT && is_named(reader, "binding"));
    // Everything from an earlier load is dropped first, so a binding can be loaded again.
    me->prop_mask = 0;
    me->ops = nullptr;
    free(me->shape);
    free(me->attr);
    // Both attributes are read before the walk over the children moves the reader off this
    // element.
    me->shape = attribute(reader, "shape");
    me->attr = attribute(reader, "attr");
    if (me->shape == nullptr || me->attr == nullptr) {
        tdu_log("vshape_binding", TDU_LOG_WARNING, "a binding without \"shape\" or \"attr\" is ignored");
        const int r = tdu_libxml2_skip_element(reader);
        // 1 tells the caller to drop the binding and read on; the reader is already past it.
        return r == 1 ? 1 : r;
    }
    const int r = tdu_libxml2_each_child(reader, [&]() -> int {
        const char* name = cstr(xmlTextReaderConstName(reader));
        c3_ref<vshape_op> op = name != nullptr ? op_for(name) : nullptr;
        if (!op) return tdu_libxml2_skip_element(reader);
        const int l = op->load(maker, reader);
        if (l < 1) return l;
        // An operator that answered 1 joins neither the list nor the mask, and the chain runs as
        // if it were absent.
        if (l == 2) {
            if (!me->ops) me->ops = c3_obj_list_create();
            // The list has to hold the operator by itself, since op gives up its reference at the
            // end of this step.
            c3_obj_list_add(me->ops.get(), op.get());
            // The union of all properties read: getprop on properties 2 and 5 gives 0x24, and a
            // change of either one concerns this binding.
            me->prop_mask |= op->prop_mask;
        }
        return 1;
    });
    return r == 1 ? 2 : r;
}

void vshape_binding_exec(vshape_binding* me, vmaker* maker, vprop_holder* holder) {
    // The stack lives in the binding and is reused, so each run must find it empty.
    TDU_ASSERT(me->_stack.index == 0);
    if (!me->ops || me->ops->count == 0) return;
    // Used only while the operators run; the write further down changes the holder.
    const vprop_bundle* bundle = holder->props.get();
    bool ok = true;
    for (int32_t i = 0; i < me->ops->count && ok; ++i)
        ok = static_cast<vshape_op*>(c3_obj_list_get(me->ops.get(), i))->exec(bundle, &me->_stack);
    if (ok && me->_stack.index > 0) {
        // Only the top value counts. Whatever lies below it is released unused at the end.
        const vshape_op_value& top = me->_stack.items[me->_stack.index - 1];
        // Holds a reference of its own to the text, apart from the stack's, for the length of the
        // write.
        c3_ref<c3_string> value;
        // Cleared for a boolean on top, which has no text form here and leaves the attribute
        // alone; toenum can turn it into something that is written.
        bool write = true;
        if (top.type == VSHAPE_OP_OBJ)
            value = c3_ref<c3_string>::retain(static_cast<c3_string*>(top.obj));
        else if (top.type == VSHAPE_OP_FLOAT32)
            value = c3_string_create(vprop_format_real(top.f32).c_str());
        else if (top.type == VSHAPE_OP_INT32)
            value = c3_string_create(std::to_string(top.i32).c_str());
        else
            write = false;
        if (write) vmaker_shape_compo_set_shape_prop_g(maker, holder, me->shape, me->attr, value.get());
    }
    // Runs after a failed chain too: it releases what the operators left behind and restores the
    // empty stack the next run asserts.
    while (me->_stack.index > 0) {
        vshape_op_value v = vshape_op_stack_pop(&me->_stack);
        if (v.type == VSHAPE_OP_OBJ && v.obj != nullptr) c3_release(v.obj);
    }
}
