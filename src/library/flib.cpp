/*
 * Keeps a list of entries in step with the files in a set of folders. A scan compares the folders
 * with the known paths, starts processing new files and removes those no longer found. Processing
 * moves between two queues: the file queue checks a file until it settles and builds its entry,
 * then the delivery queue lists the entry or remembers the path as ignored. The lists and record
 * states belong to the delivery queue; a request that meets a running check waits in the record's
 * pending field until delivery. The start and finish calls lock a path between them and must be
 * paired.
 */
#include "library/flib.hpp"

#include "foundation/tdu_file.hpp"
#include "foundation/tdu_log.hpp"
#include "foundation/tdu_runtime.hpp"
#include "foundation/tdu_str.hpp"
#include "foundation/tdu_thread.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <cstring>

namespace {

// Stable checks that a file found through a change notification must pass.
constexpr int32_t STABILITY_COUNT_NOTIFIED = 10;
// With ten checks required, a file whose size never changes is loaded after about 900 ms, as the
// first check runs without delay.
constexpr int64_t CHECK_INTERVAL_NS = 100 * NSEC_PER_MSEC;
// Paths formed by a scan are cut to this many bytes.
constexpr size_t MAX_PATH_BYTES = 1023;

char* _dup(const char* text) {
    char* copy = strdup(text);
    if (!copy) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "out of memory");
    return copy;
}

// A lock asked for during a check exists only as a pending request until delivery, but must
// already count as a lock.
bool _is_proc_entry_locked(const _flib_proc_entry* rec) {
    return rec->state == FLIB_PROC_LOCKED ||
           (rec->state == FLIB_PROC_PROCESSING &&
            rec->pending.load(std::memory_order_relaxed) == FLIB_PENDING_LOCK);
}

_flib_proc_entry* _find_proc_entry(_flib* me, const char* path) {
    for (_flib_proc_entry* rec : me->_proc_entry_list)
        if (strcmp(rec->path, path) == 0) return rec;
    return nullptr;
}

// Finds or creates the record, so a path has at most one; the list owns it until
// _discard_proc_entry.
_flib_proc_entry* _get_proc_entry(_flib* me, const char* path) {
    if (_flib_proc_entry* rec = _find_proc_entry(me, path)) return rec;
    auto* rec = new (std::nothrow) _flib_proc_entry();
    if (!rec) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "out of memory");
    rec->path = _dup(path);
    me->_proc_entry_list.push_back(rec);
    return rec;
}

void _free_proc_entry(_flib_proc_entry* rec) {
    free(rec->path);
    delete rec;
}

void _discard_proc_entry(_flib* me, _flib_proc_entry* rec) {
    // A running check still uses the record, so it is only marked here; _flib_deliver frees it
    // once the check is over.
    if (rec->state == FLIB_PROC_PROCESSING) {
        rec->pending.store(FLIB_PENDING_DISCARD, std::memory_order_relaxed);
        return;
    }
    auto it = std::find(me->_proc_entry_list.begin(), me->_proc_entry_list.end(), rec);
    TDU_ASSERT(it != me->_proc_entry_list.end());
    me->_proc_entry_list.erase(it);
    _free_proc_entry(rec);
}

void _lock_proc_entry(_flib_proc_entry* rec) {
    // The state must stay at processing while a check runs, or the record could be freed under it.
    // Delivery turns the request into the real lock.
    if (rec->state == FLIB_PROC_PROCESSING)
        rec->pending.store(FLIB_PENDING_LOCK, std::memory_order_relaxed);
    else
        rec->state = FLIB_PROC_LOCKED;
}

void _flib_drop_entry(_flib* me, const char* path) {
    for (size_t i = 0; i < me->_entry_list.size(); i++) {
        _flib_entry* entry = me->_entry_list[i];
        if (strcmp(entry->path, path) != 0) continue;
        // Taken off the list before the callback, which gets the former index; the entry is freed
        // right after it, so the callback must not keep the pointer.
        me->_entry_list.erase(me->_entry_list.begin() + long(i));
        if (me->entry_removed) me->entry_removed(me, int32_t(i), entry);
        me->free_entry(me, entry);
        return;
    }
    auto it = std::find(me->_ignored_list.begin(), me->_ignored_list.end(), path);
    if (it != me->_ignored_list.end()) me->_ignored_list.erase(it);
}

// A folder counts as size 0; any other path that cannot be sized gives -1.
int64_t _flib_size(const char* path) {
    int64_t size = tdu_get_file_size(path);
    if (size >= 0) return size;
    return tdu_is_dir(path) ? 0 : -1;
}

bool _flib_is_idle(const _flib* me) {
    // Files seen growing are left out, so one long download or copy does not hold up the waiters.
    return me->_processing_count == me->_growing_count;
}

void _flib_run_idle_waiters(_flib* me) {
    if (!_flib_is_idle(me)) return;
    std::vector<_flib_callback_entry> waiters;
    // The list is emptied before the calls, so a callback that registers a new waiter does not
    // change the vector being walked.
    waiters.swap(me->_when_idle_list);
    for (const _flib_callback_entry& w : waiters)
        w.fn(w.ctx);
}

void _flib_process(_flib* me, _flib_proc_entry* rec);

// Ends a check on the delivery queue. The entry was built for the file as it was when checked, so
// it is listed only if no request came in meanwhile; otherwise it is freed and the request carried
// out.
void _flib_deliver(_flib* me, _flib_proc_entry* rec, _flib_entry* entry) {
    // Set first: while the state is processing, _discard_proc_entry and _flib_process would merely
    // leave another pending request.
    rec->state = FLIB_PROC_IDLE;
    if (rec->counted_growing) {
        rec->counted_growing = false;
        me->_growing_count--;
    }
    switch (rec->pending.load(std::memory_order_relaxed)) {
    case FLIB_PENDING_NONE:
        if (entry) {
            me->_entry_list.push_back(entry);
            if (me->entry_added) me->entry_added(me, int32_t(me->_entry_list.size() - 1), entry);
        } else {
            // No entry means the file could not be used. Remembering the path keeps later scans
            // from trying it again.
            me->_ignored_list.emplace_back(rec->path);
        }
        _discard_proc_entry(me, rec);
        break;
    case FLIB_PENDING_PROCESS:
        if (entry) me->free_entry(me, entry);
        // Starts a new check while the old one is still counted, so the processing count does not
        // touch 0 in between.
        _flib_process(me, rec);
        break;
    case FLIB_PENDING_LOCK:
        if (entry) me->free_entry(me, entry);
        rec->state = FLIB_PROC_LOCKED;
        break;
    default:
        if (entry) me->free_entry(me, entry);
        _discard_proc_entry(me, rec);
        break;
    }
    me->_processing_count--;
    _flib_run_idle_waiters(me);
    // Must stay last: dropping the reference taken in _flib_process can destroy me.
    if (me->_processing_count == 0) c3_release(me);
}

// A check saw the file grow: from now on it does not hold up the waiters.
void _flib_on_growing(_flib* me, _flib_proc_entry* rec) {
    if (rec->state != FLIB_PROC_PROCESSING || rec->counted_growing) return;
    // Counted once per run; _flib_deliver takes it back by this flag, which keeps the growing
    // count from exceeding the processing count.
    rec->counted_growing = true;
    me->_growing_count++;
    _flib_run_idle_waiters(me);
}

// One check, run on the file queue. It either schedules the next check or sends a result to the
// delivery queue, so a run ends in a single delivery. last_size and countdown are worked on here
// while the record is in processing.
void _flib_check(_flib* me, _flib_proc_entry* rec, dispatch_queue* deliver_queue) {
    int64_t size = _flib_size(rec->path);
    bool busy = me->is_busy && me->is_busy(me, rec->path);
    bool load = false;
    // A vanished file or a pending request ends the checks early; the delivery then carries no
    // entry.
    if (size >= 0 && rec->pending.load(std::memory_order_relaxed) == FLIB_PENDING_NONE) {
        if (!busy && size == rec->last_size) {
            // With a count of 10 the tenth matching check loads the file; with a count of 0 the
            // first one does.
            if (rec->countdown == 0 || --rec->countdown == 0) load = true;
        } else {
            TDU_LOG_LIMITED("flib", TDU_LOG_INFO, "flib: busy/growing size=%lld busy=%d fn=%s",
                            static_cast<long long>(size), busy ? 1 : 0,
                            tdu_log_escape(tdu_path_basename(rec->path)).c_str());
            rec->last_size = size;
            // A change starts the count over: if 500 bytes were recorded and 800 are found, 800
            // must then be seen ten more times, about one second. A stability count of 0 means no
            // waiting, so the file is loaded even when busy.
            rec->countdown = rec->stability_count;
            load = rec->countdown == 0;
            // The exchange lets a run post this notice once, however often the file grows. It is
            // posted ahead of the run's delivery to the same queue.
            if (!load && !rec->growth_seen.exchange(true))
                dispatch_async(deliver_queue, [me, rec] { _flib_on_growing(me, rec); });
        }
        if (!load) {
            // The lambda holds the queue itself; me is kept alive by the reference taken in
            // _flib_process.
            c3_ref<dispatch_queue> q = c3_ref<dispatch_queue>::retain(deliver_queue);
            dispatch_after(_flib_get_queue(), CHECK_INTERVAL_NS,
                           [me, rec, q] { _flib_check(me, rec, q.get()); });
            return;
        }
    }
    _flib_entry* entry = nullptr;
    if (load) {
        // create_entry and load_entry run on the file queue, not the delivery queue, so they must
        // not touch the lists. If loading fails, the path is delivered without an entry and ends
        // up ignored.
        entry = me->create_entry(me, rec->path);
        if (entry && me->load_entry && me->load_entry(me, entry) < 0) {
            me->free_entry(me, entry);
            entry = nullptr;
        }
    }
    dispatch_async(deliver_queue, [me, rec, entry] { _flib_deliver(me, rec, entry); });
}

void _flib_process(_flib* me, _flib_proc_entry* rec) {
    if (rec->state == FLIB_PROC_PROCESSING) {
        // Replaces whatever was pending, a lock included; this is how a finish call releases a
        // path whose old check is still running.
        rec->pending.store(FLIB_PENDING_PROCESS, std::memory_order_relaxed);
        return;
    }
    int64_t size = _flib_size(rec->path);
    // The file is gone or cannot be sized: the record is dropped, and with it any lock on the
    // path.
    if (size < 0) {
        _discard_proc_entry(me, rec);
        return;
    }
    rec->last_size = size;
    rec->countdown = rec->stability_count;
    rec->state = FLIB_PROC_PROCESSING;
    rec->pending.store(FLIB_PENDING_NONE, std::memory_order_relaxed);
    rec->growth_seen.store(false);
    // The object holds itself while checks are under way, as their lambdas carry a plain pointer.
    if (me->_processing_count == 0) c3_retain(me);
    me->_processing_count++;
    // Copied so that the run delivers to the queue it began with, even if flib_set_main_queue is
    // called meanwhile.
    c3_ref<dispatch_queue> q = me->_queue;
    dispatch_async(_flib_get_queue(), [me, rec, q] { _flib_check(me, rec, q.get()); });
}

struct _flib_scan_ctx {
    _flib* me;
    const char* folder;
    bool automatic;
    // Known paths not met so far in this scan; what is left at the end has disappeared.
    std::vector<std::string>* known;
};

int32_t _flib_scan_file(const char* name, void* ctx_) {
    auto* ctx = static_cast<_flib_scan_ctx*>(ctx_);
    _flib* me = ctx->me;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return 0;
    if (me->name_filter && !me->name_filter(me, name)) return 0;
    std::string path = std::string(ctx->folder) + "/" + name;
    if (path.size() > MAX_PATH_BYTES) path.resize(MAX_PATH_BYTES);
    if (me->path_filter && !me->path_filter(me, path.c_str())) return 0;
    auto it = std::find(ctx->known->begin(), ctx->known->end(), path);
    if (it != ctx->known->end()) {
        // Already listed, ignored or in processing: crossing it off saves it from removal, and it
        // is not checked again.
        ctx->known->erase(it);
        return 0;
    }
    _flib_proc_entry* rec = _get_proc_entry(me, path.c_str());
    // A locked path belongs to whoever called the start function; the matching finish call will
    // deal with it.
    if (_is_proc_entry_locked(rec)) return 0;
    // A change notice often comes while the file is still being written, so it has to prove
    // stable. A manual rescan leaves the count as it is.
    if (ctx->automatic) rec->stability_count = STABILITY_COUNT_NOTIFIED;
    _flib_process(me, rec);
    return 0;
}

void _flib_scan(_flib* me, bool automatic) {
    std::vector<std::string> known;
    for (const _flib_entry* entry : me->_entry_list)
        known.emplace_back(entry->path);
    for (const std::string& path : me->_ignored_list)
        known.push_back(path);
    // Locked paths are left out; otherwise one that is not on disk yet would be removed below,
    // where the start call asserts that it is unlocked.
    for (const _flib_proc_entry* rec : me->_proc_entry_list)
        if (!_is_proc_entry_locked(rec)) known.emplace_back(rec->path);
    for (size_t i = 0; i < me->_folder_list.size(); i++) {
        // The folder path is copied: a slot may change the folder list.
        std::string folder = me->_folder_list[i].path;
        _flib_scan_ctx ctx = {me, folder.c_str(), automatic, &known};
        tdu_enum_files(folder.c_str(), _flib_scan_file, &ctx);
    }
    // The folders did not report these paths. They are copies, because the removal changes the
    // lists they came from.
    for (const std::string& path : known) {
        flib_start_removing_file(me, path.c_str());
        flib_finish_removing_file(me, path.c_str());
    }
}

void _flib_clear_folders(_flib* me) {
    for (flib_folder& folder : me->_folder_list) {
        // Watching must be switched off before the folders go, since a watch's handler uses me
        // through a plain pointer.
        TDU_ASSERT(!folder.ch_notif_source);
        free(folder.path);
    }
    me->_folder_list.clear();
}

void _flib_add_folders(_flib* me, const char* const* paths, int32_t count) {
    for (int32_t i = 0; i < count; i++) {
        flib_folder folder;
        folder.path = _dup(paths[i]);
        me->_folder_list.push_back(std::move(folder));
    }
}

} // namespace

namespace {

tdu_once _queue_once;
dispatch_queue* _queue = nullptr;

// The queue's thread ends once its last item and watch have gone.
bool _queue_stop() {
    // Nothing to stop if the queue was never asked for. Resetting the once below lets a later
    // _flib_get_queue create a new queue.
    if (!_queue_once.done.load()) return true;
    c3_release(std::exchange(_queue, nullptr));
    tdu_once_reset(_queue_once);
    return true;
}

tdu_runtime_service _queue_service = {"file library queue", TDU_RUNTIME_RANK_LIBRARY + 10, nullptr,
                                      _queue_stop};
tdu_runtime_registration _queue_registration(&_queue_service);

} // namespace

dispatch_queue* _flib_get_queue() {
    // Created on first use and shared by all libraries, so a slow load in one can delay the checks
    // of another.
    tdu_once_run(_queue_once, [] {
        tdu_runtime_assert_may_start("file library queue");
        _queue = dispatch_queue_create("file library").detach();
    });
    return _queue;
}

// The default create_entry. Returning null for lack of memory makes the caller treat the file as
// unusable.
_flib_entry* _flib_create_entry(_flib*, const char* path) {
    auto* entry = new (std::nothrow) _flib_entry();
    if (!entry) return nullptr;
    entry->path = strdup(path);
    if (!entry->path) {
        delete entry;
        return nullptr;
    }
    return entry;
}

void _flib_free_entry(_flib*, _flib_entry* entry) {
    if (!entry) return;
    free(entry->path);
    delete entry;
}

const c3_class _flib_class = {"flib", &c3_obj_class};

_flib::_flib(const char* const* paths, int32_t count)
    : _queue(c3_ref<dispatch_queue>::retain(dispatch_get_main_queue())), create_entry(_flib_create_entry),
      free_entry(_flib_free_entry) {
    clazz = &_flib_class;
    _flib_add_folders(this, paths, count);
}

// No check can be running here, since checks hold a reference. entry_removed is not called for the
// remaining entries, and auto-detection must already be off or the folder assertion fails.
_flib::~_flib() {
    for (_flib_entry* entry : _entry_list)
        free_entry(this, entry);
    _entry_list.clear();
    _ignored_list.clear();
    for (_flib_proc_entry* rec : _proc_entry_list)
        _free_proc_entry(rec);
    _proc_entry_list.clear();
    _flib_clear_folders(this);
}

c3_ref<_flib> flib_create(const char* const* paths, int32_t count) {
    auto* me = new (std::nothrow) _flib(paths, count);
    return c3_ref<_flib>::adopt(me);
}

void flib_set_main_queue(_flib* me, dispatch_queue* queue) {
    // The functions below assert that they run on this queue, so callers must move to the new one
    // together with this call.
    TDU_ASSERT(queue);
    me->_queue = c3_ref<dispatch_queue>::retain(queue);
}

// Replaces the folders and forgets the old files, but neither scans nor resumes watching; the
// caller does both. Needs a non-empty folder list, as switching detection off asserts one.
void flib_set_path_list(_flib* me, const char* const* paths, int32_t count) {
    dispatch_assert_queue(me->_queue.get());
    flib_set_auto_detection_enabled(me, false);
    while (!me->_entry_list.empty()) {
        // Removed from the front, so index 0 is right for every callback and observers can mirror
        // the list step by step.
        _flib_entry* entry = me->_entry_list.front();
        me->_entry_list.erase(me->_entry_list.begin());
        if (me->entry_removed) me->entry_removed(me, 0, entry);
        me->free_entry(me, entry);
    }
    me->_ignored_list.clear();
    // Backwards because discarding may erase the current element. Locked records stay, since their
    // finish calls are still to come.
    for (size_t i = me->_proc_entry_list.size(); i-- > 0;) {
        _flib_proc_entry* rec = me->_proc_entry_list[i];
        if (!_is_proc_entry_locked(rec)) _discard_proc_entry(me, rec);
    }
    _flib_clear_folders(me);
    _flib_add_folders(me, paths, count);
}

bool flib_is_auto_detection_enabled(_flib* me) {
    dispatch_assert_queue(me->_queue.get());
    // The first folder stands for all: watches are set up in list order, and set-up stops at the
    // first failure.
    return !me->_folder_list.empty() && me->_folder_list[0].ch_notif_source;
}

void flib_set_auto_detection_enabled(_flib* me, bool enabled) {
    dispatch_assert_queue(me->_queue.get());
    TDU_ASSERT(!me->_folder_list.empty());
    bool on = flib_is_auto_detection_enabled(me);
    if (enabled && !on) {
        for (flib_folder& folder : me->_folder_list) {
            c3_ref<dispatch_source> source = dispatch_source_create_path_watch(folder.path, me->_queue.get());
            // Folders before the failing one stay watched. If the first fails, detection counts as
            // off and can be tried again.
            if (!source) break;
            // A change in one folder rescans them all. The pointer to me is not counted, so the
            // watch must be cancelled before me is destroyed.
            dispatch_source_set_event_handler(source.get(), [me] { _flib_scan(me, true); });
            dispatch_resume(source.get());
            folder.ch_notif_source = std::move(source);
        }
    } else if (!enabled && on) {
        for (flib_folder& folder : me->_folder_list) {
            if (!folder.ch_notif_source) continue;
            dispatch_source_cancel(folder.ch_notif_source.get());
            folder.ch_notif_source.reset();
        }
    }
}

void flib_rescan(_flib* me) {
    dispatch_assert_queue(me->_queue.get());
    _flib_scan(me, false);
}

bool flib_is_processing(_flib* me) {
    dispatch_assert_queue(me->_queue.get());
    // Includes growing files, so this can be true while flib_invoke_when_idle already calls back
    // at once.
    return me->_processing_count > 0;
}

void flib_invoke_when_idle(_flib* me, void (*fn)(void* ctx), void* ctx) {
    dispatch_assert_queue(me->_queue.get());
    // When idle, fn runs inside this call; otherwise it runs once, later, on the delivery queue.
    if (_flib_is_idle(me)) {
        fn(ctx);
        return;
    }
    me->_when_idle_list.push_back({fn, ctx});
}

void flib_enum_entries(_flib* me, void (*fn)(_flib_entry* entry, void* ctx), void* ctx) {
    dispatch_assert_queue(me->_queue.get());
    // A copy: fn may not change the list, but a copy keeps a mistake harmless.
    std::vector<_flib_entry*> entries = me->_entry_list;
    for (_flib_entry* entry : entries)
        fn(entry, ctx);
}

// Locks the path so that scans leave it alone while the caller writes the file; a former entry is
// dropped. flib_finish_adding_file must follow.
void flib_start_adding_file(_flib* me, const char* path) {
    dispatch_assert_queue(me->_queue.get());
    _flib_proc_entry* rec = _get_proc_entry(me, path);
    TDU_ASSERT(!_is_proc_entry_locked(rec));
    _flib_drop_entry(me, path);
    _lock_proc_entry(rec);
}

void flib_finish_adding_file(_flib* me, const char* path) {
    dispatch_assert_queue(me->_queue.get());
    _flib_proc_entry* rec = _find_proc_entry(me, path);
    TDU_ASSERT(rec && _is_proc_entry_locked(rec));
    // Leaves the locked state by starting a check, or by replacing the pending lock if an older
    // check still runs.
    _flib_process(me, rec);
}

void flib_start_changing_file(_flib* me, const char* path) {
    dispatch_assert_queue(me->_queue.get());
    _flib_proc_entry* rec = _get_proc_entry(me, path);
    TDU_ASSERT(!_is_proc_entry_locked(rec));
    // Locked before the entry is dropped, so a rescan made from entry_removed already skips the
    // path.
    _lock_proc_entry(rec);
    _flib_drop_entry(me, path);
}

void flib_finish_changing_file(_flib* me, const char* path) {
    flib_finish_adding_file(me, path);
}

void flib_start_removing_file(_flib* me, const char* path) {
    flib_start_changing_file(me, path);
}

void flib_finish_removing_file(_flib* me, const char* path) {
    dispatch_assert_queue(me->_queue.get());
    _flib_proc_entry* rec = _find_proc_entry(me, path);
    TDU_ASSERT(rec && _is_proc_entry_locked(rec));
    // Forgets the path without looking at the disk; if the file still exists, the next scan takes
    // it for new.
    _discard_proc_entry(me, rec);
}

// For callers that load the file themselves: they get a fresh entry, and load_entry is not run.
// The entry is theirs until they hand it to the finish call; the result is null if create_entry
// gives none.
_flib_entry* flib_start_adding_custom_processed_file(_flib* me, const char* path) {
    dispatch_assert_queue(me->_queue.get());
    _flib_proc_entry* rec = _get_proc_entry(me, path);
    TDU_ASSERT(!_is_proc_entry_locked(rec));
    _flib_drop_entry(me, path);
    _lock_proc_entry(rec);
    return me->create_entry(me, path);
}

void flib_finish_adding_custom_processed_file(_flib* me, _flib_entry* entry) {
    dispatch_assert_queue(me->_queue.get());
    _flib_proc_entry* rec = _find_proc_entry(me, entry->path);
    TDU_ASSERT(rec && _is_proc_entry_locked(rec));
    // Takes the entry over either way: listed if the file exists, freed if it was never written,
    // so the caller must not use it after the latter.
    if (tdu_file_exists(entry->path)) {
        me->_entry_list.push_back(entry);
        if (me->entry_added) me->entry_added(me, int32_t(me->_entry_list.size() - 1), entry);
    } else {
        me->free_entry(me, entry);
    }
    // Ends the lock. If an older check is still running, this marks it for discard and its result
    // is thrown away at delivery.
    _discard_proc_entry(me, rec);
}

void flib_start_renaming_file(_flib*, const char*, const char*) {}
void flib_finish_renaming_file(_flib*, const char*, const char*) {}

// Locks and releases in one go, so a file already listed is dropped now and comes back when its
// new check is delivered.
void flib_notify_added_file(_flib* me, const char* path) {
    flib_start_adding_file(me, path);
    flib_finish_adding_file(me, path);
}

void flib_notify_removed_file(_flib* me, const char* path) {
    flib_start_removing_file(me, path);
    flib_finish_removing_file(me, path);
}
