// Pan-tilt-zoom capability and state texts (PTZ_CAP and PTZ_STATE).
//
// Encoders write into buf (always terminated when size > 0), leave out an
// item that does not fit and everything after it, and return the length
// written. len -1 means NUL-terminated and a NULL text is empty. Misuse
// (NULL record, negative size, NULL buf with a size) returns
// TDU_ERR_ILLEGAL_ARGUMENT. Any thread; no shared state.
#pragma once

#include <cstdint>

inline constexpr int32_t PTZ_CAP_PAN_SPEED = 1;
inline constexpr int32_t PTZ_CAP_TILT_SPEED = 2;
inline constexpr int32_t PTZ_CAP_ZOOM = 4;
inline constexpr int32_t PTZ_CAP_ZOOM_RATE = 8;

struct ptz_cap {
    int32_t flags; // PTZ_CAP_*
    float real_zoom_max;
    float fake_zoom_max;
};

struct ptz_state {
    float z;      // zoom; NaN = not known
    float z_rate; // zoom rate; NaN = not known
};

int32_t ptz_cap_encode(const ptz_cap* cap, char* buf, int32_t size);
// Resets the record (flags 0, both maxima 1.0) and reads the text.
int32_t ptz_cap_decode(ptz_cap* cap, const char* text, int32_t len);
int32_t ptz_state_encode(const ptz_state* state, char* buf, int32_t size);
// Does not reset: absent keys keep the caller's values.
int32_t ptz_state_decode(ptz_state* state, const char* text, int32_t len);
