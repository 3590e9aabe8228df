// tdu_array: a heap record of elements of a fixed size.
//
// Unlike the typed lists, every failure is reported into the error ring and
// returned, and the array stays as it was. Appends grow the storage by the
// common rule; set_count allocates exactly what it needs.
//
// Not synchronised: the owner serialises access.
#pragma once

#include <cstdint>

struct tdu_array {
    int32_t elem_size; // bytes per element
    int32_t count;     // elements in use
    int32_t max;       // elements allocated
    void* items;       // NULL while max is 0
};

// A zeroed array of elements of elem_size bytes, or NULL.
tdu_array* tdu_array_create(int32_t elem_size);
// An array of pointers.
tdu_array* tdu_array_create_p();
void tdu_array_destroy(tdu_array* a);

int32_t tdu_array_resize(tdu_array* a, int32_t n);
int32_t tdu_array_grow(tdu_array* a);
int32_t tdu_array_count(const tdu_array* a);
// Sets count to n; places beyond the old count are cleared.
int32_t tdu_array_set_count(tdu_array* a, int32_t n);

// Copy one element out of or into place index.
int32_t tdu_array_get_e(const tdu_array* a, int32_t index, void* dst);
int32_t tdu_array_put_e(tdu_array* a, int32_t index, const void* src);
// Pointer arrays only.
void* tdu_array_get_p(const tdu_array* a, int32_t index);
int32_t tdu_array_put_p(tdu_array* a, int32_t index, void* p);
// Address of the element at index, or NULL outside 0..count-1.
void* tdu_array_at(const tdu_array* a, int32_t index);

int32_t tdu_array_append_e(tdu_array* a, const void* src);
int32_t tdu_array_append_p(tdu_array* a, void* p);
// Address of a new cleared element at the end, or NULL when growing fails.
void* tdu_array_append_zeroed(tdu_array* a);

// Not implemented: they report "not implemented" and change nothing.
int32_t tdu_array_insert_e(tdu_array* a, int32_t index, const void* src);
int32_t tdu_array_insert_p(tdu_array* a, int32_t index, void* p);
int32_t tdu_array_remove(tdu_array* a, int32_t index);
