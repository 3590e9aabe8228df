/*
 * Carries the newest pan, tilt and zoom values to the other side, repeating them until they are
 * acknowledged, and parses such blocks on receipt. rtv_update stores values and change bits in
 * atomics; the sending side collects the bits in rtv_pending_size and writes the block in
 * rtv_write, in that order. Once a value set has been repeated enough, rtv_write has a flush
 * command queued, and its acknowledgement clears the values it covered. The masks and the repeat
 * count belong to the sending side alone, so callbacks report only through flush_state.
 */
#include "peer/transport/rtv.hpp"

#include "foundation/tdu_br.hpp"
#include "foundation/tdu_bw.hpp"
#include "foundation/tdu_err.hpp"

#include <bit>
#include <cmath>
#include <new>

const c3_class rtv_class = {"rtv", &c3_obj_class};

namespace {

// The order must follow ascending bits: rtv_write emits floats in this order, and the parser finds
// each by counting the lower bits set.
constexpr uint32_t VALUE_BITS[4] = {RTV_PAN_SPEED, RTV_TILT_SPEED, RTV_ZOOM, RTV_ZOOM_RATE};
// The write that picks up a change sets 5 and the next five count down to 0, so a block goes out
// six times before its flush is queued.
constexpr int32_t REPEATS = 5;

// Word index of a block's words: mask words big-endian, floats little-endian.
uint32_t _word_be(tdu_br words, int32_t index) {
    tdu_br_skip(&words, 4 * size_t(index));
    return tdu_br_u32be(&words);
}

float _word_f32le(tdu_br words, int32_t index) {
    tdu_br_skip(&words, 4 * size_t(index));
    return tdu_br_f32le(&words);
}

// Releases the reference rtv_write took for the command. The mask is left to the next rtv_write,
// which runs on the sending side.
void _flush_acked(void* ctx, int32_t /*result*/) {
    rtv* me = static_cast<rtv*>(ctx);
    me->flush_state.store(RTV_FLUSH_ACKED);
    c3_release(me);
}

} // namespace

rtv::rtv(_ppcp* channel) : queue(dispatch_get_main_queue()), ppcp(channel) {
    clazz = &rtv_class;
    c3_retain(queue);
    for (auto& v : values)
        v.store(NAN, std::memory_order_relaxed);
    new_changes.store(0);
    updated.store(0);
    flush_state.store(RTV_FLUSH_IDLE);
    changed = 0;
    cached_mask = 0;
    cached_count = 0;
    current_mask = 0;
    repeat = 0;
    flushed_mask = 0;
    mode.store(RTV_MODE_OFF);
}

rtv::~rtv() {
    c3_release(queue);
}

c3_ref<rtv> rtv_create(_ppcp* ppcp) {
    rtv* me = new (std::nothrow) rtv(ppcp);
    if (!me) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "out of memory");
    return c3_ref<rtv>::adopt(me);
}

void rtv_set_queue(rtv* me, dispatch_queue* queue) {
    // Retained before the old one is released, so setting the same queue again cannot destroy it.
    c3_retain(queue);
    c3_release(std::exchange(me->queue, queue));
}

void rtv_set_mode(rtv* me, int32_t mode) {
    me->mode.store(mode);
}

// NaN in a field means no new value for it. Returns true only for the first accepted update since
// everything was last acknowledged; later ones join the block already being repeated.
bool rtv_update(rtv* me, const ptz_rtv* values) {
    int32_t mode = me->mode.load();
    if (mode == RTV_MODE_OFF || !values) return false;
    const float in[4] = {values->pan_speed, values->tilt_speed, values->zoom, values->zoom_rate};
    uint32_t bits = 0;
    for (int i = 0; i < 4; i++) {
        if (std::isnan(in[i])) continue;
        me->values[i].store(in[i], std::memory_order_relaxed);
        bits |= VALUE_BITS[i];
    }
    if (mode == RTV_MODE_PAN_TILT) {
        // Pan and tilt count only as a pair in this mode, and zoom is not announced.
        if ((bits & (RTV_PAN_SPEED | RTV_TILT_SPEED)) != (RTV_PAN_SPEED | RTV_TILT_SPEED)) return false;
        bits = RTV_PAN_SPEED | RTV_TILT_SPEED;
    } else if (!bits) {
        return false;
    }
    // Set after the values are stored, so a sender that sees a bit also reads a value at least
    // that new.
    me->new_changes.fetch_or(bits);
    return me->updated.exchange(1) == 0;
}

int32_t rtv_pending_size(rtv* me) {
    // Taking and clearing in one step loses no bit set at the same moment; such a bit is simply
    // found by the next call.
    uint32_t bits = me->new_changes.exchange(0);
    if (bits) {
        me->changed = 1;
        me->current_mask |= bits;
    }
    if (me->current_mask != me->cached_mask) {
        me->cached_mask = me->current_mask;
        me->cached_count = std::popcount(me->current_mask);
    }
    // One header word plus one word per value: two values give 12 bytes, all four give 20.
    return me->current_mask ? 4 + 4 * me->cached_count : 0;
}

void rtv_write(rtv* me, uint8_t* dst) {
    if (!me->current_mask) return;
    tdu_bw w;
    tdu_bw_init(&w, dst, 4 + 4 * size_t(me->cached_count));
    tdu_bw_u16be(&w, me->current_mask & 0xFF);
    tdu_bw_u16be(&w, (1u << 14) | uint32_t(me->cached_count)); // kind 1, word count
    for (int i = 0; i < 4; i++) {
        // Read at writing time, so a repeat carries the latest value and not the one first sent.
        if (me->current_mask & VALUE_BITS[i]) tdu_bw_f32le(&w, me->values[i].load(std::memory_order_relaxed));
    }
    TDU_ASSERT(tdu_bw_ok(&w));

    if (me->changed) {
        me->changed = 0;
        me->repeat = REPEATS;
        // An acknowledgement still on its way covers older values. With an empty mask it clears
        // nothing, and the new ones go through their own repeats and flush. This must precede the
        // switch below.
        me->flushed_mask = 0;
    } else if (me->repeat > 0) {
        me->repeat--;
    }

    switch (me->flush_state.load()) {
    case RTV_FLUSH_FAILED:
        // The flush command could not be queued; five more writes pass before the next attempt.
        me->repeat = REPEATS;
        me->flush_state.store(RTV_FLUSH_IDLE);
        break;
    case RTV_FLUSH_ACKED:
        me->current_mask &= ~me->flushed_mask;
        // Lets the next rtv_update return true again.
        if (!me->current_mask) me->updated.store(0);
        me->flush_state.store(RTV_FLUSH_IDLE);
        break;
    case RTV_FLUSH_IDLE:
        if (me->repeat == 0) {
            me->flushed_mask = me->current_mask;
            // Set before dispatching, so later writes do not queue a second flush while this one
            // is open. The block itself goes on being sent meanwhile.
            me->flush_state.store(RTV_FLUSH_QUEUED);
            // Keeps the object alive until the acknowledgement, or until the failure branch below,
            // which releases it in the callback's place.
            c3_retain(me);
            dispatch_async_f(me->queue, me, [](void* ctx) {
                rtv* r = static_cast<rtv*>(ctx);
                if (ppcp_put_cmd(r->ppcp, PPCP_CMD_RTV_FLUSH, nullptr, 0, _flush_acked, r) < 0) {
                    r->flush_state.store(RTV_FLUSH_FAILED);
                    c3_release(r);
                }
            });
        }
        break;
    default:
        break;
    }
}

void rtv_sent(rtv*) {}

// Returns the bytes used by the block, so a caller can step over it. Every format check comes
// before the first write to last, so a bad block leaves the known values as they were.
int32_t rtv_parse_block(const uint8_t* data, int32_t length, ptz_rtv* last, ptz_rtv* changed,
                        int32_t* changed_count) {
    *changed = ptz_rtv{NAN, NAN, NAN, NAN};
    *changed_count = 0;
    if (length < 4) return TDU_ERR_BAD_FORMAT;
    tdu_br r;
    tdu_br_init(&r, data, size_t(length));
    uint32_t block_mask = tdu_br_u16be(&r);
    uint32_t kind_count = tdu_br_u16be(&r);
    // The top two bits are the kind and the low 14 the word count: 0x4002 is kind 1 with 2 words,
    // 12 bytes in all.
    int32_t kind = int32_t(kind_count >> 14);
    int32_t count = int32_t(kind_count & 0x3FFF);
    tdu_br words = tdu_br_block(&r, 4 * size_t(count));
    if (!tdu_br_ok(&words)) return TDU_ERR_BAD_FORMAT;

    uint32_t value_mask = 0;
    int32_t first = 0; // word at which the floats begin
    switch (kind) {
    case 0:
        value_mask = RTV_PAN_SPEED | RTV_TILT_SPEED;
        break;
    case 1:
        value_mask = block_mask;
        break;
    case 2:
        // One item word per set bit of the block mask; bit 0 is the value mask.
        first = std::popcount(block_mask);
        if (first > count) return TDU_ERR_BAD_FORMAT;
        if (block_mask & 1) value_mask = _word_be(words, 0);
        break;
    default: {
        // One group word per set bit of the block mask, then the items the
        // group words list; item bit 0 of the group of mask bit 0 is the
        // value mask.
        int32_t groups = std::popcount(block_mask);
        if (groups > count) return TDU_ERR_BAD_FORMAT;
        int32_t items = 0;
        for (int32_t g = 0; g < groups; g++)
            items += std::popcount(_word_be(words, g));
        // Two group words that list three items put the first float at word 5.
        first = groups + items;
        if (first > count) return TDU_ERR_BAD_FORMAT;
        if ((block_mask & 1) && (_word_be(words, 0) & 1)) value_mask = _word_be(words, groups);
        break;
    }
    }
    // Counts all bits of the mask, including ones not known here, since their floats take up words
    // too.
    if (first + std::popcount(value_mask) > count) return TDU_ERR_BAD_FORMAT;

    float* last_fields[4] = {&last->pan_speed, &last->tilt_speed, &last->zoom, &last->zoom_rate};
    float* out_fields[4] = {&changed->pan_speed, &changed->tilt_speed, &changed->zoom, &changed->zoom_rate};
    for (int i = 0; i < 4; i++) {
        if (!(value_mask & VALUE_BITS[i])) continue;
        // Floats are in bit order over every set bit of the value mask.
        int32_t index = first + std::popcount(value_mask & (VALUE_BITS[i] - 1));
        // For a mask of 1011 in binary and the bit 1000, two lower bits are set, so the float is
        // word first + 2.
        float v = _word_f32le(words, index);
        // NaN equals nothing, so a field of last that is still NaN makes its first value count as
        // a change.
        if (v == *last_fields[i]) continue;
        *last_fields[i] = v;
        *out_fields[i] = v;
        (*changed_count)++;
    }
    return 4 + 4 * count;
}
