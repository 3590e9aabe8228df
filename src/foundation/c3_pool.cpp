#include "foundation/c3_pool.hpp"

#include <cerrno>
#include <new>

const c3_class c3_pool_class = {"c3_pool", nullptr};
const c3_class c3_pool_entry_class = {"c3_pool_entry", nullptr};
const c3_class c3_pool_basic_class = {"c3_pool_basic", nullptr};
const c3_class c3_pool_detachable_class = {"c3_pool_detachable", nullptr};

namespace {

std::unique_ptr<std::atomic<c3_pool_entry*>[]> _alloc_entries(int32_t max, const char* what) {
    TDU_ASSERT(max >= 0);
    // Value-initialised: every place starts empty.
    std::unique_ptr<std::atomic<c3_pool_entry*>[]> entries(
        new (std::nothrow) std::atomic<c3_pool_entry*>[static_cast<size_t>(max)]());
    if (!entries) TDU_FATAL(tdu_err_from_sys(ENOMEM), "cannot alloc %s object", what);
    return entries;
}

// Looks at every stored place once, round robin from next, and returns the
// first entry that claim() takes. Places that are claimed but not yet filled
// are skipped.
template <class Pool, class Claim>
c3_pool_entry* _scan(Pool* pool, Claim claim) {
    int32_t count = pool->count.load();
    if (count <= 0) return nullptr;
    int32_t next = pool->next.load();
    for (int32_t i = 0; i < count; i++) {
        int32_t place = static_cast<int32_t>((int64_t{next} + i) % count);
        c3_pool_entry* e = pool->entries[place].load();
        if (e && claim(e)) {
            pool->next.store(static_cast<int32_t>((int64_t{next} + i + 1) % count));
            return e;
        }
    }
    return nullptr;
}

// Claims a free place for a new entry, or returns -1 when the pool is full.
template <class Pool> int32_t _reserve(Pool* pool) {
    int32_t r = pool->reserved.fetch_add(1);
    if (r >= pool->max) {
        pool->reserved.fetch_sub(1);
        return -1;
    }
    return r;
}

// A new entry from the concrete pool, with its one reference.
c3_pool_entry* _new_entry(c3_pool* pool) {
    c3_pool_entry* e = pool->create_entry().detach();
    TDU_ASSERT(e && e->ref_count.load() == 1);
    return e;
}

// Publishes a new entry in place r. It must already be marked as handed out:
// from here on other getters can see it.
template <class Pool> void _store(Pool* pool, int32_t r, c3_pool_entry* e) {
    pool->entries[r].store(e);
    pool->count.fetch_add(1);
}

} // namespace

// ---- entries -------------------------------------------------------------------
void c3_pool_entry::dealloc() {
    if (_return_handler)
        _return_handler(this);
    else
        c3_obj::dealloc();
}

void _c3_pool_entry_set_return_handler(c3_pool_entry* me, void (*handler)(c3_pool_entry* entry)) {
    TDU_ASSERT(!me->_return_handler);
    me->_return_handler = handler;
}

void _c3_pool_entry_destroy(c3_pool_entry* entry) {
    entry->c3_obj::dealloc();
}

// ---- basic pool ----------------------------------------------------------------
c3_pool_basic::c3_pool_basic(int32_t max_) : max(max_), entries(_alloc_entries(max_, "c3_pool_basic")) {
    clazz = &c3_pool_basic_class;
}

c3_pool_basic::~c3_pool_basic() {
    // Idle entries die now; entries still out die at their users' last release.
    for (int32_t i = 0; i < max; i++)
        c3_release(entries[i].exchange(nullptr));
}

c3_ref<c3_pool_entry> _c3_pool_basic_get_entry(c3_pool_basic* pool) {
    c3_pool_entry* e = _scan(pool, [](c3_pool_entry* entry) {
        int32_t idle = 1;
        return entry->ref_count.compare_exchange_strong(idle, 2);
    });
    if (e) return c3_ref<c3_pool_entry>::adopt(e);

    int32_t r = _reserve(pool);
    if (r < 0) return nullptr;
    e = _new_entry(pool);
    // The caller's reference is added before the entry is published; an entry
    // published with count 1 would look idle and could be taken by another
    // getter at the same time.
    c3_retain(e);
    _store(pool, r, e);
    return c3_ref<c3_pool_entry>::adopt(e);
}

// ---- detachable pool -----------------------------------------------------------
c3_pool_detachable::c3_pool_detachable(int32_t max_)
    : max(max_), entries(_alloc_entries(max_, "c3_pool_detachable")),
      return_handler(_c3_pool_detachable_return) {
    clazz = &c3_pool_detachable_class;
}

c3_pool_detachable::~c3_pool_detachable() {
    for (int32_t i = 0; i < max; i++) {
        c3_pool_entry* e = entries[i].exchange(nullptr);
        if (!e) continue;
        // Idle (in_pool was 0): destroyed now. Out (it was 1): in_pool drops
        // to 0 and the return handler destroys it at the last release.
        if (e->in_pool.fetch_sub(1) == 0) _c3_pool_entry_destroy(e);
    }
}

c3_ref<c3_pool_entry> _c3_pool_detachable_get_entry(c3_pool_detachable* pool) {
    c3_pool_entry* e = _scan(pool, [](c3_pool_entry* entry) {
        int32_t idle = 0;
        return entry->in_pool.compare_exchange_strong(idle, 1);
    });
    if (e) {
        _c3_raise(e);
        return c3_ref<c3_pool_entry>::adopt(e);
    }

    int32_t r = _reserve(pool);
    if (r < 0) return nullptr;
    e = _new_entry(pool);
    _c3_pool_entry_set_return_handler(e, pool->return_handler);
    e->in_pool.store(1);
    _store(pool, r, e);
    return c3_ref<c3_pool_entry>::adopt(e);
}

void _c3_pool_detachable_return(c3_pool_entry* entry) {
    // in_pool was 1: the entry is idle in its pool now. It was 0: the pool is
    // gone and this was the entry's last user.
    if (entry->in_pool.fetch_sub(1) == 0) _c3_pool_entry_destroy(entry);
}
