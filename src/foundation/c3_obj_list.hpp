// c3_obj_list: an ordered list of retained objects.
//
// Every non-NULL entry holds one reference; reading an entry takes none.
// Readers may index items directly below count; an entry may be NULL. The
// storage grows by the common rule of the typed lists; a put beyond the end
// allocates exactly index + 1 places. Index errors are ignored; a negative
// capacity and a failed allocation are fatal.
//
// Not synchronised: the owner serialises access (only the retains and
// releases of the entries are atomic).
#pragma once

#include "foundation/c3_obj.hpp"

#include <cstdint>

struct c3_obj_list : c3_obj {
    c3_obj** items = nullptr; // NULL while max is 0
    int32_t count = 0;        // places in use; entries may be NULL
    int32_t max = 0;          // places allocated

    // An empty list; the class record stays c3_obj_class.
    c3_obj_list() = default;
    // Releases every entry and frees the storage.
    ~c3_obj_list() override;
};

c3_ref<c3_obj_list> c3_obj_list_create();
// An empty list with room for n entries.
c3_ref<c3_obj_list> c3_obj_list_create_n(int32_t n);
// A new list holding every entry of other in order, each retained again.
c3_ref<c3_obj_list> c3_obj_list_create_copy(const c3_obj_list* other);

void c3_obj_list_grow(c3_obj_list* list);
void c3_obj_list_add(c3_obj_list* list, c3_obj* obj);
void c3_obj_list_put(c3_obj_list* list, int32_t index, c3_obj* obj);
void c3_obj_list_insert(c3_obj_list* list, int32_t index, c3_obj* obj);
// The entry at index, or NULL outside 0..count-1; no reference is taken.
c3_obj* c3_obj_list_get(const c3_obj_list* list, int32_t index);
// Releases the entry at index and leaves NULL in its place.
void c3_obj_list_release_at(c3_obj_list* list, int32_t index);
// Releases the entry at index and closes the gap.
void c3_obj_list_remove(c3_obj_list* list, int32_t index);
// The first index holding exactly obj, -1 when absent.
int32_t c3_obj_list_index_of(const c3_obj_list* list, const c3_obj* obj);
// Empties the list; keep_storage keeps the allocated places.
void c3_obj_list_clear(c3_obj_list* list, bool keep_storage);
// Sorts in place (not stable); compare(ctx, a, b) receives the objects
// themselves and returns negative, 0 or positive.
void c3_obj_list_sort(c3_obj_list* list, void* ctx, int (*compare)(void* ctx, c3_obj* a, c3_obj* b));
