/*
 * Turns a received RTMP message into readable text lines and hands them one by one to a sink.
 * rtmp_dump_rx_msg prints a heading with the chunk stream and type, then lets a function for that
 * type walk the payload, or lets the AMF reader call the visitor functions. They all write through
 * one _printer, which lives for a single message and holds the unfinished line, the value index
 * and the nesting depth. A payload that ends early just ends the dump: the lines already printed
 * stand. Separately, rtmp_dump_format_header shows raw chunk header bytes as hex.
 */
#include "broadcast/rtmp_dump.hpp"

#include "broadcast/amf.hpp"
#include "foundation/tdu_br.hpp"
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"
#include "foundation/tdu_str.hpp"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

// RTMP message type ids, as they arrive in the type field of a message; 18 and 20 match
// RTMP_MSG_DATA and RTMP_MSG_COMMAND.
constexpr int32_t _set_chunk_size = 1;
constexpr int32_t _ack = 3;
constexpr int32_t _user_control = 4;
constexpr int32_t _window_ack_size = 5;
constexpr int32_t _set_peer_bandwidth = 6;
constexpr int32_t _audio = 8;
constexpr int32_t _video = 9;
constexpr int32_t _data = 18;
constexpr int32_t _command = 20;

// Collects one line from pieces and hands it to the sink.
struct _printer {
    const rtmp_dump_sink* sink;
    std::string line;
    int32_t index = 0; // of the next top-level AMF value
    int32_t depth = 0; // of nested AMF objects

    void vadd(const char* fmt, va_list ap) {
        char buf[256];
        int n = vsnprintf(buf, sizeof buf, fmt, ap);
        // vsnprintf returns the length the whole text would have had, so it is capped at the 255
        // characters that buf holds; a negative result adds nothing. Only the formatted piece is
        // cut, not the line.
        if (n > 0) line.append(buf, size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1);
    }

    // The format string counts as argument 2 because the hidden this pointer is argument 1.
    __attribute__((format(printf, 2, 3))) void add(const char* fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        vadd(fmt, ap);
        va_end(ap);
    }

    // A string reference of the server, escaped.
    void add_str(const uint8_t* s) { line += tdu_log_escape(amf_str_chars(s), amf_rd_u16(s)); }

    // Clearing the line even without a sink lets the same printer start the next one. The sink
    // gets a pointer into the line's own buffer, so it must copy any text it wants to keep.
    void end_line() {
        if (sink && sink->line) sink->line(sink->ctx, line.c_str(), line.size());
        line.clear();
    }

    // The last piece of a line.
    __attribute__((format(printf, 2, 3))) void print(const char* fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        vadd(fmt, ap);
        va_end(ap);
        end_line();
    }

    void indent() { line.append(size_t(3 + depth), '\t'); }
};

_printer* _p(void* ctx) {
    return static_cast<_printer*>(ctx);
}

// ---- AMF -------------------------------------------------------------------------------

void _num(void* ctx, double v) {
    _p(ctx)->print("\t%2d\tnum\t%g", _p(ctx)->index++, v);
}
void _bool(void* ctx, bool v) {
    _p(ctx)->print("\t%2d\tbool\t%s", _p(ctx)->index++, v ? "true" : "false");
}
// The server's text is appended by add_str instead of passing through a format, so it is not cut
// at 255 characters.
void _str(void* ctx, const uint8_t* s) {
    _printer* p = _p(ctx);
    p->add("\t%2d\tstr\t\"", p->index++);
    p->add_str(s);
    p->print("\"");
}
void _null(void* ctx) {
    _p(ctx)->print("\t%2d\tnull", _p(ctx)->index++);
}
void _undef(void* ctx) {
    _p(ctx)->print("\t%2d\tundefined", _p(ctx)->index++);
}
// An object takes one index as a whole; its properties are printed without numbers and do not
// advance the count.
void _obj_begin(void* ctx) {
    _p(ctx)->print("\t%2d\tobj\t{", _p(ctx)->index++);
}
void _obj_end(void* ctx) {
    _p(ctx)->print("\t\t}");
}

// The indent and the name of a property.
_printer* _prop(void* ctx, const uint8_t* name) {
    _printer* p = _p(ctx);
    p->indent();
    p->add_str(name);
    return p;
}
void _prop_num(void* ctx, const uint8_t* name, double v) {
    _prop(ctx, name)->print(" = %g", v);
}
void _prop_bool(void* ctx, const uint8_t* name, bool v) {
    _prop(ctx, name)->print(" = %s", v ? "true" : "false");
}
void _prop_str(void* ctx, const uint8_t* name, const uint8_t* s) {
    _printer* p = _prop(ctx, name);
    p->line += " = \"";
    p->add_str(s);
    p->print("\"");
}
void _prop_null(void* ctx, const uint8_t* name) {
    _prop(ctx, name)->print(" = null");
}
void _prop_undef(void* ctx, const uint8_t* name) {
    _prop(ctx, name)->print(" = undefined");
}
// The depth goes up after this line is printed and down before the closing brace is, so both stand
// at the same indent: at depth 0 they get 3 tabs and the properties between them 4.
void _prop_nested_begin(void* ctx, const uint8_t* name) {
    _prop(ctx, name)->print(" = {");
    _p(ctx)->depth++;
}
void _prop_nested_end(void* ctx) {
    _printer* p = _p(ctx);
    p->depth--;
    p->indent();
    p->print("}");
}

// Filled by position, so the order must follow the members of amf_visitor. The inner braces are
// its property callbacks, of which the first two stay unset.
const amf_visitor _amf_printer = {
    _num,
    _bool,
    _str,
    _null,
    _undef,
    _obj_begin,
    _obj_end,
    {nullptr, nullptr, _prop_num, _prop_bool, _prop_str, _prop_null, _prop_undef, _prop_nested_begin,
     _prop_nested_end},
};

// ---- media -----------------------------------------------------------------------------

void _audio_details(_printer* p, const rtmp_rx_cs* cs, tdu_br* br) {
    // One byte packs four fields: 0xAF reads as format 10 (AAC), r=3, s=1 and t=1.
    uint8_t b = tdu_br_u8(br);
    if (!tdu_br_ok(br)) return;
    p->print("\t\tsnd_format=%d len=%d ts=%u r=%d s=%d t=%d", b >> 4, cs->length, cs->timestamp, (b >> 2) & 3,
             (b >> 1) & 1, b & 1);
    if ((b >> 4) != 10) p->print("unsupported audio format %d", b >> 4);
    uint8_t packet_type = tdu_br_u8(br);
    if (!tdu_br_ok(br)) return;
    if (packet_type == 0 || packet_type == 1) {
        p->print(packet_type == 0 ? "\t\tAAC audio config" : "\t\tAAC audio data");
        // The size leaves out the two header bytes read above.
        p->print("\t\tsize=%d", cs->length - 2);
    } else {
        p->print("unsupported audio packet type %d", packet_type);
    }
}

// The parameter sets of an AVC decoder configuration record after its
// first 6 bytes: a count and the sets, each with a 2-byte length.
int32_t _parameter_sets(tdu_br* br, uint8_t count_mask) {
    // The mask drops bits that are not part of the count: 0xE1 with 0x1F gives 1 set. The loop
    // also tests the reader, so a false count in a short payload ends at the first failed read.
    int32_t count = tdu_br_u8(br) & count_mask;
    for (int32_t i = 0; i < count && tdu_br_ok(br); i++)
        tdu_br_skip(br, tdu_br_u16be(br));
    return count;
}

void _video_details(_printer* p, const rtmp_rx_cs* cs, tdu_br* br) {
    uint8_t b = tdu_br_u8(br);
    uint8_t packet_type = tdu_br_u8(br);
    uint32_t ctime = tdu_br_u24be(br);
    // A single test covers the three reads before it, 5 bytes in all. For a first byte of 0x17 the
    // line below shows frame type 1 and codec 7 (AVC).
    if (!tdu_br_ok(br)) return;
    p->print("\t\tframe_type=%d codec_id=%d pkt_type=%d ctime_ms=%u ts=%u", b >> 4, b & 15, packet_type,
             ctime, cs->timestamp);
    if ((b & 15) != 7) p->print("unsupported video codec %d", b & 15);
    switch (packet_type) {
    case 0: {
        uint8_t version = tdu_br_u8(br);
        uint8_t profile = tdu_br_u8(br);
        tdu_br_skip(br, 1); // profile compatibility
        uint8_t level = tdu_br_u8(br);
        // The low two bits hold the length size minus one, so 0xFF gives 4.
        uint8_t nal_len = uint8_t((tdu_br_u8(br) & 3) + 1);
        if (!tdu_br_ok(br)) return;
        p->print("\t\tH.264 avcC ver=%d profile=%d level=%d size_of_nal_unit_len=%d", version, profile, level,
                 nal_len);
        // Sequence sets come before picture sets in the record, so these two calls must keep their
        // order.
        int32_t sps_count = _parameter_sets(br, 0x1F);
        int32_t pps_count = _parameter_sets(br, 0xFF);
        if (!tdu_br_ok(br)) return;
        p->print("\t\t\tsps_count=%d pps_count=%d", sps_count, pps_count);
        return;
    }
    case 1:
        while (tdu_br_remaining(br) > 0) {
            uint32_t len = tdu_br_u32be(br);
            // The unit gets a reader of its own, so looking at its first byte does not move the
            // outer one off the next length. An empty unit fails that read and ends the dump. A
            // first byte of 0x65 gives id 5.
            tdu_br unit = tdu_br_block(br, len);
            uint8_t first = tdu_br_u8(&unit);
            if (!tdu_br_ok(br) || !tdu_br_ok(&unit)) return;
            p->print("\t\tH.264 NAL len=%u id=%d", len, first & 0x1F);
        }
        return;
    case 2:
        p->print("\t\tH.264 end of sequence");
        p->print("\t\tsize=%d", cs->length - 5);
        return;
    default:
        p->print("unsupported video packet type %d", packet_type);
    }
}

// ---- control ---------------------------------------------------------------------------

void _user_control_details(_printer* p, const rtmp_rx_cs* cs, tdu_br* br) {
    uint16_t event = tdu_br_u16be(br);
    if (!tdu_br_ok(br)) return;
    switch (event) {
    case 7:
        p->print("    ping response");
        return;
    case 6:
        p->print("    ping request");
        return;
    case 0:
        // The id needs 4 bytes after the 2 of the event; a shorter message shows 0.
        p->print("    stream begin (id=%u)", cs->length >= 6 ? tdu_br_u32be(br) : 0u);
        return;
    default:
        p->print("unsupported user control event %d", event);
    }
}

// Set Chunk Size has no name here because rtmp_dump_rx_msg prints it before asking.
const char* _type_name(int32_t type) {
    switch (type) {
    case _ack:
        return "Acknowledgement";
    case _user_control:
        return "User Control Message";
    case _window_ack_size:
        return "Window Acknowledgement Size";
    case _set_peer_bandwidth:
        return "Set Peer Bandwidth";
    case _audio:
        return "Audio Message";
    case _video:
        return "Video Message";
    case _data:
        return "Data Message";
    case _command:
        return "Command Message";
    default:
        return "Unknown Message";
    }
}

} // namespace

void rtmp_dump_rx_msg(const rtmp_dump_sink* sink, const rtmp_rx_cs* cs, const uint8_t* bytes) {
    // Keeps the decimal separator of %g a point whatever locale the process has set.
    tdu_c_locale_scope c_locale; // %g
    _printer p{sink, {}};
    tdu_br br;
    tdu_br_init(&br, bytes, bytes && cs->length > 0 ? size_t(cs->length) : 0);
    p.add("  cs-%02d.%u: ", cs->cs_id, cs->msg_stream_id);
    if (cs->type == _set_chunk_size) {
        // Leaving here drops the piece added above before any line has ended, so the sink sees
        // nothing of this message.
        if (!bytes || cs->length != 4) return;
        p.print("Set Chunk Size (%d) c_len=%u", cs->type, tdu_br_u32be(&br));
        return;
    }
    p.print("%s (%d)", _type_name(cs->type), cs->type);
    // Without a payload the heading is the whole dump.
    if (!bytes) return;
    switch (cs->type) {
    case _ack: {
        uint32_t seq = tdu_br_u32be(&br);
        if (tdu_br_ok(&br)) p.print("    seq=%u", seq);
        return;
    }
    case _user_control:
        _user_control_details(&p, cs, &br);
        return;
    case _audio:
        _audio_details(&p, cs, &br);
        return;
    case _video:
        _video_details(&p, cs, &br);
        return;
    case _data:
    case _command: {
        amf_cursor c;
        amf_init(&c, bytes, size_t(cs->length));
        amf_rd_all(&c, &p, &_amf_printer);
        return;
    }
    default:
        return;
    }
}

int32_t rtmp_dump_format_header(const uint8_t* hdr, int32_t basic_len, int32_t msg_len, const rtmp_rx_cs* cs,
                                char* text, size_t size) {
    // The upper limits are the largest RTMP headers: 3 basic bytes, and 11 message header bytes
    // plus 4 of extended timestamp.
    if (!hdr || !cs || basic_len < 1 || basic_len > 3 || msg_len < 0 || msg_len > 15)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "header of %d + %d bytes", basic_len, msg_len);
    std::string out = "[";
    char hex[4];
    for (int32_t i = 0; i < basic_len; i++) {
        snprintf(hex, sizeof hex, "%02x", hdr[i]);
        out += hex;
    }
    out += ' ';
    for (int32_t i = 0; i < msg_len; i++) {
        // Sets the 3-byte timestamp field apart from the rest, as in "[03 0000a1 000019...".
        if (i == 3) out += ' ';
        snprintf(hex, sizeof hex, "%02x", hdr[basic_len + i]);
        out += hex;
    }
    char tail[64];
    snprintf(tail, sizeof tail, "] cs_id=%d mt_id=%d len=%d", cs->cs_id, cs->type, cs->length);
    out += tail;
    // With size 0 the text pointer is not touched. The return value is the full length even when
    // the copy was cut, so a result of size or more means truncation.
    if (size > 0) tdu_strlcpy(text, out.c_str(), size);
    return int32_t(out.size());
}

// The text goes in as an argument, since a percent sign sent by the server would otherwise act as
// a format.
void rtmp_dump_to_log(void*, const char* text, size_t) {
    tdu_log("rtmp_dump", TDU_LOG_DEBUG, "%s", text);
}

// Asks about the same tag and level that rtmp_dump_to_log writes with; change them together.
bool rtmp_dump_log_enabled() {
    return tdu_log_enabled("rtmp_dump", TDU_LOG_DEBUG);
}
