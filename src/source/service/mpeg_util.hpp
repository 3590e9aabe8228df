// MPEG system-layer clock fields as seconds, and a hexadecimal dump of bytes
// to standard output.
#pragma once

#include <cstdint>

// The 33-bit PTS or DTS of a PES header (5 bytes, marker bits ignored) / 90 kHz.
double mpeg_pes_ts_seconds(const uint8_t* p);
// The system clock reference of an MPEG-2 program-stream pack header (the 6
// bytes after the pack start code): (base x 300 + extension) / 27 MHz.
double mpeg_pack_scr_seconds(const uint8_t* p);
// Prints "%02x" per byte, a blank between bytes and two before the ninth of a
// line, sixteen bytes a line; a last partial line ends with a newline too.
void hex_dump(const uint8_t* bytes, int32_t length);
