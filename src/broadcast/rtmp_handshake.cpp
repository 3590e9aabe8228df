/*
 * Carries out the opening exchange for a client or a server with one loop over a small state
 * record. rtmp_handshake_switch_state moves the bytes of the current transfer, then calls the
 * transition for its role, which checks what arrived and sets the next step, direction and buffer
 * through _next. Step and sending together name the state. Both blocks are reused between
 * transfers, so the order of the transitions is binding.
 */
#include "broadcast/rtmp_handshake.hpp"

#include "foundation/tdu_bw.hpp"
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_thread.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <random>

namespace {

// The module's own generator, seeded once from the system's entropy.
std::mutex g_rng_lock;

// Seeded on the first call only. The caller must hold g_rng_lock, since each draw changes the
// generator.
std::mt19937& _rng() {
    static std::mt19937 rng = [] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd()};
        return std::mt19937(seq);
    }();
    return rng;
}

} // namespace

void rtmp_handshake_fill_block(uint8_t* block) {
    tdu_bw_u32be_at(block, uint32_t(tdu_mtime_ms()));
    memset(block + 4, 0, 4);
    std::lock_guard<std::mutex> lock(g_rng_lock);
    std::mt19937& rng = _rng();
    for (int32_t i = 8; i < RTMP_HANDSHAKE_BLOCK; i += 4) {
        uint32_t v = rng();
        // One draw fills four bytes, lowest first: 0x11223344 is stored as 44 33 22 11.
        for (int32_t k = 0; k < 4 && i + k < RTMP_HANDSHAKE_BLOCK; k++)
            block[i + k] = uint8_t(v >> (8 * k));
    }
}

rtmp_handshake* rtmp_handshake_create(esocket* io, int32_t role) {
    // The empty parentheses zero the record, so version_ok and echo_ok read false until a
    // transition sets them.
    auto* hs = new (std::nothrow) rtmp_handshake();
    if (!hs) TDU_FATAL(TDU_ERR_NO_SPACE, "cannot alloc RTMP_HANDSHAKE");
    hs->io = io;
    hs->role = role;
    hs->step = 0;
    hs->size = 1;
    hs->done = 0;
    hs->buffer = hs->own;
    if (role == 0) {
        hs->sending = true;
        hs->own[0] = RTMP_VERSION;
    } else {
        hs->sending = false;
    }
    return hs;
}

void rtmp_handshake_destroy(rtmp_handshake* hs) {
    delete hs;
}

void rtmp_handshake_get_result(const rtmp_handshake* hs, bool* version_ok, bool* echo_ok) {
    if (version_ok) *version_ok = hs->version_ok;
    if (echo_ok) *echo_ok = hs->echo_ok;
}

namespace {

// Bytes 0 to 7 are left out: the peer may put its own time into the second field, and on a client
// S0 has overwritten own[0].
bool _echo_matches(const rtmp_handshake* hs) {
    return memcmp(hs->peer + 8, hs->own + 8, RTMP_HANDSHAKE_BLOCK - 8) == 0;
}

void _next(rtmp_handshake* hs, int32_t step, bool sending, uint8_t* buffer) {
    hs->step = step;
    hs->sending = sending;
    hs->buffer = buffer;
}

// Applies the transition after a complete transfer; true when finished.
bool _client_transition(rtmp_handshake* hs) {
    switch (hs->step) {
    case 0:
        if (hs->sending) { // C0 sent
            // Filled only now, because own[0] held the version byte until C0 was out.
            rtmp_handshake_fill_block(hs->own);
            _next(hs, 1, true, hs->own);
            return false;
        }
        // S0 received
        if (hs->own[0] != RTMP_VERSION) return true;
        hs->version_ok = true;
        _next(hs, 1, false, hs->peer);
        return false;
    case 1:
        if (hs->sending) { // C1 sent
            _next(hs, 0, false, hs->own);
            return false;
        }
        // S1 received: echo it as C2 with the own time
        tdu_bw_u32be_at(hs->peer + 4, uint32_t(tdu_mtime_ms()));
        _next(hs, 2, true, hs->peer);
        return false;
    default:
        if (hs->sending) { // C2 sent
            _next(hs, 2, false, hs->peer);
            return false;
        }
        hs->echo_ok = _echo_matches(hs); // S2 received
        return true;
    }
}

bool _server_transition(rtmp_handshake* hs) {
    switch (hs->step) {
    case 0:
        if (!hs->sending) { // C0 received
            // A wrong version ends the handshake with version_ok still false and nothing sent
            // back.
            if (hs->own[0] != RTMP_VERSION) return true;
            hs->version_ok = true;
            hs->own[0] = RTMP_VERSION;
            _next(hs, 0, true, hs->own);
            return false;
        }
        // S0 sent
        rtmp_handshake_fill_block(hs->own);
        _next(hs, 1, true, hs->own);
        return false;
    case 1:
        if (hs->sending) { // S1 sent
            _next(hs, 1, false, hs->peer);
            return false;
        }
        // C1 received
        tdu_bw_u32be_at(hs->peer + 4, uint32_t(tdu_mtime_ms()));
        _next(hs, 2, true, hs->peer);
        return false;
    default:
        if (hs->sending) { // S2 sent
            _next(hs, 2, false, hs->peer);
            return false;
        }
        hs->echo_ok = _echo_matches(hs); // C2 received
        return true;
    }
}

} // namespace

int32_t rtmp_handshake_switch_state(rtmp_handshake* hs) {
    for (;;) {
        while (hs->done < hs->size) {
            int32_t want = hs->size - hs->done;
            int32_t r = hs->sending ? hs->io->send(hs->io, hs->buffer + hs->done, want)
                                    : hs->io->recv(hs->io, hs->buffer + hs->done, want);
            // done survives the return, so the next run continues within the transfer: after 1000
            // of 1536 bytes it asks for the remaining 536.
            if (r < 1) return r;
            hs->done += r;
        }
        bool finished = hs->role == 0 ? _client_transition(hs) : _server_transition(hs);
        // done stays equal to size here, so another run moves no bytes, repeats the last check and
        // reports the end again.
        if (finished) return ESOCKET_DONE;
        hs->size = hs->step == 0 ? 1 : RTMP_HANDSHAKE_BLOCK;
        hs->done = 0;
    }
}
