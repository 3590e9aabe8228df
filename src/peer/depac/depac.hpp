// Depacketisers: the payload handlers of the receive demultiplexer for the
// video of a stream, on "rx_queue".
//
// The base puts the datagrams of one frame (one RTP timestamp) back into
// sequence order in a 1024-slot order buffer, tells the end of a frame (the
// marker bit once everything before it has come, or the first datagram of
// the next frame), counts the datagrams each frame spanned and those that
// never came, and hands the ordered slots to its subclass: while a frame is
// incomplete (the subclass may consume the in-order part), and once more as
// complete. A datagram with a sequence number beyond the buffer's reach is
// dropped; too many of them in a row reset the ordering, which then waits
// for the next marker bit.
//
// Subclasses turn slots into frame units of a decode FIFO: depac_vp8 (RFC
// 7741 payload) and depac_h264 (single NAL unit and FU-A packets). depac_raw
// passes each datagram to a plain function, unordered.
//
// Every datagram goes back to the pool exactly once: dropped ones by the
// depacketiser, the ones of pushed units by the FIFO. A slot whose datagram
// was consumed or discarded holds com_pkt_none.
//
// Outside bytes are untrusted: short headers and descriptors, and lengths that
// do not fit, drop the datagram with one (rate-limited) line.
#pragma once

#include "foundation/c3_obj.hpp"
#include "foundation/tdu_br.hpp"
#include "foundation/tdu_clock.hpp"
#include "peer/transport/com.hpp"
#include "peer/transport/rtph.hpp"

#include <atomic>
#include <cstdint>

inline constexpr int32_t DEPAC_ORD_BUF_SIZE = 1024;

extern const c3_class depac_class;
extern const c3_class depac_raw_class;

// Process-wide: datagrams spanned by the closed frames, and those of them
// that never came. Changed atomically on "rx_queue"; the rate controller
// reads them.
extern std::atomic<int32_t> depac_expected_count;
extern std::atomic<int32_t> depac_missing_count;

struct _depac : rtph_handler {
    com_pkt* ord_buf[DEPAC_ORD_BUF_SIZE] = {}; // slot i: sequence number base + i
    int32_t count = 0;                         // highest occupied slot + 1
    int32_t in_order_count = 0;                // first empty slot
    int32_t state = 0;        // 0 waiting for a first frame end, 1 between frames, 2 collecting
    uint16_t base = 0;        // sequence number of slot 0
    uint32_t timestamp = 0;   // RTP timestamp of the frame being collected
    int32_t score = 0;        // out-of-order score
    int32_t resync_delay = 0; // µs
    int32_t resync_max = 0;   // µs
    int32_t frame_number = 0;
    int32_t angle = 0;
    uint32_t pts_word = 0; // from the header extension
    bool pts_present = false;
    int32_t clock_offset = 0; // receiver minus sender, µs
    bool clock_offset_present = false;
    tdu_clock* clock = nullptr; // frame due times; NULL: the monotonic clock

    _depac() { clazz = &depac_class; }
    ~_depac() override;

    // The ordering; takes ownership of pkt.
    void packet(com_pkt* pkt) override;
    // The first frame end has been seen.
    virtual void on_sync() {}
    // The ordered slots [0, count); complete: the frame is closed.
    virtual void deliver(com_pkt** slots, int32_t count, bool complete);
    virtual void start() {}
    virtual void end() {}
    // Calls completion(ctx) once everything handed on before has been done.
    virtual void finish(void* ctx, void (*completion)(void*));
};

// A bare depacketiser: ordering and counters; each closed frame's datagrams
// go back to the pool.
c3_ref<_depac> depac_create();
// When collecting: the slots are delivered as complete (when any is spanned)
// and the ordering waits for a marker again; then end.
void depac_flush(_depac* me);

// Pass-through: fn(ctx, pkt) for every datagram, which fn then owns.
struct depac_raw : _depac {
    void (*fn)(void* ctx, com_pkt* pkt) = nullptr;
    void* ctx = nullptr;

    depac_raw() { clazz = &depac_raw_class; }
    void packet(com_pkt* pkt) override { fn(ctx, pkt); }
};

c3_ref<depac_raw> depac_raw_create(void (*fn)(void* ctx, com_pkt* pkt), void* ctx);

// ---- helpers of the subclasses ----------------------------------------------
inline bool _depac_marker(const com_pkt* p) {
    return (p->data[1] & 0x80) != 0;
}
inline uint32_t _depac_rtp_timestamp(const com_pkt* p) {
    return tdu_br_u32be_at(p->data + 4);
}
inline bool _depac_holds(const com_pkt* p) {
    return p != nullptr && p != com_pkt_none;
}
// Returns every datagram of slots [from, to) and leaves com_pkt_none there.
void _depac_free_slots(com_pkt** slots, int32_t from, int32_t to);
// The receive time (low 32 bits of tdu_mtime_us) of a time of a clock (µs
// of the monotonic clock's scale): what the connector would stamp then.
uint32_t _depac_receive_time(int64_t clock_us);
// Due time of a frame: the earlier of the receive time plus the resync
// maximum and the expected time plus the resync delay, as a time of the
// depacketiser's clock (µs). received / expected: in the connector's time
// base (low 32 bits of tdu_mtime_us); NULL for "now".
int64_t _depac_due(const _depac* me, const uint32_t* received, const uint32_t* expected);
