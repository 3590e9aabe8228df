// Object pools: entries of a size fixed by the concrete pool, created lazily
// up to a maximum and taken back when their users release them.
//
// c3_pool_basic: an idle entry is an object that only the pool references
//   (count 1); a handed-out entry has count 2 or more. Destroying the pool
//   releases its reference to every entry; entries still out die at their
//   users' last release.
// c3_pool_detachable: an idle entry has count 0 and in_pool 0; a handed-out
//   entry has count 1 or more and in_pool 1. Its last release runs the return
//   handler instead of destroying it. The pool may be destroyed while entries
//   are out: each such entry is destroyed by its last user, exactly once.
//
// Getting and returning are lock-free and may run on any threads. A getter
// must hold a reference to the pool; users return an entry with c3_release.
#pragma once

#include "foundation/c3_obj.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

extern const c3_class c3_pool_class;
extern const c3_class c3_pool_entry_class;
extern const c3_class c3_pool_basic_class;
extern const c3_class c3_pool_detachable_class;

struct c3_pool_entry : c3_obj {
    std::atomic<int32_t> in_pool{0}; // detachable pools: 1 while handed out

    // Subclasses release their own fields in their destructor; the dealloc
    // belongs to the pool machinery.
    c3_pool_entry() { clazz = &c3_pool_entry_class; }

    // The last release: the return handler when one is installed, else the
    // entry is destroyed.
    void dealloc() final;

    // The installed return handler, or NULL. While one is installed the
    // entry's own destruction is reached through _c3_pool_entry_destroy.
    void (*_return_handler)(c3_pool_entry* entry) = nullptr;
};

// Makes handler the entry's dealloc; can be done once.
void _c3_pool_entry_set_return_handler(c3_pool_entry* entry, void (*handler)(c3_pool_entry* entry));
// The entry's real dealloc: destroys it.
void _c3_pool_entry_destroy(c3_pool_entry* entry);

struct c3_pool : c3_obj {
    c3_pool() { clazz = &c3_pool_class; }

    // Filled by the concrete pool: a new entry with count 1.
    virtual c3_ref<c3_pool_entry> create_entry() = 0;
};

struct c3_pool_basic : c3_pool {
    const int32_t max;
    std::atomic<int32_t> next{0};                           // start of the next scan
    std::atomic<int32_t> count{0};                          // entries stored
    std::atomic<int32_t> reserved{0};                       // entry places claimed
    std::unique_ptr<std::atomic<c3_pool_entry*>[]> entries; // max places, zeroed at creation

    // Room for max entries, none stored yet.
    explicit c3_pool_basic(int32_t max);
    // Releases the pool's reference to every entry.
    ~c3_pool_basic() override;
};

// An idle entry with one reference for the caller, or NULL when every entry
// is out and the pool is full.
c3_ref<c3_pool_entry> _c3_pool_basic_get_entry(c3_pool_basic* pool);

struct c3_pool_detachable : c3_pool {
    const int32_t max;
    std::atomic<int32_t> next{0};
    std::atomic<int32_t> count{0};
    std::atomic<int32_t> reserved{0};
    std::unique_ptr<std::atomic<c3_pool_entry*>[]> entries;
    void (*return_handler)(c3_pool_entry* entry); // installed as every entry's dealloc

    // Room for max entries, none stored yet; the entries' dealloc is
    // return_handler.
    explicit c3_pool_detachable(int32_t max);
    // Destroys the idle entries; the entries still out are left to their users.
    ~c3_pool_detachable() override;
};

c3_ref<c3_pool_entry> _c3_pool_detachable_get_entry(c3_pool_detachable* pool);
// The dealloc of every detachable entry: marks it idle, or destroys it when
// its pool is gone.
void _c3_pool_detachable_return(c3_pool_entry* entry);
