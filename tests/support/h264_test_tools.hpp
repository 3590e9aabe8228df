// Helpers of the H.264 tests: synthetic moving pictures in every pixel
// format, a byte-stream file built from encoded samples, and what ffprobe and
// ffmpeg make of such a file (through the tool runner of
// "support/media_test_tools.hpp").
#pragma once

#include "platform/format_description.hpp"
#include "platform/pixel_buffer.hpp"
#include "platform/sample_buffer.hpp"
#include "support/media_test_tools.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace h264_test {

using media_test::run;

// A picture that changes every frame: a diagonal gradient drifting to the
// right, colour ramps across and down, and a bright square crossing it.
inline void draw_frame(pixel_buffer* pb, int frame) {
    pixel_buffer_lock_base_address(pb, 0);
    const int w = pb->width, h = pb->height;
    const int sq = h / 6, sx = (frame * 7) % (w - sq), sy = (frame * 3) % (h - sq);
    std::vector<uint8_t> luma(static_cast<size_t>(w)), cb(static_cast<size_t>(w));
    auto fill_luma = [&](int y) {
        for (int x = 0; x < w; x++)
            luma[size_t(x)] = uint8_t(16 + ((x + y + frame * 4) >> 3) % 200);
        if (y >= sy && y < sy + sq) memset(luma.data() + sx, 235, size_t(sq));
    };
    for (int x = 0; x < w; x++)
        cb[size_t(x)] = uint8_t(64 + x * 128 / w);
    auto cr = [&](int y) { return uint8_t(64 + y * 128 / h); };
    for (int y = 0; y < h; y++) {
        fill_luma(y);
        uint8_t* row = pb->plane_count
                           ? pb->planes[0].base + y * pb->planes[0].bytes_per_row
                           : pixel_buffer_get_base_address(pb) + y * pixel_buffer_get_bytes_per_row(pb);
        switch (pb->format) {
        case PIXEL_FORMAT_420V:
        case PIXEL_FORMAT_Y420:
            memcpy(row, luma.data(), size_t(w));
            if (y % 2) break;
            for (int x = 0; x < w / 2; x++) {
                if (pb->format == PIXEL_FORMAT_420V) {
                    uint8_t* c = pb->planes[1].base + (y / 2) * pb->planes[1].bytes_per_row;
                    c[2 * x] = cb[size_t(2 * x)];
                    c[2 * x + 1] = cr(y);
                } else {
                    pb->planes[1].base[(y / 2) * pb->planes[1].bytes_per_row + size_t(x)] = cb[size_t(2 * x)];
                    pb->planes[2].base[(y / 2) * pb->planes[2].bytes_per_row + size_t(x)] = cr(y);
                }
            }
            break;
        case PIXEL_FORMAT_2VUY:
            for (int x = 0; x + 1 < w; x += 2) {
                row[2 * x] = cb[size_t(x)];
                row[2 * x + 1] = luma[size_t(x)];
                row[2 * x + 2] = cr(y);
                row[2 * x + 3] = luma[size_t(x + 1)];
            }
            break;
        case PIXEL_FORMAT_BGRA:
            for (int x = 0; x < w; x++) {
                row[4 * x] = luma[size_t(x)];
                row[4 * x + 1] = uint8_t(luma[size_t(x)] / 2 + cr(y) / 2);
                row[4 * x + 2] = cb[size_t(x)];
                row[4 * x + 3] = 255;
            }
            break;
        }
    }
    pixel_buffer_unlock_base_address(pb, 0);
}

inline c3_ref<pixel_buffer> make_frame(uint32_t format, int w, int h, int frame) {
    c3_ref<pixel_buffer> pb;
    EXPECT_EQ(pixel_buffer_create(format, w, h, &pb), 0);
    draw_frame(pb.get(), frame);
    return pb;
}

inline void append_start_code(std::vector<uint8_t>& out, const uint8_t* nal, size_t n) {
    static const uint8_t sc[4] = {0, 0, 0, 1};
    out.insert(out.end(), sc, sc + 4);
    out.insert(out.end(), nal, nal + n);
}

// The NAL units of a sample of 4-byte length-prefixed units.
inline std::vector<std::vector<uint8_t>> sample_nal_units(const sample_buffer* sample) {
    std::vector<std::vector<uint8_t>> units;
    block_buffer* data = sample_buffer_get_data_buffer(sample);
    std::vector<uint8_t> bytes(block_buffer_get_data_length(data));
    block_buffer_copy_data_bytes(data, 0, bytes.size(), bytes.data());
    for (size_t at = 0; at + 4 <= bytes.size();) {
        size_t n = (size_t(bytes[at]) << 24) | (size_t(bytes[at + 1]) << 16) | (size_t(bytes[at + 2]) << 8) |
                   bytes[at + 3];
        at += 4;
        if (n == 0 || n > bytes.size() - at) {
            ADD_FAILURE() << "bad NAL length " << n << " at " << at;
            break;
        }
        units.emplace_back(bytes.begin() + long(at), bytes.begin() + long(at + n));
        at += n;
    }
    return units;
}

// A byte stream: the parameter sets of the first sample's description, then
// every sample's NAL units.
inline std::vector<uint8_t> byte_stream(const std::vector<c3_ref<sample_buffer>>& samples) {
    std::vector<uint8_t> out;
    if (samples.empty()) return out;
    const format_description* fd = sample_buffer_get_format_description(samples[0].get());
    for (const auto& set : fd->parameter_sets)
        append_start_code(out, set.data(), set.size());
    for (const auto& s : samples)
        for (const auto& nal : sample_nal_units(s.get()))
            append_start_code(out, nal.data(), nal.size());
    return out;
}

// What the outside tools read in a byte-stream file.
struct probe {
    std::string profile;
    int width = 0, height = 0;
    int cabac = -1;               // entropy_coding_mode_flag of the first PPS
    std::vector<int> key_frames;  // indexes of the key frames, in presentation order
    std::vector<char> pict_types; // I, P, B per frame
    int frames = 0;
    bool decodes = false; // decoded with no error line
    std::string decode_errors;
};

inline std::string _value(const std::string& text, const std::string& key, size_t from = 0) {
    size_t at = text.find(key + "=", from);
    if (at == std::string::npos) return {};
    at += key.size() + 1;
    return text.substr(at, text.find_first_of("\r\n", at) - at);
}

inline probe probe_file(const std::string& path) {
    probe p;
    std::string out;
    run("ffprobe -v error -select_streams v:0 -show_entries stream=profile,width,height -of default=nw=1 " +
            shell_quote(path),
        &out);
    p.profile = _value(out, "profile");
    p.width = atoi(_value(out, "width").c_str());
    p.height = atoi(_value(out, "height").c_str());
    run("ffprobe -v error -select_streams v:0 -show_entries frame=key_frame,pict_type -of default=nw=1 " +
            shell_quote(path),
        &out);
    for (size_t at = 0; (at = out.find("key_frame=", at)) != std::string::npos; at++) {
        if (out[at + 10] == '1') p.key_frames.push_back(p.frames);
        std::string t = _value(out, "pict_type", at);
        p.pict_types.push_back(t.empty() ? '?' : t[0]);
        p.frames++;
    }
    run("ffmpeg -v debug -i " + shell_quote(path) + " -c copy -bsf:v trace_headers -frames:v 1 -f null - ",
        &out);
    size_t at = out.find("entropy_coding_mode_flag");
    if (at != std::string::npos) {
        size_t eq = out.find("= ", at);
        if (eq != std::string::npos) p.cabac = atoi(out.c_str() + eq + 2);
    }
    int rc = run("ffmpeg -v error -i " + shell_quote(path) + " -f null -", &p.decode_errors);
    p.decodes = rc == 0 && p.decode_errors.empty();
    return p;
}

// A byte stream of `frames` frames that ffprobe reads as Main profile with
// CABAC at w x h, with a key frame exactly every key_interval frames, and
// that ffmpeg decodes without an error line.
inline void expect_main_cabac_stream(const std::vector<uint8_t>& stream, int frames, int w, int h,
                                     int key_interval) {
    media_test::temp_dir dir;
    media_test::write_bytes(dir / "stream.h264", stream);
    probe p = probe_file(dir / "stream.h264");
    EXPECT_EQ(p.profile, "Main");
    EXPECT_EQ(p.width, w);
    EXPECT_EQ(p.height, h);
    EXPECT_EQ(p.cabac, 1);
    EXPECT_EQ(p.frames, frames);
    std::vector<int> keys;
    for (int i = 0; i < frames; i += key_interval)
        keys.push_back(i);
    EXPECT_EQ(p.key_frames, keys);
    EXPECT_TRUE(p.decodes) << p.decode_errors;
}

} // namespace h264_test
