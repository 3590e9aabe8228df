// The Avahi client behind every Bonjour publication of the process.
//
// Locking: `_mu` orders the public functions and guards `_pub` (the
// publisher's existence); everything inside the publisher, the entries and
// the Avahi objects is guarded by the threaded poll's lock, which the poll
// thread holds while it runs our callbacks. Public functions take `_mu`, then
// the poll lock; callbacks take neither.
#include "source/bonjour_avahi.hpp"
#include "foundation/tdu_log.hpp"
#include "foundation/tdu_runtime.hpp"

#include "foundation/dispatch.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

struct _bonjour_entry {
    std::string type;
    std::string domain;
    uint16_t port = 0;
    std::string what; // what the log names
    bonjour_builder build;

    // Poll lock.
    bonjour_publication pub; // what is (to be) registered
    std::string base_name;   // pub.name without a collision suffix
    AvahiEntryGroup* group = nullptr;
    void* publisher = nullptr; // the _publisher that registers it
};

namespace {

// A daemon that cannot be reached because the bus itself is missing is
// tried again this often.
constexpr unsigned RETRY_MS = 5000;
// Alternative names tried at once when the daemon reports a local collision.
constexpr int MAX_LOCAL_RENAMES = 100;

struct _publisher {
    AvahiThreadedPoll* poll = nullptr;
    // Poll lock.
    AvahiClient* client = nullptr;
    AvahiTimeout* retry = nullptr;
    std::vector<std::shared_ptr<_bonjour_entry>> entries;
    bool said_absent = false;
};

std::mutex _mu;
_publisher* _pub = nullptr; // _mu

// One log line, written on the main queue.
void _log(std::string line) {
    dispatch_async(dispatch_get_main_queue(),
                   [line = std::move(line)] { tdu_log("Bonjour", TDU_LOG_INFO, "%s", line.c_str()); });
}

std::string _strip_dot(const char* s) {
    std::string out = s ? s : "";
    if (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

void _client_new(_publisher* p);

// The next name after a collision: the daemon's alternative, or, when the
// daemon had to shorten the name to make room for its suffix, a base name
// built anew for the room left, so that "nbd" describes the name.
void _next_name(_bonjour_entry* e) {
    char* alt = avahi_alternative_service_name(e->pub.name.c_str());
    std::string a = alt ? alt : e->pub.name + " #2";
    avahi_free(alt);
    std::string old = e->pub.name;
    if (a.compare(0, e->base_name.size(), e->base_name) == 0) {
        e->pub.name = a;
    } else {
        size_t k = a.rfind(" #");
        std::string suffix = k == std::string::npos ? "" : a.substr(k);
        size_t room = BONJOUR_MAX_NAME_BYTES > suffix.size() ? BONJOUR_MAX_NAME_BYTES - suffix.size() : 0;
        bonjour_publication np = e->build(room);
        e->base_name = np.name;
        np.name += suffix;
        e->pub = std::move(np);
    }
    _log("Bonjour: the name \"" + old + "\" is taken, publishing as \"" + e->pub.name + "\"");
}

void _group_cb(AvahiEntryGroup* g, AvahiEntryGroupState state, void* ud);

// Adds the entry's service to its group and commits it, unless the group
// already holds it; whether the group holds it now. Poll lock held, client
// running.
bool _register(_publisher* p, _bonjour_entry* e) {
    if (!e->group) {
        e->group = avahi_entry_group_new(p->client, _group_cb, e);
        if (!e->group) {
            _log("Bonjour: cannot publish \"" + e->pub.name +
                 "\": " + avahi_strerror(avahi_client_errno(p->client)));
            return false;
        }
    } else if (!avahi_entry_group_is_empty(e->group)) {
        return true;
    }
    for (int i = 0; i < MAX_LOCAL_RENAMES; ++i) {
        AvahiStringList* txt = nullptr;
        if (!e->pub.txt.empty() && avahi_string_list_parse(e->pub.txt.data(), e->pub.txt.size(), &txt) < 0) {
            _log("Bonjour: bad TXT record for \"" + e->pub.name + "\"");
            return false;
        }
        int r = avahi_entry_group_add_service_strlst(
            e->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
            e->pub.name.c_str(), e->type.c_str(), e->domain.c_str(), nullptr, e->port, txt);
        avahi_string_list_free(txt);
        if (r == AVAHI_ERR_COLLISION) {
            // Taken by another publication on this host (two identical
            // cameras): the next name.
            _next_name(e);
            continue;
        }
        if (r < 0) {
            _log("Bonjour: cannot publish \"" + e->pub.name + "\": " + avahi_strerror(r));
            avahi_entry_group_reset(e->group);
            return false;
        }
        r = avahi_entry_group_commit(e->group);
        if (r < 0) _log("Bonjour: cannot publish \"" + e->pub.name + "\": " + avahi_strerror(r));
        return r >= 0;
    }
    _log("Bonjour: no free name for \"" + e->base_name + "\"");
    return false;
}

void _group_cb(AvahiEntryGroup* g, AvahiEntryGroupState state, void* ud) {
    auto* e = static_cast<_bonjour_entry*>(ud);
    // The first call can come from inside avahi_entry_group_new.
    if (!e->group) e->group = g;
    switch (state) {
    case AVAHI_ENTRY_GROUP_COLLISION: {
        // Taken on the network (another host, or a host with our name).
        _next_name(e);
        avahi_entry_group_reset(g);
        auto* p = static_cast<_publisher*>(e->publisher);
        if (p->client == avahi_entry_group_get_client(g)) _register(p, e);
        break;
    }
    case AVAHI_ENTRY_GROUP_FAILURE:
        _log("Bonjour: publication of \"" + e->pub.name +
             "\" failed: " + avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
        break;
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        _log("Bonjour: \"" + e->what + "\" published on UDP port " + std::to_string(e->port) + " as \"" +
             e->pub.name + "\"");
        break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
}

void _retry_cb(AvahiTimeout* t, void* ud) {
    auto* p = static_cast<_publisher*>(ud);
    avahi_threaded_poll_get(p->poll)->timeout_update(t, nullptr);
    if (!p->client) _client_new(p);
}

void _schedule_retry(_publisher* p) {
    const AvahiPoll* api = avahi_threaded_poll_get(p->poll);
    struct timeval tv;
    avahi_elapse_time(&tv, RETRY_MS, 0);
    if (p->retry)
        api->timeout_update(p->retry, &tv);
    else
        p->retry = api->timeout_new(api, &tv, _retry_cb, p);
}

void _say_absent(_publisher* p, const std::string& why) {
    if (p->said_absent) return;
    p->said_absent = true;
    _log("Bonjour: " + why + "; the sources are published when avahi-daemon runs");
}

void _client_cb(AvahiClient* c, AvahiClientState state, void* ud) {
    auto* p = static_cast<_publisher*>(ud);
    // The first call can come from inside avahi_client_new.
    p->client = c;
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
        if (p->said_absent) {
            p->said_absent = false;
            _log("Bonjour: avahi-daemon is running, publishing the sources");
        }
        for (auto& e : p->entries)
            _register(p, e.get());
        break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
        // The host name is being (re)registered: withdraw, and register
        // again when the daemon runs.
        for (auto& e : p->entries)
            if (e->group) avahi_entry_group_reset(e->group);
        break;
    case AVAHI_CLIENT_CONNECTING:
        _say_absent(p, "avahi-daemon is not running");
        break;
    case AVAHI_CLIENT_FAILURE: {
        int err = avahi_client_errno(c);
        // The groups go with the client.
        for (auto& e : p->entries)
            e->group = nullptr;
        avahi_client_free(c);
        p->client = nullptr;
        if (err == AVAHI_ERR_DISCONNECTED) {
            // The daemon (or the bus) went away: wait for it anew.
            _say_absent(p, "lost avahi-daemon");
            _client_new(p);
        } else {
            _say_absent(p, std::string("avahi client failed (") + avahi_strerror(err) + ")");
            _schedule_retry(p);
        }
        break;
    }
    }
}

// Poll lock held (or the poll not yet started).
void _client_new(_publisher* p) {
    int err = 0;
    AvahiClient* c =
        avahi_client_new(avahi_threaded_poll_get(p->poll), AVAHI_CLIENT_NO_FAIL, _client_cb, p, &err);
    if (!c) {
        p->client = nullptr;
        _say_absent(p, std::string("cannot reach avahi-daemon (") + avahi_strerror(err) + ")");
        _schedule_retry(p);
        return;
    }
    p->client = c;
}

// _mu held.
_publisher* _publisher_get() {
    if (_pub) return _pub;
    auto* p = new _publisher;
    p->poll = avahi_threaded_poll_new();
    if (!p->poll) {
        tdu_log("Bonjour", TDU_LOG_ERROR, "Bonjour: cannot start the avahi poll thread");
        delete p;
        return nullptr;
    }
    _client_new(p);
    if (avahi_threaded_poll_start(p->poll) < 0) {
        tdu_log("Bonjour", TDU_LOG_ERROR, "Bonjour: cannot start the avahi poll thread");
        if (p->client) avahi_client_free(p->client);
        avahi_threaded_poll_free(p->poll);
        delete p;
        return nullptr;
    }
    _pub = p;
    return p;
}

} // namespace

std::shared_ptr<_bonjour_entry> bonjour_avahi_publish(const char* type, const char* domain, uint16_t port,
                                                      const std::string& what, bonjour_builder build) {
    auto e = std::make_shared<_bonjour_entry>();
    e->type = _strip_dot(type);
    e->domain = _strip_dot(domain);
    e->port = port;
    e->what = what;
    e->build = std::move(build);
    e->pub = e->build(BONJOUR_MAX_NAME_BYTES);
    e->base_name = e->pub.name;
    std::lock_guard<std::mutex> lock(_mu);
    bool registered = false;
    if (_publisher* p = _publisher_get()) {
        avahi_threaded_poll_lock(p->poll);
        e->publisher = p;
        p->entries.push_back(e);
        registered =
            p->client && avahi_client_get_state(p->client) == AVAHI_CLIENT_S_RUNNING && _register(p, e.get());
        avahi_threaded_poll_unlock(p->poll);
    }
    // The line of its publication names the port; until then (no daemon, a
    // failure just logged) this one does, after the line that says why.
    if (!registered)
        _log("Bonjour: \"" + what + "\" listens on UDP port " + std::to_string(port) + ", not yet published");
    return e;
}

void bonjour_avahi_withdraw(const std::shared_ptr<_bonjour_entry>& entry) {
    if (!entry) return;
    std::lock_guard<std::mutex> lock(_mu);
    if (!_pub) return;
    avahi_threaded_poll_lock(_pub->poll);
    auto& list = _pub->entries;
    auto it = std::find(list.begin(), list.end(), entry);
    if (it != list.end()) {
        if (entry->group) avahi_entry_group_free(entry->group);
        entry->group = nullptr;
        list.erase(it);
    }
    avahi_threaded_poll_unlock(_pub->poll);
}

void bonjour_avahi_shutdown() {
    std::lock_guard<std::mutex> lock(_mu);
    _publisher* p = _pub;
    if (!p) return;
    avahi_threaded_poll_lock(p->poll);
    for (auto& e : p->entries)
        e->group = nullptr;
    p->entries.clear();
    if (p->client) avahi_client_free(p->client);
    p->client = nullptr;
    if (p->retry) avahi_threaded_poll_get(p->poll)->timeout_free(p->retry);
    p->retry = nullptr;
    avahi_threaded_poll_unlock(p->poll);
    avahi_threaded_poll_stop(p->poll);
    avahi_threaded_poll_free(p->poll);
    delete p;
    _pub = nullptr;
}

namespace {

// The publisher is a process-wide service: the runtime's stop ends it, so
// that its thread does not outlive the process's other services (a test
// program stops the runtime after each test).
bool _publisher_stop() {
    bonjour_avahi_shutdown();
    return true;
}

tdu_runtime_service _publisher_service = {"DNS-SD publisher", TDU_RUNTIME_RANK_SOURCE + 10, nullptr,
                                          _publisher_stop};
tdu_runtime_registration _publisher_registration(&_publisher_service);

} // namespace
