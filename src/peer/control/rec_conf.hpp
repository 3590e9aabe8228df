// Recording configuration: the container, encoders and bit rates a
// controller asks for when it starts a recording, with its text form. The
// text may share a payload with other keys (the start-record command's
// name and ids), which the decoder skips. Any thread; no shared state.
#pragma once

#include <cstdint>

inline constexpr int32_t REC_CONF_MAGIC = 0x5BB40237;

struct rec_conf {
    int32_t magic;                       // REC_CONF_MAGIC, set by whoever prepares the record
    int32_t format;                      // "fmt": 0 not set, 1 "mov", 2 "caf", 3 "seg" (segmented recording)
    int32_t v_enc;                       // "venc": codec identifier
    int32_t v_bit_rate;                  // "vbr": 0 not set
    bool v_bit_rate_scale_with_encoding; // "vbrsm=e"
    float v_fragment_interval;           // "vfi": carried as given; 0 not set
    float v_gop_duration;                // "vgd": carried as given; 0 not set
    int32_t a_enc;                       // "aenc": codec identifier
    int32_t a_bit_rate;                  // "abr": 0 not set
};

// Writes the items that are set, joined by ';', into buf (always terminated
// when size > 0); an item that does not fit is left out with everything
// after it. Returns the length of the whole text, so a result >= size means
// items were left out; TDU_ERR_ILLEGAL_ARGUMENT for a NULL record, a
// negative size or a NULL buf with a size. The magic is asserted.
int32_t rec_conf_encode(const rec_conf* conf, char* buf, int32_t size);
// Updates the fields whose keys the text holds; other keys are ignored and
// absent keys leave their fields as they were. len -1 means NUL-terminated;
// a NULL text is empty. The magic is asserted.
int32_t rec_conf_decode(rec_conf* conf, const char* text, int32_t len);
// "mov", "caf", "seg" for 1 to 3, else "-".
const char* rec_conf_fmt_name(int32_t format);
// 1, 2, 3 for exactly "mov", "caf", "seg", else 0; len -1 means
// NUL-terminated and a NULL text gives 0.
int32_t rec_conf_fmt_decode(const char* text, int32_t len);
