// Real-time values: pan and tilt speeds, zoom and zoom rate.
//
// Only the latest value matters, so these travel as a block of floats in the
// header extension of pump packets (flag 0x04), repeated while they change
// and closed by one reliable RTV_FLUSH whose acknowledgement proves that a
// packet with the final values arrived.
//
// Block on the wire:
//   byte 0-1  mask, 16 bits, byte 0 high
//   byte 2    bits 6-7 kind (0..3), bits 0-5 bits 8-13 of the word count
//   byte 3    bits 0-7 of the word count
//   byte 4..  words (mask words big-endian, floats little-endian)
// The writer always writes kind 1: the mask holds the value bits and one
// float per set bit follows, in bit order.
#pragma once

#include "foundation/c3_obj.hpp"
#include "foundation/dispatch.hpp"
#include "peer/transport/ppcp.hpp"

#include <atomic>
#include <cstdint>

// Values exchanged with the owners; NaN: no value (input) or unchanged (output).
struct ptz_rtv {
    float pan_speed;
    float tilt_speed;
    float zoom_rate;
    float zoom;
};

// Value bits; the floats travel in this order.
inline constexpr uint32_t RTV_PAN_SPEED = 1;
inline constexpr uint32_t RTV_TILT_SPEED = 2;
inline constexpr uint32_t RTV_ZOOM = 4;
inline constexpr uint32_t RTV_ZOOM_RATE = 8;

// Send modes.
inline constexpr int32_t RTV_MODE_OFF = 0;
inline constexpr int32_t RTV_MODE_PAN_TILT = 1;
inline constexpr int32_t RTV_MODE_ALL = 2;

// Flush states.
inline constexpr int32_t RTV_FLUSH_IDLE = 0;
inline constexpr int32_t RTV_FLUSH_QUEUED = 1;
inline constexpr int32_t RTV_FLUSH_ACKED = 2;
inline constexpr int32_t RTV_FLUSH_FAILED = 3;

extern const c3_class rtv_class;

struct rtv : c3_obj {
    dispatch_queue* queue;             // retained: where RTV_FLUSH is queued
    _ppcp* ppcp;                       // not retained: the owner's channel
    std::atomic<float> values[4];      // in bit order: pan, tilt, zoom, zoom rate
    std::atomic<uint32_t> new_changes; // bits updated and not yet taken by the sending side
    std::atomic<uint8_t> updated;      // values are pending
    std::atomic<int32_t> flush_state;  // RTV_FLUSH_*
    uint8_t changed;                   // sending side: new bits taken since the last block
    uint32_t cached_mask;              // sending side
    int32_t cached_count;              // set bits of cached_mask
    uint32_t current_mask;             // sending side: values sent in every block
    int32_t repeat;                    // sending side
    uint32_t flushed_mask;             // current mask when the flush was queued
    std::atomic<int32_t> mode;         // RTV_MODE_*, set by the owner

    explicit rtv(_ppcp* channel);
    ~rtv() override;
};

c3_ref<rtv> rtv_create(_ppcp* ppcp);
void rtv_set_queue(rtv* me, dispatch_queue* queue);
void rtv_set_mode(rtv* me, int32_t mode);
// From the owner's queue. True when values became pending with this update
// (the owner then kicks its sender so that the first block leaves at once).
bool rtv_update(rtv* me, const ptz_rtv* values);
// On the sending queue, in this order: the size of the block to send now (0:
// nothing pending), writing it, and the sent notice.
int32_t rtv_pending_size(rtv* me);
void rtv_write(rtv* me, uint8_t* dst);
void rtv_sent(rtv* me);

// Receiving side: reads the block at data. Values of bits 1, 2, 4 and 8 that
// differ from *last (NaN counts as different) are stored in *last and put
// into *changed, whose other fields become NaN; *changed_count tells how many.
// Returns the bytes the block occupies, or TDU_ERR_BAD_FORMAT (not reported)
// for a truncated block or values running past it: the rest of the extension
// is then to be ignored.
int32_t rtv_parse_block(const uint8_t* data, int32_t length, ptz_rtv* last, ptz_rtv* changed,
                        int32_t* changed_count);
