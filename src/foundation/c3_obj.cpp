/*
 * Counts live objects per exact class and creates the strings and arrays of the object model.
 * Constructors and destructors report to _c3_class_count, which links a class into a lock-free
 * list when it gets its first object; the census functions walk that list without a lock. The
 * creators return a handle that adopts the new object's single reference, and a failed allocation
 * is fatal.
 */
#include "foundation/c3_obj.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

const c3_class c3_obj_class = {"c3_obj", nullptr};
const c3_class c3_string_class = {"c3_string", &c3_obj_class};
const c3_class c3_array_class = {"c3_array", &c3_obj_class};
const c3_class c3_array_typed_class = {"c3_array_typed", &c3_array_class};
const c3_class c3_array_i32_class = {"c3_array_i32", &c3_array_class};
const c3_class c3_array_i64_class = {"c3_array_i64", &c3_array_class};
const c3_class c3_array_f32_class = {"c3_array_f32", &c3_array_class};
const c3_class c3_array_f64_class = {"c3_array_f64", &c3_array_class};

// ---- live objects ------------------------------------------------------------
namespace {
std::atomic<const c3_class*> _listed_classes{nullptr}; // pushed once each, never removed
} // namespace

void _c3_class_count(const c3_class* cls, int64_t delta) {
    cls->live.fetch_add(delta, std::memory_order_relaxed);
    // The plain load keeps the common path cheap; the exchange lets one thread win, so two first
    // objects created at once cannot link the class twice.
    if (delta > 0 && !cls->_listed.load(std::memory_order_relaxed) && !cls->_listed.exchange(true)) {
        const c3_class* head = _listed_classes.load();
        do {
            // The link is set before the class is published, so a walker never follows an unset
            // one. A failed attempt reloads head, hence the store inside the loop.
            cls->_next_listed.store(head);
        } while (!_listed_classes.compare_exchange_weak(head, cls));
    }
}

int64_t c3_obj_live_count(const c3_class* cls) {
    return cls->live.load();
}

int64_t c3_obj_live_total() {
    int64_t n = 0;
    // Counts are read one by one, so the sum is no exact snapshot while other threads create or
    // destroy objects.
    for (const c3_class* c = _listed_classes.load(); c; c = c->_next_listed.load())
        n += c->live.load();
    return n;
}

void c3_obj_live_each(void (*fn)(const c3_class* cls, int64_t live, void* ctx), void* ctx) {
    // Classes are pushed at the head, so one first used during the walk, even by fn, is not
    // visited.
    for (const c3_class* c = _listed_classes.load(); c; c = c->_next_listed.load()) {
        int64_t n = c->live.load();
        if (n != 0) fn(c, n, ctx);
    }
}

bool c3_is_kind_of(const c3_obj* obj, const c3_class* cls) {
    if (!obj) return false;
    // A c3_array_i32 object matches c3_array_i32, then c3_array, then c3_obj, but not its sibling
    // c3_array_typed.
    for (const c3_class* c = obj->clazz; c; c = c->super_class)
        if (c == cls) return true;
    return false;
}

// ---- c3_string -------------------------------------------------------------
c3_string::~c3_string() {
    // For a copied text buf only aliases inline_, which is freed below; freeing both would free
    // one block twice.
    if (free_buf_) {
        free(buf);
        buf = nullptr;
    }
    free(inline_);
}

// n includes the terminating NUL; with 0 buf stays NULL.
c3_ref<c3_string> _c3_string_create(size_t n) {
    auto* s = new (std::nothrow) c3_string();
    if (s && n) {
        s->inline_ = static_cast<char*>(malloc(n));
        if (!s->inline_) {
            delete s;
            s = nullptr;
        }
    }
    if (!s) TDU_FATAL(tdu_err_from_sys(ENOMEM), "%s", "cannot alloc c3_string object");
    if (n) {
        s->inline_[0] = 0;
        s->buf = s->inline_;
    }
    return c3_ref<c3_string>::adopt(s);
}

c3_ref<c3_string> c3_string_create(const char* text) {
    if (!text) TDU_FATAL(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "cannot create c3_string with NULL content");
    size_t n = strlen(text) + 1;
    auto s = _c3_string_create(n);
    memcpy(s->buf, text, n);
    return s;
}

c3_ref<c3_string> c3_string_create_f(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    // Measuring uses up ap, so writing needs its own copy. For "%d" with 42 the first pass returns
    // 2 and 3 bytes are allocated.
    va_copy(ap2, ap);
    int len = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (len < 0) {
        va_end(ap2);
        TDU_FATAL(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "cannot create c3_string with given format");
    }
    auto s = _c3_string_create(static_cast<size_t>(len) + 1);
    vsnprintf(s->buf, static_cast<size_t>(len) + 1, fmt, ap2);
    va_end(ap2);
    return s;
}

// An owned buf must come from malloc, since the destructor calls free() on it; otherwise the
// caller keeps it valid while the string is in use.
c3_ref<c3_string> c3_string_create_no_copy(char* buf, bool take_ownership) {
    if (!buf) TDU_FATAL(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "cannot create c3_string with NULL content");
    auto* s = new (std::nothrow) c3_string();
    if (!s) TDU_FATAL(tdu_err_from_sys(ENOMEM), "%s", "cannot alloc c3_string object");
    s->buf = buf;
    s->free_buf_ = take_ownership;
    return c3_ref<c3_string>::adopt(s);
}

// ---- c3_array ----------------------------------------------------------------
c3_array::c3_array(void* data_, int32_t elem_size_, int32_t count_)
    : elem_size(elem_size_), count(count_), data(data_) {
    // owned_ stays NULL, so the destructor's free() does nothing for wrapped data.
    clazz = &c3_array_class;
}

c3_array::c3_array(int32_t elem_size_, int32_t count_) : elem_size(elem_size_), count(count_) {
    clazz = &c3_array_class;
    TDU_ASSERT(elem_size_ >= 0 && count_ >= 0);
    // Widened before multiplying: 8 x 600000000 is 4800000000, too large for 32 bits.
    uint64_t bytes = static_cast<uint64_t>(elem_size_) * static_cast<uint64_t>(count_);
    // One byte at least, so that an empty array still has a valid data pointer.
    owned_ = malloc(bytes ? bytes : 1);
    if (!owned_) TDU_FATAL(tdu_err_from_sys(ENOMEM), "%s", "cannot alloc c3_array object");
    data = owned_;
}

c3_array::~c3_array() {
    free(owned_);
}

c3_ref<c3_array> _c3_array_create(int32_t elem_size, int32_t count) {
    auto* a = new (std::nothrow) c3_array(elem_size, count);
    if (!a) TDU_FATAL(tdu_err_from_sys(ENOMEM), "%s", "cannot alloc c3_array object");
    return c3_ref<c3_array>::adopt(a);
}

namespace {
c3_ref<c3_array> _typed(int32_t size, int32_t n, const c3_class* cls) {
    auto a = _c3_array_create(size, n);
    // Moves the object's live count from c3_array to cls.
    a->clazz = cls;
    return a;
}
} // namespace

c3_ref<c3_array> c3_array_i32_create(int32_t n) {
    return _typed(4, n, &c3_array_i32_class);
}
c3_ref<c3_array> c3_array_i64_create(int32_t n) {
    return _typed(8, n, &c3_array_i64_class);
}
c3_ref<c3_array> c3_array_f32_create(int32_t n) {
    return _typed(4, n, &c3_array_f32_class);
}
c3_ref<c3_array> c3_array_f64_create(int32_t n) {
    return _typed(8, n, &c3_array_f64_class);
}
