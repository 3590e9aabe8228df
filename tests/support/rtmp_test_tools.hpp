// Helpers of the RTMP tests, the rtmp_dump program and the RTMP fuzz target:
// server chunks as byte arrays, a recorded server played over a socket, and
// a dump sink that checks every line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace rtmp_test {

using bytes = std::vector<uint8_t>;

// The basic header bytes of chunk stream cs with header form 0.
inline bytes basic_header(int32_t cs) {
    if (cs <= 63) return {uint8_t(cs)};
    if (cs <= 319) return {0x00, uint8_t(cs - 64)};
    return {0x01, uint8_t((cs - 64) & 0xFF), uint8_t((cs - 64) >> 8)};
}

inline bytes ext_timestamp(uint32_t ts) {
    if (ts < 0xFFFFFF) return {};
    return {uint8_t(ts >> 24), uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts)};
}

// A form-0 chunk header (the extended timestamp from 0xFFFFFF on).
inline bytes header0(int32_t cs, uint32_t ts, uint32_t len, uint8_t type, uint32_t msid) {
    bytes out = basic_header(cs);
    uint32_t t = ts >= 0xFFFFFF ? 0xFFFFFF : ts;
    const bytes m = {uint8_t(t >> 16),
                     uint8_t(t >> 8),
                     uint8_t(t),
                     uint8_t(len >> 16),
                     uint8_t(len >> 8),
                     uint8_t(len),
                     type,
                     uint8_t(msid),
                     uint8_t(msid >> 8),
                     uint8_t(msid >> 16),
                     uint8_t(msid >> 24)};
    out.insert(out.end(), m.begin(), m.end());
    bytes ext = ext_timestamp(ts);
    out.insert(out.end(), ext.begin(), ext.end());
    return out;
}

// A message as a server sends it: a form-0 header and form-3 continuations
// of chunk bytes each (repeating the extended timestamp).
inline bytes chunked(int32_t cs, uint32_t ts, uint8_t type, uint32_t msid, const bytes& payload,
                     size_t chunk = 128) {
    bytes out = header0(cs, ts, uint32_t(payload.size()), type, msid);
    bytes cont = basic_header(cs), ext = ext_timestamp(ts);
    cont[0] |= 0xC0;
    cont.insert(cont.end(), ext.begin(), ext.end());
    for (size_t off = 0; off < payload.size(); off += chunk) {
        if (off > 0) out.insert(out.end(), cont.begin(), cont.end());
        size_t n = payload.size() - off < chunk ? payload.size() - off : chunk;
        out.insert(out.end(), payload.begin() + long(off), payload.begin() + long(off + n));
    }
    return out;
}

// Plays a recorded server on fd (blocking): one thread writes the bytes and
// shuts down the sending side, one reads and drops what the client sends
// until the client closes. join() waits for both.
struct played_server {
    std::thread writer, reader;

    played_server(int fd, const bytes& recorded)
        : writer([fd, &recorded] {
              size_t off = 0;
              while (off < recorded.size()) {
                  ssize_t r = send(fd, recorded.data() + off, recorded.size() - off, MSG_NOSIGNAL);
                  if (r <= 0) break;
                  off += size_t(r);
              }
              shutdown(fd, SHUT_WR);
          }),
          reader([fd] {
              char scratch[4096];
              while (recv(fd, scratch, sizeof scratch, 0) > 0) {
              }
          }) {}
    void join() {
        writer.join();
        reader.join();
    }
};

// A dump sink that aborts on a line with a control character other than a
// tab, or one not terminated (server text must arrive escaped).
inline void check_line(void*, const char* text, size_t len) {
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7F) abort();
    }
    if (text[len] != 0) abort();
}

} // namespace rtmp_test
