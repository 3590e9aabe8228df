// rtmp_dump: the text dump of every complete message that the RTMP
// connection receives, before it is handled.
//
// One header line per message ("  cs-03.0: Command Message (20)") and, for
// the types it knows, detail lines: protocol-control values, user-control
// events, the audio and video tag fields with the H.264 configuration
// record and NAL units, and the whole AMF0 content of command and data
// messages. A message skipped for its size (no bytes) gets its header line
// only; a Set Chunk Size message that is not 4 bytes long gets nothing.
// The dump reads only within the message, never changes it and stops the
// details of a message at the first read that would pass its end.
//
// Every line goes to the caller's sink, complete and without its newline;
// strings and property names of the server are escaped (control characters
// as \n, \r, \t or \xNN, the backslash doubled), so that no server text can
// make a line of its own or reach a terminal as an escape sequence. Numbers
// are formatted in the "C" locale. Library code prints nothing itself: the
// connection hands the lines to the log (rtmp_dump_to_log), a test program
// to its standard output.
//
// Plain functions: any thread, no state between calls.
#pragma once

#include "broadcast/rtmp_rx_cs.hpp"

#include <cstddef>
#include <cstdint>

// Receives one line (len bytes at text, NUL-terminated, no newline).
struct rtmp_dump_sink {
    void (*line)(void* ctx, const char* text, size_t len);
    void* ctx;
};

// Dumps the complete message on cs: bytes holds cs->length bytes, or is
// NULL for a message that was skipped.
void rtmp_dump_rx_msg(const rtmp_dump_sink* sink, const rtmp_rx_cs* cs, const uint8_t* bytes);

// Formats the header just parsed (basic_len basic header bytes, 1 to 3,
// then msg_len message header bytes, 0 to 15, at hdr) of a message on cs:
//   "[c3 ] cs_id=3 mt_id=20 len=42", "[03 000000 00002a1401000000] cs_id=..."
// (the basic header bytes, a blank, the message header bytes with a blank
// before the fourth). The text is cut to size (NUL-terminated when size >
// 0). Returns the length of the whole text, or -1030 (illegal argument,
// reported) for header lengths out of range.
int32_t rtmp_dump_format_header(const uint8_t* hdr, int32_t basic_len, int32_t msg_len, const rtmp_rx_cs* cs,
                                char* text, size_t size);

// A sink function that writes each line to the log at debug level, module
// "rtmp_dump" (ctx unused). The log writes a tab as "\t".
void rtmp_dump_to_log(void* ctx, const char* text, size_t len);
// True when the log takes the dump's lines (callers skip the work otherwise).
bool rtmp_dump_log_enabled();
