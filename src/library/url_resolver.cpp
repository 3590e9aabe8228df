/*
 * Turns mid: and res: URLs into ones that can be opened, either at once from the table as it
 * stands (resolve) or later through a holder. A media-library holder starts as a base holder
 * posted to the library's queue, where step 1 sees to it that the library scans and step 2 looks
 * the MID up once it is idle; a recursive holder around it follows link after link from the root.
 * The table is filled by the library's delegate calls, so a resolver knows no entry before it is
 * attached. Pending holders hold references to themselves, dropped as the resolution ends.
 */
#include "library/url_resolver.hpp"

#include "foundation/tdu_apl.hpp"
#include "foundation/tdu_file.hpp"
#include "foundation/tdu_runtime.hpp"
#include "foundation/tdu_thread.hpp"
#include "foundation/tdu_url.hpp"

#include <cstdlib>
#include <cstring>
#include <utility>
#include <string>

// The second member points to the base's record. _url_resolver_members has no record of its own,
// so the list and the alternative set name url_resolver_class directly.
const c3_class url_resolver_class = {"url_resolver", &c3_obj_class};
const c3_class url_resolver_list_class = {"url_resolver_list", &url_resolver_class};
const c3_class url_resolver_alt_class = {"url_resolver_alt", &url_resolver_class};
const c3_class url_resolver_mlib_class = {"url_resolver_mlib", &url_resolver_class};
const c3_class url_resolver_res_class = {"url_resolver_res", &url_resolver_class};
const c3_class url_holder_class = {"url_holder", &c3_obj_class};
const c3_class url_holder_base_class = {"url_holder_base", &url_holder_class};
const c3_class url_holder_recursive_class = {"url_holder_recursive", &url_holder_base_class};
const c3_class url_holder_alt_class = {"url_holder_alt", &url_holder_base_class};

namespace {

// Links already followed by the holder that is creating a nested holder on
// this thread (read by the nested holder's creation) and by the synchronous
// resolution running on this thread.
thread_local int32_t t_holder_depth = 0;
// Synchronous resolution recurses on one stack, so a per-thread count is enough. Holder chains hop
// between threads and store their count in _depth; t_holder_depth only carries it into a
// create_holder call.
thread_local int32_t t_resolve_depth = 0;

// Ends the program when memory runs out, so callers use the result without a check. The returned
// reference is the object's first one.
template <typename T> c3_ref<T> _alloc(const char* what) {
    T* obj = new (std::nothrow) T();
    if (!obj) TDU_FATAL(TDU_ERR_SYSTEM, "cannot alloc %s object", what);
    return c3_ref<T>::adopt(obj);
}

const char* _text(c3_string* s) {
    return s && s->buf ? s->buf : nullptr;
}

// Two missing texts do not count as the same.
bool _same_text(c3_string* a, c3_string* b) {
    const char* x = _text(a);
    const char* y = _text(b);
    return x && y && strcmp(x, y) == 0;
}

dispatch_queue* _continuation_queue() {
    return dispatch_get_global_queue();
}

// ---- recursive holder ---------------------------------------------------------------

void _on_sub_holder_resolved(void* ctx) {
    // Runs once for each sub-holder, the last in the list being the one that just ended.
    auto* me = static_cast<url_holder_recursive*>(ctx);
    url_holder* sub = me->_sub_holder_list.back().get();
    c3_ref<c3_string> result = sub->get_resolved_url();
    // Only a base holder that found a link row has _resolve_again set. A nested recursive holder
    // leaves it false, having followed its own links, so its result is final here. A link to its
    // own URL also ends the chain, with that URL as the result.
    if (result && sub->_resolve_again && !_same_text(result.get(), sub->url.get())) {
        // With the limit of 5, a holder at depth 3 may follow two more links: 0+3 and 1+3 pass,
        // 2+3 ends with none.
        if (me->_iterations + me->_depth >= URL_RESOLVER_MAX_LINKS) {
            // Moved to a local so that the holder outlives the call below, even when this was its
            // last reference.
            c3_ref<url_holder> keep = std::move(me->_self_keep);
            _url_holder_base_end_resolution(me, nullptr);
            return;
        }
        me->_iterations++;
        // The nested holder reads this while it is being created, so the links followed so far
        // count against its limit too. It goes back to 0 afterwards, or an unrelated holder made
        // later on this thread would start with a used-up allowance.
        t_holder_depth = me->_depth + me->_iterations;
        c3_ref<url_holder> next = me->_root_resolver->create_holder(result.get());
        t_holder_depth = 0;
        // Must come before the wait: the callback may run on another thread at once and takes the
        // last list element.
        me->_sub_holder_list.push_back(next);
        next->invoke_when_resolved(_continuation_queue(), me, _on_sub_holder_resolved);
        return;
    }
    c3_ref<url_holder> keep = std::move(me->_self_keep);
    _url_holder_base_end_resolution(me, result.get());
}

// ---- alternative holder ---------------------------------------------------------------

void _alt_on_holder_resolved(void* ctx);

// Starts the candidate at _index. Each call appends one holder, so _holders[_index] is the one
// being waited for. Trying an alternative is not following a link, so the depth is handed on
// unchanged.
void _alt_next(url_holder_alt* me) {
    TDU_ASSERT(me->_index < int32_t(me->_resolvers.size()));
    t_holder_depth = me->_depth;
    c3_ref<url_holder> h = me->_resolvers[size_t(me->_index)]->create_holder(me->url.get());
    t_holder_depth = 0;
    me->_holders.push_back(h);
    h->invoke_when_resolved(_continuation_queue(), me, _alt_on_holder_resolved);
}

void _alt_on_holder_resolved(void* ctx) {
    auto* me = static_cast<url_holder_alt*>(ctx);
    c3_ref<c3_string> result = me->_holders[size_t(me->_index)]->get_resolved_url();
    // None moves on to the next candidate; after the last one, the whole set ends with none.
    if (!result) {
        me->_index++;
        if (me->_index < int32_t(me->_resolvers.size())) {
            _alt_next(me);
            return;
        }
    }
    c3_ref<url_holder> keep = std::move(me->_self_keep);
    _url_holder_base_end_resolution(me, result.get());
}

// The two cases that end at once need no reference to themselves, since the caller still holds
// one. Otherwise _self_keep has to be set before the first candidate can call back.
void _url_holder_alt_start(url_holder_alt* me) {
    if (!me->url) {
        _url_holder_base_end_resolution(me, nullptr);
    } else if (me->_resolvers.empty()) {
        _url_holder_base_end_resolution(me, me->url.get());
    } else {
        me->_self_keep = c3_ref<url_holder>::retain(me);
        _alt_next(me);
    }
}

// ---- media-library resolver -------------------------------------------------------------

// The URL a link row gives: a file outside the library's folder, or a file
// URL of another host, gives none.
c3_ref<c3_string> _allowed_link_target(url_resolver_mlib* me, const c3_ref<c3_string>& url) {
    const char* text = _text(url.get());
    char* path = mlib_path_from_file_url(text);
    // No local path: a file URL is refused, while another scheme, such as https: or mid:, passes
    // unchanged.
    if (!path) return tdu_url_has_scheme(text, "file") ? nullptr : url;
    std::string folder;
    {
        // The folder is copied so that the path check runs without the lock.
        std::lock_guard<std::recursive_mutex> lock(me->_cs);
        folder = me->_folder;
    }
    bool inside = mlib_is_in_folder(path, folder.empty() ? mlib_media_dir() : folder.c_str());
    free(path);
    return inside ? url : nullptr;
}

// The row's URL for a MID and whether it is a link row; none when no row has it.
c3_ref<c3_string> _lookup(url_resolver_mlib* me, const char* mid, bool* is_link) {
    // File rows come first, so a file wins over a link with the same MID. With _file_row_count 3,
    // rows 0 to 2 are files and row 3 onwards are links. The URL is returned as a counted
    // reference, so it stays valid when the row is removed later.
    std::lock_guard<std::recursive_mutex> lock(me->_cs);
    for (size_t i = 0; i < me->_table.size(); i++) {
        if (strcmp(me->_table[i].mid, mid) != 0) continue;
        *is_link = int32_t(i) >= me->_file_row_count;
        return me->_table[i].url;
    }
    *is_link = false;
    return nullptr;
}

// Called by the library for an entry it has. Entries without a MID or of an ignored type get no
// row. The row is built before the lock is taken, so lookups wait only for the insertion.
void _add_media(void* ctx, _mlib_media* entry) {
    auto* me = static_cast<url_resolver_mlib*>(ctx);
    if (!entry->mid) return;
    TDU_ASSERT(entry->type >= 0 && entry->type < 32);
    if (me->_type_ignored & (1u << entry->type)) return;
    _url_resolver_row row = {entry, strdup(entry->mid), nullptr};
    if (entry->type == MLIB_TYPE_LINK) {
        TDU_ASSERT(entry->target_url);
        row.url = c3_string_create(entry->target_url);
    } else {
        TDU_ASSERT(entry->path);
        char* url = mlib_file_url_from_path(entry->path);
        row.url = c3_string_create(url);
        free(url);
    }
    if (!row.mid || !row.url) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "out of memory");
    std::lock_guard<std::recursive_mutex> lock(me->_cs);
    if (entry->type == MLIB_TYPE_LINK) {
        me->_table.push_back(std::move(row));
    } else {
        // Inserted at the border to keep files ahead of links: file, file, link becomes file,
        // file, new file, link, and the count goes from 2 to 3. Among files with the same MID the
        // one added first is found.
        me->_table.insert(me->_table.begin() + me->_file_row_count, std::move(row));
        me->_file_row_count++;
    }
}

// Finds the row by entry pointer, not by MID, because several entries may share a MID. Only the
// half for the entry's kind is searched; an entry that was ignored when added has no row and
// nothing happens.
void _remove_media(void* ctx, _mlib_media* entry) {
    auto* me = static_cast<url_resolver_mlib*>(ctx);
    if (!entry->mid) return;
    std::lock_guard<std::recursive_mutex> lock(me->_cs);
    bool link = entry->type == MLIB_TYPE_LINK;
    size_t from = link ? size_t(me->_file_row_count) : 0;
    size_t to = link ? me->_table.size() : size_t(me->_file_row_count);
    for (size_t i = from; i < to; i++) {
        if (me->_table[i].entry != entry) continue;
        // A row has no destructor that frees its MID, so this must be done before the erase.
        free(me->_table[i].mid);
        me->_table.erase(me->_table.begin() + long(i));
        if (!link) me->_file_row_count--;
        return;
    }
}

void _prepare_step2(void* ctx) {
    auto* holder = static_cast<url_holder_base*>(ctx);
    // Taken over first, so that it is released on return, after the resolution has ended.
    c3_ref<url_holder> keep = c3_ref<url_holder>::adopt(holder); // the reference posted with step 1
    auto* me = static_cast<url_resolver_mlib*>(holder->_resolver.get());
    char* mid = mlib_mid_from_url(_text(holder->url.get()));
    TDU_ASSERT(mid);
    bool is_link = false;
    c3_ref<c3_string> url = _lookup(me, mid, &is_link);
    free(mid);
    if (url && is_link) url = _allowed_link_target(me, url);
    // Set before the resolution ends, because the recursive holder's callback reads it as soon as
    // it is posted. A refused target leaves it false and the result none.
    holder->_resolve_again = url && is_link;
    _url_holder_base_end_resolution(holder, url.get());
}

// Runs on the library's queue, or on the main queue when no library is attached; in that case the
// table is searched as it is.
void _prepare_step1(url_holder_base* holder) {
    auto* me = static_cast<url_resolver_mlib*>(holder->_resolver.get());
    _mlib* lib = me->_mlib.get();
    if (!lib) {
        _prepare_step2(holder);
        return;
    }
    // The first holder to come here switches detection on and starts a scan; later ones find it on
    // and only wait.
    if (!mlib_is_auto_detection_enabled(lib)) {
        mlib_set_auto_detection_enabled(lib, true);
        mlib_rescan(lib);
    }
    mlib_invoke_when_idle(lib, _prepare_step2, holder);
}

tdu_once _default_once;
url_resolver* _default_root = nullptr;
url_resolver_mlib* _default_mlib = nullptr; // in _default_root's list

// Names are compared whole and with case. Any other res: name is still claimed by can_resolve but
// resolves to none.
const struct {
    const char* url;
    const char* resource;
} _res_names[] = {
    {"res:app-icon", "kalvex-shadow-1024x1024.png"},
    {"res:test-image", "test-frame-fubk-vx.png"},
    {"res:test-slide", "test-slide.png"},
    {"res:BeginShortly", "BeginShortly.jpg"},
    {"res:BroadcastEnded", "BroadcastEnded.jpg"},
    {"res:StayTuned", "StayTuned.jpg"},
};

// A plain holder of a "res:" URL: its result is asked of the resolver.
struct _url_holder_res : url_holder {
    c3_ref<c3_string> get_resolved_url() override { return _resolver->resolve(url.get()); }
};

} // namespace

// ---- base resolver and holders --------------------------------------------------------------

c3_ref<url_holder> url_resolver::create_holder(c3_string* u) {
    // Resolvers that do not override this get a holder that is resolved to the URL itself.
    return _url_holder_create(u);
}

// NULL gives NULL, and a resolver without a container is its own root.
url_resolver* url_resolver_get_root(url_resolver* r) {
    while (r && r->_parent)
        r = r->_parent;
    return r;
}

void url_holder::invoke_when_resolved(dispatch_queue* queue, void* ctx, void (*fn)(void* ctx)) {
    dispatch_async_f(queue, ctx, fn);
}

url_holder_base::~url_holder_base() {
    // A holder must not die while its resolution is pending, which is what _self, _self_keep and
    // the reference posted with step 1 prevent.
    TDU_ASSERT(_resolved);
}

bool url_holder_base::is_resolved() {
    std::lock_guard<std::recursive_mutex> lock(_cs);
    return _resolved;
}

c3_ref<c3_string> url_holder_base::get_resolved_url() {
    std::lock_guard<std::recursive_mutex> lock(_cs);
    // None means either not resolved yet or ended without a result; is_resolved tells them apart.
    return _resolved ? _resolved_url : nullptr;
}

void url_holder_base::invoke_when_resolved(dispatch_queue* queue, void* ctx, void (*fn)(void* ctx)) {
    {
        std::lock_guard<std::recursive_mutex> lock(_cs);
        // Test and insertion share one lock with the end of the resolution, so a waiter is either
        // in the list that the end takes over or sees _resolved and is posted below; none is lost
        // or called twice. The first waiter makes the holder keep itself.
        if (!_resolved) {
            if (_waiter_list.empty()) _self = c3_ref<url_holder>::retain(this);
            _waiter_list.push_back({c3_ref<dispatch_queue>::retain(queue), ctx, fn});
            return;
        }
    }
    dispatch_async_f(queue, ctx, fn);
}

// Ends the resolution, exactly once per holder; a NULL url means no result. The caller must hold a
// reference, since _self is empty when nobody waits.
void _url_holder_base_end_resolution(url_holder_base* me, c3_string* url) {
    std::vector<_url_holder_waiter> waiters;
    c3_ref<url_holder> self;
    {
        std::lock_guard<std::recursive_mutex> lock(me->_cs);
        TDU_ASSERT(!me->_resolved);
        me->_resolved = true;
        me->_resolved_url = c3_ref<c3_string>::retain(url);
        waiters.swap(me->_waiter_list);
        // Moved to a local declared outside the locked block: the last reference may go with it,
        // and the mutex must be unlocked before the holder is destroyed.
        self = std::move(me->_self);
    }
    for (const _url_holder_waiter& w : waiters)
        dispatch_async_f(w.queue.get(), w.ctx, w.fn);
}

c3_ref<url_holder> _url_holder_create(c3_string* url) {
    c3_ref<url_holder> h = _alloc<url_holder>("url_holder");
    h->url = c3_ref<c3_string>::retain(url);
    return h;
}

c3_ref<url_holder_base> _url_holder_base_create(c3_string* url) {
    c3_ref<url_holder_base> h = _alloc<url_holder_base>("url_holder_base");
    h->url = c3_ref<c3_string>::retain(url);
    return h;
}

c3_ref<url_holder_recursive> _url_holder_recursive_create(url_resolver* root, url_holder* first) {
    c3_ref<url_holder_recursive> h = _alloc<url_holder_recursive>("url_holder_recursive");
    h->url = first->url;
    h->_root_resolver = c3_ref<url_resolver>::retain(root);
    h->_depth = t_holder_depth;
    h->_sub_holder_list.push_back(c3_ref<url_holder>::retain(first));
    // Both the list entry and this reference must be in place before the wait, as the callback may
    // run before this function returns.
    h->_self_keep = c3_ref<url_holder>::retain(h.get());
    first->invoke_when_resolved(_continuation_queue(), h.get(), _on_sub_holder_resolved);
    return h;
}

c3_ref<url_holder_alt> _url_holder_alt_create(c3_string* url) {
    c3_ref<url_holder_alt> h = _alloc<url_holder_alt>("url_holder_alt");
    h->url = c3_ref<c3_string>::retain(url);
    h->_depth = t_holder_depth;
    return h;
}

void url_holder_set_resolver(url_holder* holder, url_resolver* resolver) {
    holder->_resolver = c3_ref<url_resolver>::retain(resolver);
}

void url_resolver_invoke_on_queue(dispatch_queue* queue, void* ctx, c3_obj* obj,
                                  void (*fn)(void* ctx, c3_obj* obj)) {
    // The lambda's copy keeps obj alive until the call is over. ctx is passed as it is, so the
    // caller must keep it valid.
    c3_ref<c3_obj> keep = c3_ref<c3_obj>::retain(obj);
    dispatch_async(queue, [ctx, keep, fn] { fn(ctx, keep.get()); });
}

// ---- list and alternatives ----------------------------------------------------------------

c3_ref<url_resolver_list> url_resolver_list_create() {
    return _alloc<url_resolver_list>("url_resolver_list");
}

_url_resolver_members::~_url_resolver_members() {
    // A member can outlive its container, as an attached media-library resolver does, and its
    // plain parent pointer would then dangle.
    for (c3_ref<url_resolver>& r : _resolvers)
        r->_parent = nullptr;
}

bool _url_resolver_members::can_resolve(c3_string* u) {
    for (c3_ref<url_resolver>& r : _resolvers)
        if (r->can_resolve(u)) return true;
    return false;
}

namespace {
void _add_member(_url_resolver_members* container, url_resolver* r) {
    // A resolver belongs to one container at most, since links look for the root through a single
    // parent.
    TDU_ASSERT(!r->_parent);
    r->_parent = container;
    container->_resolvers.push_back(c3_ref<url_resolver>::retain(r));
}
} // namespace

void url_resolver_list_add(url_resolver_list* list, url_resolver* r) {
    _add_member(list, r);
}

c3_ref<c3_string> url_resolver_list::resolve(c3_string* u) {
    // The first member that can resolve the URL decides, even when it gives none; later ones are
    // not asked. A URL that no member claims comes back unchanged.
    for (c3_ref<url_resolver>& r : _resolvers)
        if (r->can_resolve(u)) return r->resolve(u);
    return c3_ref<c3_string>::retain(u);
}

bool url_resolver_list::must_be_prepared(c3_string* u) {
    for (c3_ref<url_resolver>& r : _resolvers)
        if (r->can_resolve(u)) return r->must_be_prepared(u);
    return false;
}

c3_ref<url_holder> url_resolver_list::create_holder(c3_string* u) {
    for (c3_ref<url_resolver>& r : _resolvers)
        if (r->can_resolve(u)) return r->create_holder(u);
    return _url_holder_create(u);
}

c3_ref<url_resolver_alt> url_resolver_alt_create() {
    return _alloc<url_resolver_alt>("url_resolver_alt");
}

void url_resolver_alt_add(url_resolver_alt* alt, url_resolver* r) {
    _add_member(alt, r);
}

// Unlike the list, goes on to the next capable member after none. The result is none only when
// some member was capable and each of them failed; an unclaimed URL comes back unchanged.
c3_ref<c3_string> url_resolver_alt::resolve(c3_string* u) {
    bool capable = false;
    for (c3_ref<url_resolver>& r : _resolvers) {
        if (!r->can_resolve(u)) continue;
        capable = true;
        if (c3_ref<c3_string> result = r->resolve(u)) return result;
    }
    return capable ? nullptr : c3_ref<c3_string>::retain(u);
}

bool url_resolver_alt::must_be_prepared(c3_string* u) {
    // One capable member that needs preparation is enough, because the search may get as far as
    // that member.
    for (c3_ref<url_resolver>& r : _resolvers)
        if (r->can_resolve(u) && r->must_be_prepared(u)) return true;
    return false;
}

c3_ref<url_holder> url_resolver_alt::create_holder(c3_string* u) {
    c3_ref<url_holder_alt> h = _url_holder_alt_create(u);
    // The candidates are fixed here, each with its own reference, so the holder does not depend on
    // this set staying alive.
    for (c3_ref<url_resolver>& r : _resolvers)
        if (r->can_resolve(u)) h->_resolvers.push_back(r);
    _url_holder_alt_start(h.get());
    return h;
}

// ---- media-library resolver ----------------------------------------------------------------

url_resolver_mlib::url_resolver_mlib() {
    clazz = &url_resolver_mlib_class;
    // The delegate holds a plain pointer to this object; attaching adds the _self reference that
    // keeps the pointer valid while the library uses it.
    _delegate.ctx = this;
    _delegate.add_media = _add_media;
    _delegate.remove_media = _remove_media;
}

url_resolver_mlib::~url_resolver_mlib() {
    for (_url_resolver_row& row : _table)
        free(row.mid);
}

c3_ref<url_resolver_mlib> url_resolver_mlib_create() {
    return _alloc<url_resolver_mlib>("url_resolver_mlib");
}

bool url_resolver_mlib::can_resolve(c3_string* u) {
    const char* t = _text(u);
    return t && strncmp(t, "mid:", 4) == 0;
}

bool url_resolver_mlib::must_be_prepared(c3_string* u) {
    // True even for an entry already in the table, as only a holder waits for the scan.
    return can_resolve(u);
}

// Answers from the rows present now, so an entry that the scan has not reached yet gives none.
c3_ref<c3_string> url_resolver_mlib::resolve(c3_string* u) {
    if (!can_resolve(u)) return c3_ref<c3_string>::retain(u);
    char* mid = mlib_mid_from_url(_text(u));
    if (!mid) return nullptr;
    bool is_link = false;
    c3_ref<c3_string> url = _lookup(this, mid, &is_link);
    free(mid);
    if (!url || !is_link) return url;
    url = _allowed_link_target(this, url);
    // A link to its own URL stops here instead of using up the allowed steps.
    if (!url || _same_text(url.get(), u)) return url;
    // A link: resolved again from the root, a bounded number of times.
    if (t_resolve_depth >= URL_RESOLVER_MAX_LINKS) return nullptr;
    // The root may come back to this method for the next link. The first link raises the count
    // from 0 to 1, the fifth from 4 to 5, and a sixth gives none. The count is taken back on
    // return, so the next resolution on this thread starts from 0.
    t_resolve_depth++;
    c3_ref<c3_string> result = url_resolver_get_root(this)->resolve(url.get());
    t_resolve_depth--;
    return result;
}

c3_ref<url_holder> url_resolver_mlib::create_holder(c3_string* u) {
    c3_ref<url_holder_base> base = _url_holder_base_create(u);
    url_holder_set_resolver(base.get(), this);
    c3_ref<url_holder_recursive> rec = _url_holder_recursive_create(url_resolver_get_root(this), base.get());
    dispatch_queue* queue = _mlib ? _mlib->_queue.get() : dispatch_get_main_queue();
    // Step 1 runs later and gets only a plain pointer, so the base holder's reference travels with
    // it.
    url_holder_base* posted = base.detach(); // released by step 2
    dispatch_async(queue, [posted] { _prepare_step1(posted); });
    return rec;
}

void url_resolver_mlib_attach(url_resolver_mlib* r, _mlib* mlib) {
    TDU_ASSERT(!r->_mlib);
    // Needed before anything is posted: the lambda and the library know this resolver only by
    // plain pointers.
    r->_self = c3_ref<url_resolver>::retain(r);
    r->_mlib = c3_ref<_mlib>::retain(mlib);
    auto reg = [r, mlib] {
        {
            std::lock_guard<std::recursive_mutex> lock(r->_cs);
            // Set before the delegate is added, so that links arriving with the first entries are
            // checked against the right folder. An empty name falls back to the media folder.
            r->_folder = mlib->_folder_list.empty() ? "" : mlib->_folder_list[0].path;
        }
        mlib_add_delegate(mlib, &r->_delegate, true);
    };
    if (dispatch_queue_is_current(mlib->_queue.get()))
        reg();
    else
        dispatch_async(mlib->_queue.get(), reg);
}

// When called off the library's queue, the detach is only posted and _mlib stays set until it
// runs, so attaching again before then fails the assertion.
void url_resolver_mlib_detach(url_resolver_mlib* r, _mlib* mlib) {
    TDU_ASSERT(mlib == r->_mlib.get());
    auto unreg = [r, mlib] {
        mlib_remove_delegate(mlib, &r->_delegate, false);
        // Held until the lambda ends, because _mlib is still reset after _self has been given up.
        c3_ref<url_resolver> self = std::move(r->_self);
        r->_mlib.reset();
    };
    if (dispatch_queue_is_current(mlib->_queue.get()))
        unreg();
    else
        dispatch_async(mlib->_queue.get(), unreg);
}

// Affects entries added from now on; rows already in the table stay. Type 14 gives the mask
// 0x4000. The range check also keeps the shift within 32 bits.
void url_resolver_mlib_set_type_ignored(url_resolver_mlib* r, int32_t type, bool ignored) {
    uint32_t mask;
    if (type == -1)
        mask = 0xFFFFFFFFu;
    else if (type >= 0 && type < 32)
        mask = 1u << type;
    else
        return;
    if (ignored)
        r->_type_ignored |= mask;
    else
        r->_type_ignored &= ~mask;
}

// ---- resource resolver -------------------------------------------------------------------

c3_ref<url_resolver_res> url_resolver_res_create() {
    return _alloc<url_resolver_res>("url_resolver_res");
}

bool url_resolver_res::can_resolve(c3_string* u) {
    const char* t = _text(u);
    return t && strncmp(t, "res:", 4) == 0;
}

c3_ref<c3_string> url_resolver_res::resolve(c3_string* u) {
    if (!can_resolve(u)) return c3_ref<c3_string>::retain(u);
    for (const auto& n : _res_names) {
        // An unknown name, or a resource without a URL, gives none; a URL of another scheme was
        // already returned unchanged.
        if (strcmp(n.url, _text(u)) != 0) continue;
        char* url = tdu_apl_resource_url(n.resource);
        if (!url) return nullptr;
        c3_ref<c3_string> s = c3_string_create(url);
        free(url);
        return s;
    }
    return nullptr;
}

c3_ref<url_holder> url_resolver_res::create_holder(c3_string* u) {
    c3_ref<_url_holder_res> h = _alloc<_url_holder_res>("url_holder");
    h->url = c3_ref<c3_string>::retain(u);
    url_holder_set_resolver(h.get(), this);
    return h;
}

// ---- default resolver ----------------------------------------------------------------------

url_resolver* url_resolver_default() {
    tdu_once_run(_default_once, [] {
        c3_ref<url_resolver_mlib> r = url_resolver_mlib_create();
        url_resolver_mlib_attach(r.get(), mlib_get_shared());
        c3_ref<url_resolver_list> list = url_resolver_list_create();
        url_resolver_list_add(list.get(), r.get());
        // A plain pointer for _default_stop; the list and the attached resolver itself hold the
        // references.
        _default_mlib = r.get();
        // The static takes over the list's reference, which _default_stop releases.
        _default_root = list.detach();
    });
    return _default_root;
}

namespace {

// Does nothing when the default resolver was never asked for.
bool _default_stop() {
    if (!_default_once.done.load()) return true;
    // Attached, the library's resolver keeps itself: detached, it goes with
    // the list.
    url_resolver_mlib* r = std::exchange(_default_mlib, nullptr);
    if (r->_mlib) url_resolver_mlib_detach(r, r->_mlib.get());
    c3_release(std::exchange(_default_root, nullptr));
    // Lets the next url_resolver_default call build a new resolver.
    tdu_once_reset(_default_once);
    return true;
}

tdu_runtime_service _default_service = {"default URL resolver", TDU_RUNTIME_RANK_LIBRARY + 40, nullptr,
                                        _default_stop};
tdu_runtime_registration _default_registration(&_default_service);

} // namespace

c3_ref<c3_string> url_resolver_default_resolve(c3_string* url) {
    // No URL is answered here, without building the default resolver or touching the shared
    // library.
    if (!url) return nullptr;
    return url_resolver_default()->resolve(url);
}

bool url_resolver_default_must_be_prepared(c3_string* url) {
    return url && url_resolver_default()->must_be_prepared(url);
}

c3_ref<url_holder> url_resolver_default_prepare(c3_string* url) {
    if (!url) return _url_holder_create(nullptr);
    return url_resolver_default()->create_holder(url);
}
