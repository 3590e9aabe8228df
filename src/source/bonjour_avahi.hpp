// The process-wide DNS-SD publisher over avahi-daemon, behind Bonjour.
//
// One Avahi client on a threaded poll (a thread of its own) serves
// every publication of the process. It follows DBUS_SYSTEM_BUS_ADDRESS as it
// is when the client is made. The client waits for a daemon that is not
// running and reconnects when the daemon or the bus goes away; every
// publication is registered again whenever the daemon (re)appears. A name
// collision is resolved with the daemon's alternative name ("name #2"); when
// that would not fit, the builder makes a shorter base name.
//
// Log lines from the poll thread are written on the main queue, which must
// have a loop. Functions may be called from any thread but the poll thread.
#pragma once

#include "source/bonjour.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Builds the publication with a name of at most max_name_bytes; runs on the
// poll thread, so it must hold copies, not references to main-thread state.
using bonjour_builder = std::function<bonjour_publication(size_t max_name_bytes)>;

// Registers a publication (type and domain as "_x._udp." and "local.", the
// trailing dots optional) and starts the client when it is not running.
// Each time the daemon has established it, one line says what (`what`,
// the source's name), on which port and under which service name, the
// final one after any collision:
//   Bonjour: "<what>" published on UDP port <port> as "<service name>"
// Where it is not registered at once (no daemon, a failure), one line names
// the port until then:
//   Bonjour: "<what>" listens on UDP port <port>, not yet published
std::shared_ptr<_bonjour_entry> bonjour_avahi_publish(const char* type, const char* domain, uint16_t port,
                                                      const std::string& what, bonjour_builder build);
// Withdraws it; safe to repeat and after bonjour_avahi_shutdown.
void bonjour_avahi_withdraw(const std::shared_ptr<_bonjour_entry>& entry);
// Ends the client and its thread and forgets every publication (the daemon
// withdraws them); a later publication starts a new client.
void bonjour_avahi_shutdown();
