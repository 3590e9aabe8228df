// Camera control: the capability record a source announces and the
// command/state record both ends exchange, with their texts in the two
// generations of the protocol (first generation for controllers of version
// 1.0 to 1.7, second generation for 1.8 and later).
//
// Encoders write as much of the text as fits into buf (always terminated
// when size > 0) and return the length the whole text needs, so a result
// >= size means the text was cut. Decoders reset the record and then take
// what the text holds; unknown keys and words, and values that do not parse
// completely, leave the reset value. text may be NULL (empty); len -1 means
// NUL-terminated. Misuse (NULL record, negative size, NULL buf with a size)
// returns TDU_ERR_ILLEGAL_ARGUMENT. Any thread; no shared state.
#pragma once

#include <cstdint>

// Bits 0-2 of focus_mode and expo_mode hold the mode, bits 3-4 the focus
// range or the exposure bias switch.
inline constexpr uint8_t CC_MODE_MASK = 0x07;
inline constexpr uint8_t CC_RANGE_MASK = 0x18;
// The focus modes (focus_mode bits 0-2); exposure and white balance use
// 1 to 3 alike.
inline constexpr uint8_t CC_FOCUS_AUTO = 1;   // "a"
inline constexpr uint8_t CC_FOCUS_SINGLE = 2; // "s"
inline constexpr uint8_t CC_FOCUS_LOCKED = 3; // "l"
inline constexpr uint8_t CC_FOCUS_MANUAL = 4; // "m"
// The focus range restriction (focus_mode bits 3-4).
inline constexpr uint8_t CC_FOCUS_RANGE_NONE = 8; // "n"
inline constexpr uint8_t CC_FOCUS_RANGE_SWL = 16; // "swl"
inline constexpr uint8_t CC_FOCUS_RANGE_LWL = 24; // "lwl"
// Exposure (bits 0-2 of expo_mode) and white balance that follow the focus.
inline constexpr uint8_t CC_EXPO_FOLLOWS_FOCUS = 5; // "f"
inline constexpr uint8_t CC_WBAL_FOLLOWS_FOCUS = 6; // "f"
// The torch modes (torch_mode).
inline constexpr uint8_t CC_TORCH_OFF = 1;
inline constexpr uint8_t CC_TORCH_ON = 2;
inline constexpr uint8_t CC_TORCH_DIM = 3;   // at torch_level
inline constexpr uint8_t CC_TORCH_TALLY = 4; // lit while the source is live

struct cc_cap {
    // bit 0: stabilisation available; bit 1: the enhanced standard ("std+")
    uint8_t general;
    // 1 "a", 2 "s", 4 "l", 8 "m", 16 and 32 point of interest, 64 "swl", 128 "lwl"
    uint8_t focus;
    // 1 "a", 2 "s", 4 "l", 8 "m" (with ranges), 16 "f", 32 "bias" (with range), 64 and 128 point of interest
    uint8_t expo;
    // 1 "a", 2 "s", 4 "l", 8 "tt" (with ranges), 16 "gc", 32 "f"
    uint8_t wbal;
    // 1 "onoff", 2 "dim", 4 "tally"
    uint8_t torch;
    // Ranges; NaN = unknown.
    float expo_bias_min;
    float expo_bias_max;
    float expo_aperture_min;
    float expo_aperture_max;
    float expo_time_min;
    float expo_time_max;
    float expo_iso_min;
    float expo_iso_max;
    float wbal_temp_min;
    float wbal_temp_max;
    float wbal_tint_min;
    float wbal_tint_max;
    // Seconds of delay that stabilisation adds; NaN = unknown.
    float extra_latency_for_stab;
};

struct cc_poi {
    float x;
    float y;
};

// Unset floats are NaN and unset modes 0; unset fields are left out of every
// text and leave the receiver's value unchanged.
struct cc_cmd {
    cc_poi poi;
    float focus_level;
    float expo_aperture;
    float expo_iso;
    float expo_time;
    float expo_bias;
    float wbal_temp;
    float wbal_tint;
    float torch_level;
    // bits 0-2 CC_FOCUS_*: 1 "a", 2 "s", 3 "l", 4 "m"; bits 3-4 the range
    // CC_FOCUS_RANGE_*: 8 "n", 16 "swl", 24 "lwl"
    uint8_t focus_mode;
    // bits 0-2: 1 "a", 2 "s", 3 "l", 4 "m", 5 "f" (follows focus); bits 3-4: 8 "boff", 16 "bon"
    uint8_t expo_mode;
    // 1 "a", 2 "s", 3 "l", 4 "gc", 5 "tt", 6 "f" (follows focus)
    uint8_t wbal_mode;
    // bits 0-1 the setting: 1 "std", 2 "off"; bits 2-3 the status: 4 "ok", 8 "bad"
    uint8_t stab_mode;
    // CC_TORCH_*: 1 off, 2 on, 3 dim (with torch_level), 4 tally
    uint8_t torch_mode;
    // Sequence number of the state the sender last knew.
    uint8_t seq;
    // Apply at once.
    bool now;
};

// All flags 0, all floats NaN.
void cc_cap_reset(cc_cap* cap);
// All floats NaN; modes, seq and now 0.
void cc_cmd_reset(cc_cmd* cmd);

int32_t cc_n1_cap_encode(const cc_cap* cap, char* buf, int32_t size);
int32_t cc_n2_cap_encode(const cc_cap* cap, char* buf, int32_t size);
int32_t cc_n1_cap_decode(cc_cap* cap, const char* text, int32_t len);
int32_t cc_n2_cap_decode(cc_cap* cap, const char* text, int32_t len);
int32_t cc_n1_cmd_encode(const cc_cmd* cmd, char* buf, int32_t size);
int32_t cc_n2_cmd_encode(const cc_cmd* cmd, char* buf, int32_t size);
int32_t cc_n1_cmd_decode(cc_cmd* cmd, const char* text, int32_t len);
int32_t cc_n2_cmd_decode(cc_cmd* cmd, const char* text, int32_t len);
