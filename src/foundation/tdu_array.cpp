/*
 * Keeps a growable run of equal-sized elements in one heap block and finds each by index times
 * element size. Appends use a free place or first grow the block through _resize, which alone
 * changes items and max once the array exists. Access by index is checked against count, not max,
 * so places allocated but not in use stay out of reach. Addresses handed out point into the block
 * and hold only until a call that resizes it.
 */
#include "foundation/tdu_array.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_list.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Widens before multiplying, since index 300,000,000 of 16-byte elements lies 4,800,000,000 bytes
// in, beyond 32 bits. The index is not checked here, because appends pass count itself, the place
// just after the last element.
char* _place(const tdu_array* a, int32_t index) {
    return static_cast<char*>(a->items) + static_cast<size_t>(index) * static_cast<size_t>(a->elem_size);
}

bool _in_range(const tdu_array* a, int32_t index) {
    return index >= 0 && index < a->count;
}

int32_t _bad_index(const tdu_array* a, int32_t index) {
    return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "bad array index=%d/%d\n", index, a->count);
}

// Resizes to n, which may come from the growth rule and exceed 32 bits.
int32_t _resize(tdu_array* a, int64_t n) {
    if (n < 0) return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "invalid negative count");
    // Zero is handled by hand because realloc with size 0 has no portable result; items is then
    // null, as max 0 requires.
    if (n == 0) {
        free(a->items);
        a->items = nullptr;
        a->count = 0;
        a->max = 0;
        return 0;
    }
    // A count beyond int32_t takes the same exit as a failed realloc. The result stays in p until
    // checked, as a failed realloc leaves the old block valid and items must still point to it.
    void* p = n > INT32_MAX ? nullptr
                            : realloc(a->items, static_cast<size_t>(a->elem_size) * static_cast<size_t>(n));
    if (!p) return TDU_ERR(tdu_err_from_sys(ENOMEM), "%s", "cannot resize array memory");
    a->items = p;
    a->max = static_cast<int32_t>(n);
    // Shrinking drops the tail: 10 elements resized to 6 leave count at 6.
    if (a->count > a->max) a->count = a->max;
    return 0;
}

} // namespace

tdu_array* tdu_array_create(int32_t elem_size) {
    if (elem_size <= 0) {
        TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "invalid element size %d", elem_size);
        return nullptr;
    }
    auto* a = static_cast<tdu_array*>(calloc(1, sizeof(tdu_array)));
    if (!a) {
        TDU_ERR(tdu_err_from_sys(ENOMEM), "%s", "cannot alloc tdu_array");
        return nullptr;
    }
    a->elem_size = elem_size;
    return a;
}

tdu_array* tdu_array_create_p() {
    return tdu_array_create(sizeof(void*));
}

void tdu_array_destroy(tdu_array* a) {
    if (!a) return;
    free(a->items);
    free(a);
}

int32_t tdu_array_resize(tdu_array* a, int32_t n) {
    return _resize(a, n);
}

int32_t tdu_array_grow(tdu_array* a) {
    return _resize(a, _tdu_list_grown_max(a->max));
}

int32_t tdu_array_count(const tdu_array* a) {
    return a->count;
}

int32_t tdu_array_set_count(tdu_array* a, int32_t n) {
    if (n < 0) return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "invalid negative count");
    // A smaller n keeps the storage, so setting 0 on an array with room frees nothing.
    if (n >= a->max) {
        int32_t r = _resize(a, n);
        if (r < 0) return TDU_ERR_PASS(r, "%s", "cannot increase array size");
    }
    // Cleared in the storage as it is now, which may have moved.
    if (n > a->count)
        memset(_place(a, a->count), 0, static_cast<size_t>(n - a->count) * static_cast<size_t>(a->elem_size));
    a->count = n;
    return 0;
}

int32_t tdu_array_get_e(const tdu_array* a, int32_t index, void* dst) {
    if (!_in_range(a, index)) return _bad_index(a, index);
    memcpy(dst, _place(a, index), static_cast<size_t>(a->elem_size));
    return 0;
}

int32_t tdu_array_put_e(tdu_array* a, int32_t index, const void* src) {
    if (!_in_range(a, index)) return _bad_index(a, index);
    memcpy(_place(a, index), src, static_cast<size_t>(a->elem_size));
    return 0;
}

void* tdu_array_get_p(const tdu_array* a, int32_t index) {
    TDU_ASSERT(a->elem_size == sizeof(void*));
    // A bad index is not reported here, so the caller cannot tell it from a stored null pointer.
    if (!_in_range(a, index)) return nullptr;
    return static_cast<void**>(a->items)[index];
}

int32_t tdu_array_put_p(tdu_array* a, int32_t index, void* p) {
    TDU_ASSERT(a->elem_size == sizeof(void*));
    if (!_in_range(a, index)) return _bad_index(a, index);
    static_cast<void**>(a->items)[index] = p;
    return 0;
}

void* tdu_array_at(const tdu_array* a, int32_t index) {
    return _in_range(a, index) ? _place(a, index) : nullptr;
}

int32_t tdu_array_append_e(tdu_array* a, const void* src) {
    // A new array has count and max both 0, so its first append already allocates.
    if (a->count >= a->max) {
        int32_t r = tdu_array_grow(a);
        if (r < 0) return TDU_ERR_PASS(r, "%s", "cannot increase array size");
    }
    memcpy(_place(a, a->count), src, static_cast<size_t>(a->elem_size));
    a->count++;
    return 0;
}

int32_t tdu_array_append_p(tdu_array* a, void* p) {
    TDU_ASSERT(a->elem_size == sizeof(void*));
    // The element is the pointer value itself, so the address of the parameter is what gets copied
    // from.
    return tdu_array_append_e(a, &p);
}

void* tdu_array_append_zeroed(tdu_array* a) {
    if (a->count >= a->max && tdu_array_grow(a) < 0) return nullptr;
    // The place is computed from the old count: with 3 elements, the new one is index 3. It needs
    // clearing because realloc does not initialise added memory.
    char* place = _place(a, a->count++);
    memset(place, 0, static_cast<size_t>(a->elem_size));
    return place;
}

int32_t tdu_array_insert_e(tdu_array*, int32_t, const void*) {
    return TDU_ERR(TDU_ERR_NOT_IMPLEMENTED, "%s", "not yet implemented");
}

int32_t tdu_array_insert_p(tdu_array*, int32_t, void*) {
    return TDU_ERR(TDU_ERR_NOT_IMPLEMENTED, "%s", "not yet implemented");
}

int32_t tdu_array_remove(tdu_array*, int32_t) {
    return TDU_ERR(TDU_ERR_NOT_IMPLEMENTED, "%s", "not yet implemented");
}
