// Media for the writer tests: small pictures with a moving bar, constant PCM
// segments, and ffprobe's answers as key/value pairs.
#pragma once

#include "support/media_test_tools.hpp"
#include "media/mflow/mflow.hpp"
#include "media/mflow/mflow_pcm.hpp"
#include "platform/pixel_buffer.hpp"

#include <cstring>
#include <map>
#include <sstream>
#include <string>

namespace mio_test {

inline bool have_tools() {
    return media_test::have_tool("ffprobe") && media_test::have_tool("ffmpeg");
}

// A 'y420' picture whose bright bar moves with n.
inline c3_ref<pixel_buffer> picture(int32_t w, int32_t h, int n) {
    c3_ref<pixel_buffer> pb;
    pixel_buffer_create(PIXEL_FORMAT_Y420, w, h, &pb);
    for (int plane = 0; plane < 3; plane++) {
        uint8_t* base = pixel_buffer_get_base_address_of_plane(pb.get(), plane);
        size_t stride = pixel_buffer_get_bytes_per_row_of_plane(pb.get(), plane);
        int32_t pw = pixel_buffer_get_width_of_plane(pb.get(), plane);
        int32_t ph = pixel_buffer_get_height_of_plane(pb.get(), plane);
        for (int32_t y = 0; y < ph; y++)
            for (int32_t x = 0; x < pw; x++)
                base[y * stride + x] =
                    plane ? 128 : (uint8_t)(((x + 4 * n) % pw) < pw / 8 ? 235 : 16 + y % 64);
    }
    return pb;
}

// A segment of n samples of value v on every channel; the buffers are the
// caller's to release (release_segment).
inline mflow_pcm_seg segment(int n, float v, bool stereo) {
    mflow_pcm_seg s{};
    s.slen = (uint16_t)n;
    s.flags = stereo ? MFLOW_PCM_BUF_FLAG_STEREO : 0;
    s.left = mflow_pcm_buf_create(n).detach();
    for (int i = 0; i < n; i++)
        s.left->samples[i] = v;
    if (stereo) {
        s.right = mflow_pcm_buf_create(n).detach();
        for (int i = 0; i < n; i++)
            s.right->samples[i] = -v;
    }
    return s;
}

inline void release_segment(mflow_pcm_seg* s) {
    c3_release(s->left);
    c3_release(s->right);
}

// ffprobe's "key=value" lines for the entries asked (-show_entries syntax).
inline std::map<std::string, std::string> probe(const std::string& path, const std::string& entries,
                                                const std::string& select = "") {
    std::string out;
    std::string cmd = "ffprobe -v error " + (select.empty() ? "" : "-select_streams " + select + " ") +
                      "-show_entries " + shell_quote(entries) + " -of default=nw=1 " + shell_quote(path);
    media_test::run(cmd, &out);
    std::map<std::string, std::string> m;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) m.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return m;
}

// Decodes the first audio track to 16-bit little-endian mono samples.
inline std::vector<int16_t> decode_audio(const std::string& path, const std::string& raw) {
    media_test::run("ffmpeg -v error -y -i " + shell_quote(path) + " -map 0:a:0 -ac 1 -f s16le " +
                    shell_quote(raw));
    std::vector<uint8_t> b = media_test::read_bytes(raw);
    std::vector<int16_t> s(b.size() / 2);
    memcpy(s.data(), b.data(), s.size() * 2);
    return s;
}

} // namespace mio_test
