// Audio control: the input gain of a source's audio, the channels it has,
// their texts, and the hub that merges commands from the controller, the
// local side and the audio source (the small sibling of camera control).
//
// Encoders write into buf (always terminated when size > 0), leave out an
// item that does not fit and everything after it, and return the length
// written. Decoders reset the record first; unknown keys and words and
// values that do not parse completely are ignored; len -1 means
// NUL-terminated and a NULL text is empty. Misuse (NULL record, negative
// size, NULL buf with a size) returns TDU_ERR_ILLEGAL_ARGUMENT. The codecs run
// on any thread.
// The hub is not thread-safe: its owner calls it on one queue.
#pragma once

#include <cstdint>

inline constexpr int32_t AC_CAP_MAX_CHANNELS = 3;

struct ac_cmd {
    float igain; // input gain; NaN = not set
    int8_t seq;  // sequence number
};

struct ac_cap {
    uint8_t channel_count;                      // at most 3
    uint8_t channel_flags[AC_CAP_MAX_CHANNELS]; // bit 0: the channel has gain control
};

// Delivery flags.
inline constexpr int32_t AC_HUB_TO_SRC = 1; // to_src goes to the audio source
inline constexpr int32_t AC_HUB_TO_UI = 2;  // to_ui goes to the local side
inline constexpr int32_t AC_HUB_TO_CTL = 4; // to_ui goes to the controller

struct ac_hub {
    ac_cmd stat;    // merged state
    ac_cmd to_ui;   // record to announce
    ac_cmd to_src;  // record for the audio source
    int8_t src_seq; // the source's sequence number, put into to_src.seq
    int8_t ui_seq;  // sequence number of the announced state
};

int32_t ac_cmd_decode(ac_cmd* cmd, const char* text, int32_t len);
int32_t ac_cmd_encode(const ac_cmd* cmd, char* buf, int32_t size);
int32_t ac_cap_decode(ac_cap* cap, const char* text, int32_t len);
int32_t ac_cap_encode(const ac_cap* cap, char* buf, int32_t size);

// All fields zero.
void ac_hub_init(ac_hub* hub);
// A command of the controller (from_controller) or of the local side.
int32_t ac_hub_cmd(ac_hub* hub, const ac_cmd* cmd, bool from_controller);
// A change reported by the audio source; take_seq makes its seq the source's.
int32_t ac_hub_src_cmd(ac_hub* hub, const ac_cmd* report, bool take_seq);
// to_ui := stat: AC_HUB_TO_UI for the local side, or a new sequence number
// and AC_HUB_TO_CTL for the controller.
int32_t ac_hub_send_state(ac_hub* hub, bool to_controller);
// Copies src into dst unless src is NaN.
void ac_copy_valid(float* dst, float src);
