// URL resolvers and holders: turn a URL of the program's own schemes into a
// URL that can be opened. "mid:" + an escaped MID names an entry of the media
// library; "res:" + a name names a resource of the application.
//
// Resolvers form a tree: a list tries its members in order, an alternative
// set tries them one after the other until one gives a result; links found
// in the media library are resolved again from the root. A holder carries
// one resolution that may take time (the media library may first have to
// scan its folder) and calls its waiters on their own queues once it ended.
//
// Links are outside input: a link chain ends with none after
// URL_RESOLVER_MAX_LINKS steps (also a loop, synchronous or not), and a link
// to a file outside the library's folder (the media folder for the default
// resolver), or to a file URL that names no local path, resolves to none, so
// that a link never makes the program send or delete a file from elsewhere.
//
// resolve, must_be_prepared and create_holder may be called on any thread;
// the media-library resolver's table changes on the library's queue (main).
#pragma once

#include "foundation/c3_obj.hpp"
#include "foundation/c3_obj_list.hpp"
#include "foundation/dispatch.hpp"
#include "library/mlib.hpp"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

extern const c3_class url_resolver_class;
extern const c3_class url_resolver_list_class;
extern const c3_class url_resolver_alt_class;
extern const c3_class url_resolver_mlib_class;
extern const c3_class url_resolver_res_class;
extern const c3_class url_holder_class;
extern const c3_class url_holder_base_class;
extern const c3_class url_holder_recursive_class;
extern const c3_class url_holder_alt_class;

// How many links one resolution follows at most.
inline constexpr int32_t URL_RESOLVER_MAX_LINKS = 5;

struct url_holder;

struct url_resolver : c3_obj {
    url_resolver* _parent = nullptr; // the container, not retained; none for the root

    url_resolver() { clazz = &url_resolver_class; }
    ~url_resolver() override { _parent = nullptr; }
    virtual bool can_resolve(c3_string*) { return false; }
    // A new reference, or none.
    virtual c3_ref<c3_string> resolve(c3_string*) { return nullptr; }
    virtual bool must_be_prepared(c3_string*) { return false; }
    virtual c3_ref<url_holder> create_holder(c3_string* url);
};

url_resolver* url_resolver_get_root(url_resolver* r);

struct url_holder : c3_obj {
    c3_ref<c3_string> url; // may be none
    c3_ref<url_resolver> _resolver;
    bool _resolve_again = false;

    url_holder() { clazz = &url_holder_class; }
    // A plain holder: resolved from the start, to its URL.
    virtual bool is_resolved() { return true; }
    virtual c3_ref<c3_string> get_resolved_url() { return url; }
    // fn(ctx) on queue once the resolution has ended (posted, never called
    // before returning).
    virtual void invoke_when_resolved(dispatch_queue* queue, void* ctx, void (*fn)(void* ctx));
};

struct _url_holder_waiter {
    c3_ref<dispatch_queue> queue;
    void* ctx;
    void (*fn)(void* ctx);
};

struct url_holder_base : url_holder {
    std::recursive_mutex _cs; // guards the three fields below
    bool _resolved = false;
    c3_ref<c3_string> _resolved_url;
    std::vector<_url_holder_waiter> _waiter_list;
    c3_ref<url_holder> _self; // kept while waiters wait

    url_holder_base() { clazz = &url_holder_base_class; }
    ~url_holder_base() override;
    bool is_resolved() override;
    c3_ref<c3_string> get_resolved_url() override;
    void invoke_when_resolved(dispatch_queue* queue, void* ctx, void (*fn)(void* ctx)) override;
};

struct url_holder_recursive : url_holder_base {
    std::vector<c3_ref<url_holder>> _sub_holder_list; // never empty once made
    int32_t _iterations = 0;
    int32_t _depth = 0; // links already followed by the holders this one is nested in
    c3_ref<url_resolver> _root_resolver;
    c3_ref<url_holder> _self_keep; // from creation to the end

    url_holder_recursive() { clazz = &url_holder_recursive_class; }
};

struct url_holder_alt : url_holder_base {
    int32_t _index = 0;
    int32_t _depth = 0;
    std::vector<c3_ref<url_resolver>> _resolvers;
    std::vector<c3_ref<url_holder>> _holders;
    c3_ref<url_holder> _self_keep;

    url_holder_alt() { clazz = &url_holder_alt_class; }
};

// The members of a list or an alternative set: retained, each with this
// container as its parent; any member's ability is the container's.
struct _url_resolver_members : url_resolver {
    std::vector<c3_ref<url_resolver>> _resolvers;
    ~_url_resolver_members() override;
    bool can_resolve(c3_string* url) override;
};

struct url_resolver_list : _url_resolver_members {
    url_resolver_list() { clazz = &url_resolver_list_class; }
    c3_ref<c3_string> resolve(c3_string* url) override;
    bool must_be_prepared(c3_string* url) override;
    c3_ref<url_holder> create_holder(c3_string* url) override;
};

struct url_resolver_alt : _url_resolver_members {
    url_resolver_alt() { clazz = &url_resolver_alt_class; }
    c3_ref<c3_string> resolve(c3_string* url) override;
    bool must_be_prepared(c3_string* url) override;
    c3_ref<url_holder> create_holder(c3_string* url) override;
};

struct _url_resolver_row {
    _mlib_media* entry; // not owned
    char* mid;          // owned
    c3_ref<c3_string> url;
};

struct url_resolver_mlib : url_resolver {
    uint32_t _type_ignored = 0; // one flag per media type code 0..31
    _mlib_delegate _delegate;
    c3_ref<::_mlib> _mlib;
    c3_ref<url_resolver> _self; // while attached
    std::recursive_mutex _cs;   // guards the table
    std::vector<_url_resolver_row> _table;
    int32_t _file_row_count = 0; // rows before it are file rows, the rest link rows
    // The attached library's folder, kept after a detach: a link may lead
    // only to a file inside it (the media folder until one is attached).
    std::string _folder; // guarded by _cs

    url_resolver_mlib();
    ~url_resolver_mlib() override;
    bool can_resolve(c3_string* url) override;
    c3_ref<c3_string> resolve(c3_string* url) override;
    bool must_be_prepared(c3_string* url) override;
    c3_ref<url_holder> create_holder(c3_string* url) override;
};

struct url_resolver_res : url_resolver {
    url_resolver_res() { clazz = &url_resolver_res_class; }
    bool can_resolve(c3_string* url) override;
    c3_ref<c3_string> resolve(c3_string* url) override;
    c3_ref<url_holder> create_holder(c3_string* url) override;
};

c3_ref<url_resolver_list> url_resolver_list_create();
void url_resolver_list_add(url_resolver_list* list, url_resolver* r);
c3_ref<url_resolver_alt> url_resolver_alt_create();
void url_resolver_alt_add(url_resolver_alt* alt, url_resolver* r);
c3_ref<url_resolver_mlib> url_resolver_mlib_create();
// Observes the library from now on (posted to its queue when called
// elsewhere); every current entry arrives as if added.
void url_resolver_mlib_attach(url_resolver_mlib* r, _mlib* mlib);
void url_resolver_mlib_detach(url_resolver_mlib* r, _mlib* mlib);
// type -1: every flag; 0..31: one flag; anything else: nothing.
void url_resolver_mlib_set_type_ignored(url_resolver_mlib* r, int32_t type, bool ignored);
c3_ref<url_resolver_res> url_resolver_res_create();

// The process-wide root: a list holding a media-library resolver over the
// shared media library.
url_resolver* url_resolver_default();
c3_ref<c3_string> url_resolver_default_resolve(c3_string* url);
bool url_resolver_default_must_be_prepared(c3_string* url);
// A plain holder without URL for none.
c3_ref<url_holder> url_resolver_default_prepare(c3_string* url);

c3_ref<url_holder> _url_holder_create(c3_string* url);
c3_ref<url_holder_base> _url_holder_base_create(c3_string* url);
c3_ref<url_holder_recursive> _url_holder_recursive_create(url_resolver* root, url_holder* first);
c3_ref<url_holder_alt> _url_holder_alt_create(c3_string* url);
void _url_holder_base_end_resolution(url_holder_base* holder, c3_string* url);
void url_holder_set_resolver(url_holder* holder, url_resolver* resolver);
// Posts fn(ctx, obj) to queue, holding a reference to obj until it returned.
void url_resolver_invoke_on_queue(dispatch_queue* queue, void* ctx, c3_obj* obj,
                                  void (*fn)(void* ctx, c3_obj* obj));
