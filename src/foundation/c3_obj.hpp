// The reference-counted object model.
//
// Every long-lived object derives from c3_obj: an intrusive atomic count
// (1 after creation), the class record kept explicitly for exact type checks,
// and a virtual destructor that stands for the dealloc chain (leaf first,
// root last). The last c3_release calls the virtual dealloc(), which deletes
// the object; pooled objects override it to go back to their pool instead.
#pragma once

#include "foundation/tdu_err.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

struct c3_class {
    const char* name;
    const c3_class* super_class;
    // Objects whose class is exactly this one, alive now; and the link of the
    // list of classes that ever had one (c3_obj_live_each).
    mutable std::atomic<int64_t> live{0};
    mutable std::atomic<const c3_class*> _next_listed{nullptr};
    mutable std::atomic<bool> _listed{false};
};

void _c3_class_count(const c3_class* cls, int64_t delta);

// The class record of one object: assigning another class (what a subclass's
// constructor does) moves the object's live count to that class.
class c3_class_slot {
  public:
    explicit c3_class_slot(const c3_class* c) : c_(c) { _c3_class_count(c_, 1); }
    c3_class_slot(const c3_class_slot&) = delete;
    c3_class_slot& operator=(const c3_class_slot&) = delete;
    c3_class_slot& operator=(const c3_class* c) {
        _c3_class_count(c, 1);
        _c3_class_count(c_, -1);
        c_ = c;
        return *this;
    }
    operator const c3_class*() const { return c_; }
    const c3_class* operator->() const { return c_; }
    const c3_class* get() const { return c_; }

  private:
    const c3_class* c_;
};

extern const c3_class c3_obj_class;
extern const c3_class c3_string_class;
extern const c3_class c3_array_class;
extern const c3_class c3_array_typed_class;
extern const c3_class c3_array_i32_class;
extern const c3_class c3_array_i64_class;
extern const c3_class c3_array_f32_class;
extern const c3_class c3_array_f64_class;

struct c3_obj {
    c3_class_slot clazz;
    std::atomic<int32_t> ref_count;

    // A new object: class c3_obj, count 1 (the creator's reference).
    c3_obj() : clazz(&c3_obj_class), ref_count(0) { ref_count.exchange(1); }
    c3_obj(const c3_obj&) = delete;
    c3_obj& operator=(const c3_obj&) = delete;
    virtual ~c3_obj() { _c3_class_count(clazz.get(), -1); }

    // Called when the count drops to 0. The root frees the object.
    virtual void dealloc() { delete this; }
};

// ---- live objects ------------------------------------------------------------
// Objects of exactly cls alive now (created and not yet destroyed; pooled
// objects count while their pool holds them).
int64_t c3_obj_live_count(const c3_class* cls);
// Every object alive now, of any class.
int64_t c3_obj_live_total();
// Calls fn for every class with objects alive now.
void c3_obj_live_each(void (*fn)(const c3_class* cls, int64_t live, void* ctx), void* ctx);

// True when obj's class is exactly cls.
inline bool c3_is_class(const c3_obj* obj, const c3_class* cls) {
    return obj && obj->clazz == cls;
}
// True when obj's class is cls or one of its descendants.
bool c3_is_kind_of(const c3_obj* obj, const c3_class* cls);

template <typename T> inline T* c3_retain(T* obj) {
    if (obj) {
        int32_t counter = static_cast<c3_obj*>(obj)->ref_count.fetch_add(1);
        TDU_ASSERT(counter > 0);
    }
    return obj;
}

inline void c3_release(c3_obj* obj) {
    if (!obj) return;
    int32_t counter = obj->ref_count.fetch_sub(1);
    // The message names the state an over-release runs into: a count that
    // already was 0 before this release.
    if (__builtin_expect(counter <= 0, 0)) tdu_assert_failed("counter == 0", TDU_HERE);
    if (counter == 1) obj->dealloc();
}

inline bool c3_is_uniquely_referenced(const c3_obj* obj) {
    return obj->ref_count.load() == 1;
}

// Used by pools only: brings a pooled object from count 0 to 1.
inline void _c3_raise(c3_obj* obj) {
    int32_t counter = obj->ref_count.fetch_add(1);
    TDU_ASSERT(counter == 0);
}

// Owning handle of one reference. The two ways in are named: adopt() takes
// over a reference the caller owns (what creators return), retain() adds one.
template <typename T> class c3_ref {
  public:
    c3_ref() = default;
    c3_ref(std::nullptr_t) {}
    ~c3_ref() { c3_release(ptr_); }
    c3_ref(const c3_ref& o) : ptr_(c3_retain(o.ptr_)) {}
    c3_ref(c3_ref&& o) noexcept : ptr_(std::exchange(o.ptr_, nullptr)) {}
    template <typename U> c3_ref(c3_ref<U>&& o) noexcept : ptr_(o.detach()) {}
    template <typename U> c3_ref(const c3_ref<U>& o) : ptr_(c3_retain(o.get())) {}
    c3_ref& operator=(c3_ref o) noexcept {
        std::swap(ptr_, o.ptr_);
        return *this;
    }

    static c3_ref adopt(T* p) {
        c3_ref r;
        r.ptr_ = p;
        return r;
    }
    static c3_ref retain(T* p) {
        c3_ref r;
        r.ptr_ = c3_retain(p);
        return r;
    }

    T* get() const { return ptr_; }
    T* operator->() const { return ptr_; }
    T& operator*() const { return *ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }
    // Gives up ownership without releasing.
    T* detach() { return std::exchange(ptr_, nullptr); }
    void reset() { c3_release(std::exchange(ptr_, nullptr)); }

  private:
    T* ptr_ = nullptr;
};

template <typename T, typename U> bool operator==(const c3_ref<T>& a, const c3_ref<U>& b) {
    return a.get() == b.get();
}

// ---- c3_string: an immutable text ----------------------------------------
struct c3_string : c3_obj {
    char* buf = nullptr; // NUL-terminated text, or NULL for a string created with no room
    ~c3_string() override;

  private:
    friend c3_ref<c3_string> _c3_string_create(size_t n);
    friend c3_ref<c3_string> c3_string_create_no_copy(char* buf, bool take_ownership);
    c3_string() { clazz = &c3_string_class; }
    char* inline_ = nullptr; // the inline room
    bool free_buf_ = false;  // no-copy string that owns the caller's buffer
};

c3_ref<c3_string> _c3_string_create(size_t n);
c3_ref<c3_string> c3_string_create(const char* text);
c3_ref<c3_string> c3_string_create_f(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
c3_ref<c3_string> c3_string_create_no_copy(char* buf, bool take_ownership);

// ---- c3_array: elements held by the object ----------------------------------
struct c3_array : c3_obj {
    int32_t elem_size = 0;
    int32_t count = 0;
    void* data = nullptr;

    // Wraps data owned elsewhere: the array never frees it.
    c3_array(void* data_, int32_t elem_size_, int32_t count_);
    ~c3_array() override;

    template <typename E> E* items() const { return static_cast<E*>(data); }

  protected:
    // Allocates elem_size x count bytes (not cleared) owned by the array.
    c3_array(int32_t elem_size_, int32_t count_);

  private:
    friend c3_ref<c3_array> _c3_array_create(int32_t elem_size, int32_t count);
    void* owned_ = nullptr;
};

// Arrays whose elements the object owns; a subclass derives from c3_array and
// calls the protected constructor, then sets its own class.
c3_ref<c3_array> _c3_array_create(int32_t elem_size, int32_t count);
c3_ref<c3_array> c3_array_i32_create(int32_t n);
c3_ref<c3_array> c3_array_i64_create(int32_t n);
c3_ref<c3_array> c3_array_f32_create(int32_t n);
c3_ref<c3_array> c3_array_f64_create(int32_t n);
