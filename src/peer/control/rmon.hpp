// Storage and battery state texts (STORAGE_STATE and BATTERY_STATE).
//
// Encoders write into buf (always terminated when size > 0), leave out an
// item that does not fit and everything after it, and return the length
// written. Decoders reset the record first; len -1 means NUL-terminated and
// a NULL text is empty. Misuse (NULL record, negative size, NULL buf with a
// size) returns TDU_ERR_ILLEGAL_ARGUMENT. Any thread; no shared state.
#pragma once

#include <cstdint>

struct rmon_storage_state {
    int64_t free_size; // bytes; -1 = not known
    int64_t used_size; // bytes; -1 = not known
};

struct rmon_battery_state {
    int32_t state; // 0 not known, 1 "u", 2 "p" (the battery monitor's two states)
    float level;   // NaN = not known
};

int32_t rmon_storage_state_encode(const rmon_storage_state* state, char* buf, int32_t size);
int32_t rmon_storage_state_decode(rmon_storage_state* state, const char* text, int32_t len);
// Multiplier of a size unit ("B", "KiB", "MiB", "GiB", "TiB", "PiB"), 0 for
// any other word; len -1 means NUL-terminated.
int64_t rmon_size_unit(const char* word, int32_t len);
int32_t rmon_battery_state_encode(const rmon_battery_state* state, char* buf, int32_t size);
int32_t rmon_battery_state_decode(rmon_battery_state* state, const char* text, int32_t len);
