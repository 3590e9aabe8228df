// AMF0 and the dump of received RTMP messages over any bytes: byte 0 is the
// message type, byte 1 the chunk stream id, the rest the message as a
// server sends it. The reader runs with and without a visitor; every dump
// line must be one line without control characters other than tabs (server
// text escaped).
#include "broadcast/amf.hpp"
#include "broadcast/rtmp_dump.hpp"
#include "foundation/tdu_log.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void _check_line(void*, const char* text, size_t len) {
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7F) abort();
    }
    if (text[len] != 0) abort();
}

void _prop_str(void*, const uint8_t* name, const uint8_t* value) {
    free(amf_str_dup(name));
    free(amf_str_dup(value));
    amf_str_cmp(name, "code");
}

void _str(void*, const uint8_t* value) {
    free(amf_str_dup(value));
    amf_str_cmp(value, "_result");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The reader's warnings are taken and dropped.
    static const bool quiet = [] {
        tdu_log_set_hook([](const char*, int, const char*, void*) {}, nullptr);
        return true;
    }();
    (void)quiet;
    if (size < 2 || size > 300000) return 0;
    const uint8_t* msg = data + 2;
    size_t len = size - 2;

    amf_cursor c;
    amf_init(&c, static_cast<const void*>(msg), len);
    amf_rd_all(&c, nullptr, nullptr);
    amf_visitor v = {};
    v.str = _str;
    v.props.str = _prop_str;
    amf_init(&c, static_cast<const void*>(msg), len);
    amf_rd_all(&c, nullptr, &v);
    amf_init(&c, static_cast<const void*>(msg), len);
    if (const uint8_t* s = amf_rd_str(&c)) amf_str_cmp(s, "onStatus");
    double d;
    amf_rd_num(&c, &d);
    amf_rd_obj(&c, nullptr, &v.props);

    rtmp_rx_cs cs = {};
    cs.cs_id = data[1];
    cs.msg_stream_id = 1;
    cs.type = data[0];
    cs.timestamp = 40;
    cs.length = int32_t(len);
    rtmp_dump_sink sink = {_check_line, nullptr};
    rtmp_dump_rx_msg(&sink, &cs, msg);
    rtmp_dump_rx_msg(&sink, &cs, nullptr);
    char text[96];
    if (len >= 18) rtmp_dump_format_header(msg, 1 + data[1] % 3, data[1] % 16, &cs, text, sizeof text);
    return 0;
}
