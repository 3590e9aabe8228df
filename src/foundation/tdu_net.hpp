// Thin socket helpers: bind, revoke, close, broken-pipe protection,
// non-blocking mode, and CRLF line helpers.
#pragma once

#include "foundation/tdu_saddr.hpp"

#include <cstdint>

// Binds with the address's own length; EADDRINUSE is -1057.
int32_t tdu_net_bind(int sock, const tdu_saddr* sa);
// Shuts the socket down and puts "/dev/null" in place of fd, so that calls
// blocked on fd return and the number stays valid until tdu_net_close.
void tdu_net_revoke(int fd);
void tdu_net_close(int fd);
// Writing to a socket whose peer has gone must give EPIPE, never end the
// process. Linux has no per-socket switch: with on set, a SIGPIPE that would
// end the process (default disposition) is made harmless for the whole
// process; a disposition chosen elsewhere is left alone. Off changes nothing.
// The helpers below send with MSG_NOSIGNAL in any case.
int32_t tdu_net_set_nosigpipe_mode(int sock, bool on);
int32_t tdu_net_set_nonblocking_mode(int fd, bool on);
// Reads one line ending in CRLF (not kept), one byte at a time, cut at
// size - 1 bytes: 0, -1 on a receive error, -2 when the peer closed, -3 for
// size <= 0. The text is always terminated.
int32_t tdu_net_read_line(int sock, char* buf, int32_t size);
// Sends text and "\r\n": 0 or -1029.
int32_t tdu_net_write_line(int sock, const char* text);
// Diagnostic: prints what arrives on sock, forever.
[[noreturn]] void tdu_net_debug_dump(int sock);
