// Typed lists: a plain record {items, count, max} that modules embed wherever
// they keep a sequence of structures or pointers.
//
// Elements are plain data (nothing is retained) and move with realloc, so the
// element type must be trivially copyable. Appends grow the storage by the
// common rule (see _tdu_list_grown_max); explicit resizes, puts beyond the end
// and inserts into a full list allocate exactly what they need. A negative
// capacity and a failed allocation are fatal. Removal and clearing are done by
// the users directly: move the elements down and decrement count, or resize
// to 0 to free the storage.
//
// Not synchronised: the owner serialises access.
#pragma once

#include "foundation/tdu_err.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

template <class T> struct tdu_list {
    T* items = nullptr; // NULL while max is 0
    int32_t count = 0;  // places in use
    int32_t max = 0;    // places allocated
};

// The growth rule shared by every growable sequence of the library: an empty
// store gets 16 places, a store below 1024 places doubles, a store of 1024
// places or more grows by 512. So appends give 16, 32, ..., 1024, 1536, 2048...
// The result can exceed INT32_MAX; callers treat that as an allocation failure.
constexpr int64_t _tdu_list_grown_max(int32_t max) {
    if (max <= 0) return 16;
    if (max >= 1024) return int64_t{max} + 512;
    return int64_t{max} * 2;
}

// Reallocates storage to n elements of elem_size bytes: NULL for n = 0 (the
// storage freed). Negative n and allocation failure are fatal.
void* _tdu_list_realloc(void* items, size_t elem_size, int64_t n);

// Sets the capacity to n; count is cut to n when larger; n = 0 frees the
// storage and empties the list.
template <class T> void _tdu_list_resize(tdu_list<T>* l, int64_t n) {
    static_assert(std::is_trivially_copyable_v<T>, "typed list elements move with realloc");
    l->items = static_cast<T*>(_tdu_list_realloc(l->items, sizeof(T), n));
    l->max = static_cast<int32_t>(n);
    if (l->count > l->max) l->count = l->max;
}

// Resizes to n only when the capacity is below n.
template <class T> void _tdu_list_reserve(tdu_list<T>* l, int32_t n) {
    if (l->max < n) _tdu_list_resize(l, n);
}

template <class T> void _tdu_list_grow(tdu_list<T>* l) {
    _tdu_list_resize(l, _tdu_list_grown_max(l->max));
}

// Appends one element and returns its place for the caller to fill.
template <class T> T* _tdu_list_pre_add(tdu_list<T>* l) {
    if (l->count >= l->max) _tdu_list_grow(l);
    TDU_ASSERT(l->items);
    return &l->items[l->count++];
}

// Opens a place at index (0..count), moving the following elements up; a full
// list grows by exactly one place.
template <class T> T* _tdu_list_pre_insert(tdu_list<T>* l, int32_t index) {
    TDU_ASSERT(index >= 0 && index <= l->count);
    if (l->count >= l->max) _tdu_list_resize(l, int64_t{l->count} + 1);
    memmove(static_cast<void*>(&l->items[index + 1]), static_cast<const void*>(&l->items[index]),
            sizeof(T) * static_cast<size_t>(l->count - index));
    l->count++;
    return &l->items[index];
}

// Returns the place at index; an index at or beyond count first extends the
// list to index + 1 elements (storage of exactly that size when it is too
// small), the new places cleared.
template <class T> T* _tdu_list_pre_extend_and_put(tdu_list<T>* l, int32_t index) {
    TDU_ASSERT(index >= 0);
    if (index >= l->count) {
        if (index >= l->max) _tdu_list_resize(l, int64_t{index} + 1);
        memset(static_cast<void*>(&l->items[l->count]), 0,
               sizeof(T) * static_cast<size_t>(index + 1 - l->count));
        l->count = index + 1;
    }
    TDU_ASSERT(l->items);
    return &l->items[index];
}
