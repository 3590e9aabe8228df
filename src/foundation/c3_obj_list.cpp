/*
 * Keeps a growable array of object pointers in which each non-NULL place below count owns one
 * reference. Capacity changes go through _resize, which releases whatever no longer fits before
 * the storage shrinks. Operations that drop an entry first bring the list into its final state and
 * release last, because a release can run a dealloc that uses the same list.
 */
#include "foundation/c3_obj_list.hpp"

#include "foundation/tdu_list.hpp"
#include "foundation/tdu_str.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Cuts count to n and releases the entries beyond it, leaving NULL places.
// count is cut first, so that a dealloc that comes back to this list never
// sees an entry that is being released.
void _cut(c3_obj_list* list, int32_t n) {
    int32_t old_count = list->count;
    list->count = n;
    for (int32_t i = n; i < old_count; i++)
        c3_release(std::exchange(list->items[i], nullptr));
}

// Sets the capacity to n, releasing the entries that no longer fit.
void _resize(c3_obj_list* list, int64_t n) {
    if (n < 0) TDU_FATAL(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "invalid negative count");
    // The cut comes before the reallocation: once the storage has shrunk, the pointers beyond n
    // could no longer be released.
    if (n < list->count) _cut(list, static_cast<int32_t>(n));
    list->items = static_cast<c3_obj**>(_tdu_list_realloc(list->items, sizeof(c3_obj*), n));
    list->max = static_cast<int32_t>(n);
}

struct _sort_ctx {
    void* ctx;
    int (*compare)(void* ctx, c3_obj* a, c3_obj* b);
};

int _sort_compare(void* arg, const void* a, const void* b) {
    auto* s = static_cast<_sort_ctx*>(arg);
    // The sort passes pointers to places in items, so one dereference yields the objects.
    return s->compare(s->ctx, *static_cast<c3_obj* const*>(a), *static_cast<c3_obj* const*>(b));
}

} // namespace

c3_obj_list::~c3_obj_list() {
    _resize(this, 0);
}

c3_ref<c3_obj_list> c3_obj_list_create() {
    auto* list = new (std::nothrow) c3_obj_list();
    if (!list) TDU_FATAL(tdu_err_from_sys(ENOMEM), "%s", "out of memory");
    return c3_ref<c3_obj_list>::adopt(list);
}

c3_ref<c3_obj_list> c3_obj_list_create_n(int32_t n) {
    auto list = c3_obj_list_create();
    _resize(list.get(), n);
    return list;
}

c3_ref<c3_obj_list> c3_obj_list_create_copy(const c3_obj_list* other) {
    auto list = c3_obj_list_create_n(other->count);
    // The capacity already equals other's count, so these adds never grow the storage.
    for (int32_t i = 0; i < other->count; i++)
        c3_obj_list_add(list.get(), other->items[i]);
    return list;
}

void c3_obj_list_grow(c3_obj_list* list) {
    _resize(list, _tdu_list_grown_max(list->max));
}

void c3_obj_list_add(c3_obj_list* list, c3_obj* obj) {
    if (list->count >= list->max) c3_obj_list_grow(list);
    // A NULL obj passes through c3_retain and still takes up a place.
    list->items[list->count++] = c3_retain(obj);
}

void c3_obj_list_put(c3_obj_list* list, int32_t index, c3_obj* obj) {
    if (index < 0) return;
    if (index >= list->count) {
        if (index >= list->max) _resize(list, int64_t{index} + 1);
        // Places past count can hold stale pointers, such as the one a removal leaves behind, and
        // the exchange below would release it. With count 2 and index 6, places 2 to 6 are cleared
        // and count becomes 7.
        for (int32_t i = list->count; i <= index; i++)
            list->items[i] = nullptr;
        list->count = index + 1;
    }
    // The new object is retained before the old one is released, so putting
    // the entry that is already there keeps it alive.
    c3_obj* old = std::exchange(list->items[index], c3_retain(obj));
    c3_release(old);
}

void c3_obj_list_insert(c3_obj_list* list, int32_t index, c3_obj* obj) {
    if (index < 0) return;
    if (index >= list->count) {
        // Nothing has to shift here. When index equals both count and max, this path adds exactly
        // one place instead of growing by the common rule.
        c3_obj_list_put(list, index, obj);
        return;
    }
    if (list->count >= list->max) c3_obj_list_grow(list);
    // With count 5 and index 2, three pointers move to places 3 to 5. Their references move along,
    // so the leftover copy at index is overwritten without a release.
    memmove(&list->items[index + 1], &list->items[index],
            sizeof(c3_obj*) * static_cast<size_t>(list->count - index));
    list->count++;
    list->items[index] = c3_retain(obj);
}

c3_obj* c3_obj_list_get(const c3_obj_list* list, int32_t index) {
    if (index < 0 || index >= list->count) return nullptr;
    return list->items[index];
}

void c3_obj_list_release_at(c3_obj_list* list, int32_t index) {
    if (index < 0 || index >= list->count) return;
    // count stays the same, so later entries keep their indexes.
    c3_release(std::exchange(list->items[index], nullptr));
}

void c3_obj_list_remove(c3_obj_list* list, int32_t index) {
    if (index < 0 || index >= list->count) return;
    c3_obj* old = list->items[index];
    // With count 5 and index 1, three pointers move down; for the last entry the size is 0.
    memmove(&list->items[index], &list->items[index + 1],
            sizeof(c3_obj*) * static_cast<size_t>(list->count - index - 1));
    list->count--;
    c3_release(old);
}

// Compares addresses only; a NULL obj finds the first empty place.
int32_t c3_obj_list_index_of(const c3_obj_list* list, const c3_obj* obj) {
    for (int32_t i = 0; i < list->count; i++)
        if (list->items[i] == obj) return i;
    return -1;
}

void c3_obj_list_clear(c3_obj_list* list, bool keep_storage) {
    if (!keep_storage) {
        _resize(list, 0);
        return;
    }
    _cut(list, 0);
}

void c3_obj_list_sort(c3_obj_list* list, void* ctx, int (*compare)(void* ctx, c3_obj* a, c3_obj* b)) {
    if (list->count < 2) return;
    _sort_ctx s{ctx, compare};
    // Only pointers are reordered, so reference counts don't change. NULL entries are sorted too,
    // so compare must accept them if the list has some.
    tdu_qsort_r(list->items, static_cast<size_t>(list->count), sizeof(c3_obj*), &s, _sort_compare);
}
