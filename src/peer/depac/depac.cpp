/*
 * Puts received RTP datagrams into per-frame order and passes them to the subclass through
 * deliver. packet runs a three-state machine: it waits for a marker bit, then for a new timestamp,
 * then fills ord_buf relative to base. Closing a frame moves base past the slots it spanned, so
 * the next frame is numbered from there. The slot array is shared with the subclass, which
 * overwrites what it consumes; the rest of a closed frame is freed here.
 */
#include "peer/depac/depac.hpp"

#include "foundation/tdu_br.hpp"
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"
#include "foundation/tdu_thread.hpp"

#include <algorithm>
#include <cstring>
#include <new>

const c3_class depac_class = {"depac", nullptr};
const c3_class depac_raw_class = {"depac_raw", &depac_class};

std::atomic<int32_t> depac_expected_count{0};
std::atomic<int32_t> depac_missing_count{0};

namespace {

constexpr const char* kModule = "depac";
constexpr int32_t kScoreReset = 10;

void _reset_frame(_depac* me) {
    me->count = 0;
    me->in_order_count = 0;
    me->score = 0;
    memset(me->ord_buf, 0, sizeof me->ord_buf);
}

// Hands the frame over as complete and counts what it spanned and lacked.
void _deliver_complete(_depac* me, bool counted) {
    if (me->count <= 0) return;
    int32_t missing = 0;
    // Only nullptr means that a datagram never came; com_pkt_none marks one that came and was
    // used. The count is taken before deliver may rewrite the slots.
    for (int32_t i = 0; i < me->count; i++)
        if (me->ord_buf[i] == nullptr) missing++;
    me->deliver(me->ord_buf, me->count, true);
    // Whatever the subclass left in the slots of a closed frame goes back.
    _depac_free_slots(me->ord_buf, 0, me->count);
    if (counted) {
        depac_expected_count.fetch_add(me->count);
        depac_missing_count.fetch_add(missing);
    }
}

} // namespace

_depac::~_depac() {
    _depac_free_slots(ord_buf, 0, DEPAC_ORD_BUF_SIZE);
}

void _depac_free_slots(com_pkt** slots, int32_t from, int32_t to) {
    for (int32_t i = from; i < to; i++) {
        if (_depac_holds(slots[i])) {
            com_pkt_free(slots[i]);
            slots[i] = com_pkt_none;
        }
    }
}

uint32_t _depac_receive_time(int64_t clock_us) {
    return static_cast<uint32_t>(clock_us - static_cast<int64_t>(tdu_process_start_mach_time() / 1000));
}

int64_t _depac_due(const _depac* me, const uint32_t* received, const uint32_t* expected) {
    // Receive times (and, through the clock offset, expected times) count
    // from the process start, as the connector stamps them (tdu_mtime_us);
    // due times are times of the depacketiser's clock, the one the throttle
    // compares with its frame clock.
    const int64_t now = tdu_clock_now(me->clock) / 1000;
    const uint32_t now32 = _depac_receive_time(now);
    const uint32_t r = received ? *received : now32;
    const uint32_t e = expected ? *expected : now32;
    // Signed 32-bit differences from now stay right when the microsecond counts wrap. With now32
    // 1000, received 900 and resync_max 500, a is 400; with expected 800 and resync_delay 100, b
    // is -100, so the frame was due 100 µs ago.
    const int32_t a = static_cast<int32_t>(r + static_cast<uint32_t>(me->resync_max) - now32);
    const int32_t b = static_cast<int32_t>(e + static_cast<uint32_t>(me->resync_delay) - now32);
    return now + std::min(a, b);
}

void _depac::deliver(com_pkt**, int32_t, bool) {}

void _depac::finish(void* ctx, void (*completion)(void*)) {
    completion(ctx);
}

void _depac::packet(com_pkt* pkt) {
    if (pkt->length < 12) {
        TDU_LOG_LIMITED(kModule, TDU_LOG_WARNING, "depac: WARNING: short datagram of %d bytes dropped",
                        pkt->length);
        com_pkt_free(pkt);
        return;
    }
    const bool marker = _depac_marker(pkt);
    const uint16_t seq = tdu_br_u16be_at(pkt->data + 2);
    const uint32_t ts = _depac_rtp_timestamp(pkt);
    if (state == 0) {
        if (marker) {
            // The marked datagram is dropped too, since the start of its frame may have been
            // missed. Slot 0 becomes the number after it, with 0 following 65535.
            base = static_cast<uint16_t>(seq + 1);
            timestamp = ts;
            tdu_log(kModule, TDU_LOG_INFO, "depac: initial state: seq=%d", base);
            state = 1;
            com_pkt_free(pkt);
            on_sync();
        } else {
            com_pkt_free(pkt);
        }
        return;
    }
    if (state == 1) {
        // The rest of the frame that was closed already.
        if (ts == timestamp) {
            com_pkt_free(pkt);
            return;
        }
        timestamp = ts;
        _reset_frame(this);
        state = 2;
    }
    // The 16-bit subtraction copes with the wrap: base 65534 and seq 1 give ord 3. A datagram
    // older than base gives a huge value (base 100, seq 98: 65534) and fails the range check
    // below.
    uint16_t ord = static_cast<uint16_t>(seq - base);
    if (ts != timestamp && ord < DEPAC_ORD_BUF_SIZE) {
        // The first datagram of the next frame while this one is open.
        _deliver_complete(this, true);
        base = static_cast<uint16_t>(base + count);
        timestamp = ts;
        _reset_frame(this);
        // The slot is worked out again from the moved base. With base 100 and count 5, seq 107
        // goes from ord 7 to ord 2, which leaves slots 0 and 1 as gaps of the new frame.
        ord = static_cast<uint16_t>(seq - base);
    }
    if (ord >= DEPAC_ORD_BUF_SIZE) {
        TDU_LOG_LIMITED(kModule, TDU_LOG_WARNING, "depac: WARNING: out-of-order packet: seq=%d ord=%d", seq,
                        static_cast<int16_t>(ord));
        com_pkt_free(pkt);
        // Five of these straight after a frame's reset reach the limit of 10; each datagram
        // accepted in between takes 3 off.
        score += 2;
        if (score >= kScoreReset) {
            tdu_log(kModule, TDU_LOG_WARNING, "depac: WARNING: too many out-of-order packets => reset");
            _deliver_complete(this, true);
            state = 0;
        }
        return;
    }
    // com_pkt_none also counts as occupied, so a repeat is still caught after the subclass has
    // consumed the first copy.
    if (ord_buf[ord] != nullptr) {
        TDU_LOG_LIMITED(kModule, TDU_LOG_WARNING, "depac: WARNING: packet got twice: seg=%d ord=%d", seq,
                        ord);
        com_pkt_free(pkt);
        return;
    }
    score -= 3;
    ord_buf[ord] = pkt;
    count = std::max<int32_t>(count, ord + 1);
    // Filling a gap can join datagrams that came early: with slots 3 and 4 occupied, the arrival
    // of slot 2 moves in_order_count from 2 to 5.
    if (ord == in_order_count) {
        while (in_order_count < DEPAC_ORD_BUF_SIZE && ord_buf[in_order_count] != nullptr)
            in_order_count++;
    }
    if (marker && in_order_count == count) {
        _deliver_complete(this, true);
        base = static_cast<uint16_t>(base + count);
        state = 1;
    } else {
        deliver(ord_buf, count, false);
    }
}

c3_ref<_depac> depac_create() {
    auto* me = new (std::nothrow) _depac();
    if (!me) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "out of memory while creating a DEPAC object");
    return c3_ref<_depac>::adopt(me);
}

void depac_flush(_depac* me) {
    // A frame cut off here stays out of the loss counters. It is delivered before end, so the
    // subclass can still push its last units.
    if (me->state == 2) {
        _deliver_complete(me, false);
        me->state = 0;
    }
    me->end();
}

c3_ref<depac_raw> depac_raw_create(void (*fn)(void* ctx, com_pkt* pkt), void* ctx) {
    auto* me = new (std::nothrow) depac_raw();
    if (!me) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "out of memory while creating a DEPAC_RAW object");
    me->fn = fn;
    me->ctx = ctx;
    return c3_ref<depac_raw>::adopt(me);
}
