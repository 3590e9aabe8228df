// The file library: an in-memory list of the files found in a set of watched
// folders.
//
// Files are found by scanning the folders, on request (flib_rescan) or after
// a folder's entries changed (inotify through a path-watch source: entries
// created, deleted or renamed; the writes of a growing file raise nothing).
// Events that arrive while a scan is pending are merged, so a batch of
// changes gives one automatic scan; an overflowed event queue is one more
// change and so one more scan. A new file is checked on the process-wide
// serial queue "file library" until its size has stopped changing and it is
// not busy, then turned into an entry through the slots that a
// specialisation fills. The program's own writers announce the files they
// create, change or delete, so that a file is never examined while its owner
// still works on it.
//
// A file found by an automatic scan is loaded at its tenth consecutive check
// (100 ms apart) that finds it unchanged and not busy; a file found by
// flib_rescan or announced by a writer is loaded at its first check.
//
// Waiting for idle: a file that keeps growing (a download, say) is checked
// again and again for as long as it grows. It does not hold up the when-idle
// waiters: once a check has seen a file grow, that file no longer counts as
// work in progress for them, so the waiters run when every other check has
// been delivered; the growing file becomes an entry (entry_added) whenever it
// settles. Checks of other files go on in between, one at a time.
//
// Every public function, the filters, entry_added, entry_removed and the
// when-idle waiters run on the delivery queue (the main queue unless
// flib_set_main_queue replaced it). is_busy, create_entry and load_entry run
// on the "file library" queue (create_entry also on the delivery queue for
// custom-processed files).
#pragma once

#include "foundation/c3_obj.hpp"
#include "foundation/dispatch.hpp"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct _flib;

// A file turned into a library entry. A specialisation derives from it and
// fills create_entry and free_entry to match.
struct _flib_entry {
    char* path = nullptr; // owned (malloc)
};

struct flib_folder {
    char* path = nullptr;                    // owned (malloc)
    c3_ref<dispatch_source> ch_notif_source; // the folder's change watch, or none
};

struct _flib_callback_entry {
    void (*fn)(void* ctx);
    void* ctx;
};

// One path that is being processed or is locked by its announcer.
struct _flib_proc_entry {
    char* path = nullptr; // owned (malloc)
    // Written by the checks on the "file library" queue, set up before each
    // check is posted on the delivery queue.
    int64_t last_size = 0;
    int32_t stability_count = 0; // stable checks required: 10 after a change notification, else 0
    int32_t countdown = 0;
    int32_t state = 0;            // 0 idle, 1 locked, 2 processing (delivery queue)
    std::atomic<int32_t> pending; // while processing: 0 nothing, 1 again, 2 lock, 3 discard
    // Set by a check that saw the file grow or busy (at most once per
    // processing round); the delivery queue counts the record as growing
    // from then until its delivery.
    std::atomic<bool> growth_seen;
    bool counted_growing = false; // delivery queue

    _flib_proc_entry() : pending(0), growth_seen(false) {}
};

inline constexpr int32_t FLIB_PROC_IDLE = 0;
inline constexpr int32_t FLIB_PROC_LOCKED = 1;
inline constexpr int32_t FLIB_PROC_PROCESSING = 2;

inline constexpr int32_t FLIB_PENDING_NONE = 0;
inline constexpr int32_t FLIB_PENDING_PROCESS = 1;
inline constexpr int32_t FLIB_PENDING_LOCK = 2;
inline constexpr int32_t FLIB_PENDING_DISCARD = 3;

struct _flib : c3_obj {
    // Owned.
    c3_ref<dispatch_queue> _queue; // delivery queue
    std::vector<flib_folder> _folder_list;
    std::vector<_flib_entry*> _entry_list;  // in the order they were added
    std::vector<std::string> _ignored_list; // paths examined that gave no entry
    std::vector<_flib_proc_entry*> _proc_entry_list;
    std::vector<_flib_callback_entry> _when_idle_list;
    int32_t _processing_count = 0; // paths handed to "file library" whose result is not delivered yet
    int32_t _growing_count = 0;    // of those, the ones a check saw grow

    // Slots, filled by the specialisation (all on the delivery queue unless said).
    bool (*name_filter)(_flib* me, const char* name) = nullptr;     // unset accepts
    bool (*path_filter)(_flib* me, const char* path) = nullptr;     // unset accepts
    bool (*is_busy)(_flib* me, const char* path) = nullptr;         // "file library" queue; unset: never busy
    _flib_entry* (*create_entry)(_flib* me, const char* path);      // "file library" queue
    int32_t (*load_entry)(_flib* me, _flib_entry* entry) = nullptr; // "file library" queue; < 0: no entry
    void (*free_entry)(_flib* me, _flib_entry* entry);
    void (*entry_added)(_flib* me, int32_t index, _flib_entry* entry) = nullptr;
    void (*entry_removed)(_flib* me, int32_t index, _flib_entry* entry) = nullptr;

    // Everything cleared, the main queue as delivery queue, the default
    // create_entry and free_entry, one folder per path (copied).
    _flib(const char* const* paths, int32_t count);
    // Frees every entry through free_entry (without entry_removed), the
    // ignored paths, the records and the folders. Auto-detection must be off.
    ~_flib() override;
};

c3_ref<_flib> flib_create(const char* const* paths, int32_t count);
// Replaces the delivery queue; checks already in flight deliver to the queue
// they were started with.
void flib_set_main_queue(_flib* me, dispatch_queue* queue);
// Turns auto-detection off (it stays off), drops every entry (entry_removed
// then free_entry), forgets the ignored paths and every record that is not
// locked, and watches the new folders. Locked paths keep their announcements.
void flib_set_path_list(_flib* me, const char* const* paths, int32_t count);
bool flib_is_auto_detection_enabled(_flib* me);
// Installs or removes a change watch on every folder. A folder that cannot be
// watched ends the installation there (earlier folders keep theirs).
void flib_set_auto_detection_enabled(_flib* me, bool enabled);
void flib_rescan(_flib* me);
bool flib_is_processing(_flib* me);
// fn(ctx) at once when nothing but growing files is being checked, else after
// the delivery that leaves only those.
void flib_invoke_when_idle(_flib* me, void (*fn)(void* ctx), void* ctx);
void flib_enum_entries(_flib* me, void (*fn)(_flib_entry* entry, void* ctx), void* ctx);

// Announcements of the program's own writers. Each start must be followed by
// its finish for the same path before that path is started again.
void flib_start_adding_file(_flib* me, const char* path);
void flib_finish_adding_file(_flib* me, const char* path);
void flib_start_changing_file(_flib* me, const char* path);
void flib_finish_changing_file(_flib* me, const char* path);
void flib_start_removing_file(_flib* me, const char* path);
void flib_finish_removing_file(_flib* me, const char* path);
// The caller writes the file and fills the returned entry itself; the finish
// appends it when the file exists, else frees it.
_flib_entry* flib_start_adding_custom_processed_file(_flib* me, const char* path);
void flib_finish_adding_custom_processed_file(_flib* me, _flib_entry* entry);
// Accepted without effect: the next scan picks the rename up.
void flib_start_renaming_file(_flib* me, const char* old_path, const char* new_path);
void flib_finish_renaming_file(_flib* me, const char* old_path, const char* new_path);
void flib_notify_added_file(_flib* me, const char* path);
void flib_notify_removed_file(_flib* me, const char* path);

// The process-wide serial queue "file library".
dispatch_queue* _flib_get_queue();
_flib_entry* _flib_create_entry(_flib* me, const char* path);
void _flib_free_entry(_flib* me, _flib_entry* entry);
