// rtmp_handshake: the simple (unsigned) RTMP handshake, C0/C1/C2 against
// S0/S1/S2, as a resumable state machine over a non-blocking esocket, for
// either side.
//
// It never blocks: each run moves as many bytes as the socket takes and
// returns when the socket would block; the caller waits for readiness (and
// keeps the time limit) and runs it again. Blocks are 1536 bytes: a 32-bit
// big-endian time in milliseconds, a second 32-bit time, then random bytes
// from a generator of the module's own (the process-wide random() state is
// left alone). The version byte is 3.
//
// One thread at a time per machine.
#pragma once

#include "broadcast/esocket.hpp"

#include <cstdint>

inline constexpr int32_t RTMP_HANDSHAKE_BLOCK = 1536;
inline constexpr uint8_t RTMP_VERSION = 3;

struct rtmp_handshake {
    esocket* io;  // not owned
    int32_t role; // 0 client, nonzero server
    bool sending; // the current transfer is a send
    int32_t step; // 0, 1 or 2
    int32_t size; // bytes of the current transfer: 1 in step 0, else 1536
    int32_t done; // bytes of it already moved
    uint8_t* buffer;
    // The own C1/S1; its first byte doubles as the one-byte buffer of C0/S0.
    uint8_t own[RTMP_HANDSHAKE_BLOCK];
    // Receives S1/C1, goes back as C2/S2, then receives S2/C2.
    uint8_t peer[RTMP_HANDSHAKE_BLOCK];
    bool version_ok; // the peer's version byte was 3
    bool echo_ok;    // bytes 8 to 1535 of the echo equal the own block's
};

// A new machine: a client starts by sending C0, a server by receiving C0.
// Allocation failure is fatal.
rtmp_handshake* rtmp_handshake_create(esocket* io, int32_t role);
// Runs the machine as far as the socket allows: 1 the handshake is over
// (read the flags; a wrong version ends it early), 0 the peer closed, else
// the last recv/send result (-1 wait until readable, -2 until writable, -3
// system error, -4 TLS error); the machine keeps its place.
int32_t rtmp_handshake_switch_state(rtmp_handshake* hs);
// Either output may be NULL.
void rtmp_handshake_get_result(const rtmp_handshake* hs, bool* version_ok, bool* echo_ok);
void rtmp_handshake_destroy(rtmp_handshake* hs);
// Writes an own block: the milliseconds since process start, zero, random.
void rtmp_handshake_fill_block(uint8_t* block);
