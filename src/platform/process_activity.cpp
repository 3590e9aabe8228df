/*
 * Takes an inhibitor lock from logind and holds it as a file descriptor. process_activity_begin
 * gets the descriptor from _logind_inhibit and wraps it in a shared object; process_activity_end
 * closes it, which lifts the inhibition, and the destructor calls the same function. When no lock
 * can be had, begin returns null and a process-wide flag lets the message out once.
 */
#include "platform/process_activity.hpp"
#include "foundation/tdu_log.hpp"

#include <dbus/dbus.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace {

std::atomic<bool> _unavailable_logged{false};

void _log_unavailable(const char* why) {
    // The exchange sets and tests the flag in one step, so two threads cannot both log.
    if (!_unavailable_logged.exchange(true))
        tdu_log("process_activity", TDU_LOG_INFO,
                "process_activity: no logind on the system bus (%s); running without sleep inhibition", why);
}

// Asks logind for an inhibitor lock; its descriptor, or -1 with *why set.
int _logind_inhibit(const char* reason, const char** why, DBusError* err) {
    // A private connection may be closed below without disturbing other users of a shared one, and
    // it must be closed before its last unref.
    DBusConnection* conn = dbus_bus_get_private(DBUS_BUS_SYSTEM, err);
    if (!conn) {
        *why = "no system bus";
        return -1;
    }
    // A lost bus must never end the process.
    dbus_connection_set_exit_on_disconnect(conn, FALSE);
    int fd = -1;
    DBusMessage* msg = dbus_message_new_method_call("org.freedesktop.login1", "/org/freedesktop/login1",
                                                    "org.freedesktop.login1.Manager", "Inhibit");
    if (msg) {
        const char* what = "sleep:idle";
        const char* who = "mirevo";
        const char* mode = "block";
        dbus_message_append_args(msg, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who, DBUS_TYPE_STRING,
                                 &reason, DBUS_TYPE_STRING, &mode, DBUS_TYPE_INVALID);
        // Blocks the caller for at most 2000 ms.
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, msg, 2000, err);
        dbus_message_unref(msg);
        if (reply) {
            // libdbus hands out a duplicate descriptor that the caller owns, so it outlives the
            // reply and the connection.
            if (!dbus_message_get_args(reply, err, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID)) fd = -1;
            dbus_message_unref(reply);
        }
        if (fd < 0) *why = "logind refused or is not running";
    } else {
        *why = "out of memory";
    }
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
    return fd;
}

} // namespace

process_activity::~process_activity() {
    process_activity_end(this);
}

std::shared_ptr<process_activity> process_activity_begin(uint64_t /*options*/, const char* reason) {
    DBusError err;
    dbus_error_init(&err);
    const char* why = "";
    int fd = _logind_inhibit(reason ? reason : "", &why, &err);
    if (fd < 0) {
        // The message belongs to err, so it is logged before err is freed.
        _log_unavailable(dbus_error_is_set(&err) ? err.message : why);
        dbus_error_free(&err);
        return nullptr;
    }
    dbus_error_free(&err);
    auto a = std::make_shared<process_activity>();
    a->fd = fd;
    return a;
}

void process_activity_end(process_activity* activity) {
    if (!activity || activity->fd < 0) return;
    close(activity->fd);
    // Makes a second call, such as the destructor's, do nothing instead of closing a descriptor
    // number that may be in use again.
    activity->fd = -1;
}

bool process_activity_unavailable_logged() {
    return _unavailable_logged.load();
}
