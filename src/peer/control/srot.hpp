// The detected device rotation text (command 79): "ddrot=<degrees>".
// Any thread; no shared state.
#pragma once

#include <cstdint>

// Writes the text into buf (always terminated when size > 0; left out when
// it does not fit) and returns the length written; TDU_ERR_ILLEGAL_ARGUMENT
// for a negative size or a NULL buf with a size.
int32_t srot_state_encode(char* buf, int32_t size, int32_t rotation);
// The last "ddrot" value that parses as a decimal integer, 0 when none does.
// len -1 means NUL-terminated (as for every other control text; a length of
// 0 is an empty payload, never a reason to look for a terminator); a NULL
// text is empty.
int32_t srot_state_decode(const char* text, int32_t len);
