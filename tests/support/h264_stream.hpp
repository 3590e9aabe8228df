// An H.264 stream made by x264 (through ffmpeg) for the writer's tests and
// benchmark: the Annex B file is cut into access units at the access unit
// delimiters, the parameter sets become an avcC record and every frame a
// block buffer of 4-byte length-prefixed NAL units, as the encoder hands them
// to a recorder.
#pragma once

#include "media/avc/avc.hpp"
#include "media/mflow/mflow.hpp"
#include "platform/block_buffer.hpp"
#include "support/shell_quote.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace qtf_test {

struct h264_stream {
    std::vector<uint8_t> avcC;
    std::vector<std::vector<uint8_t>> frames; // length-prefixed NAL units
    std::vector<bool> key;
    std::vector<int64_t> pts_us; // per frame, in decode order
    std::vector<int64_t> dts_us;
    size_t bytes = 0; // sum of the frames' sizes
};

// ffmpeg with its libx264 encoder, and ffprobe.
inline bool have_stream_tools() {
    return system("command -v ffprobe >/dev/null 2>&1 && ffmpeg -hide_banner -encoders 2>/dev/null | grep -q "
                  "libx264") == 0;
}

// Encodes a test picture (25 fps, a key frame every keyint frames, no
// B-frames unless asked) into dir/name.mp4 and its Annex B form dir/name.264;
// extra holds more ffmpeg options (filters, bit rate).
inline bool make_h264_files(const std::string& dir, const std::string& name, int width, int height,
                            int frames, int keyint, int bframes = 0, const char* preset = "veryfast",
                            const std::string& extra = "") {
    std::string mp4 = dir + "/" + name + ".mp4", raw = dir + "/" + name + ".264";
    std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=" + std::to_string(width) + "x" +
                      std::to_string(height) + ":rate=25 -frames:v " + std::to_string(frames) +
                      " -pix_fmt yuv420p " + extra + " -c:v libx264 -preset " + preset +
                      " -profile:v main -x264-params keyint=" + std::to_string(keyint) +
                      ":min-keyint=" + std::to_string(keyint) +
                      ":scenecut=0:aud=1:bframes=" + std::to_string(bframes) + " " + shell_quote(mp4) +
                      " && ffmpeg -v error -y -i " + shell_quote(mp4) +
                      " -c copy -bsf:v h264_mp4toannexb -f h264 " + shell_quote(raw);
    return system(cmd.c_str()) == 0;
}

// The frames' presentation and decode times (microseconds, decode order) as
// the encoder gave them, read from the .mp4 by ffprobe.
inline bool load_h264_times(const std::string& mp4, h264_stream* s) {
    std::string cmd =
        "ffprobe -v error -select_streams v -show_entries packet=pts_time,dts_time -of csv=p=0 " +
        shell_quote(mp4);
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return false;
    double pts, dts;
    while (fscanf(p, "%lf,%lf", &pts, &dts) == 2) {
        s->pts_us.push_back(int64_t(pts * 1e6 + (pts < 0 ? -0.5 : 0.5)));
        s->dts_us.push_back(int64_t(dts * 1e6 + (dts < 0 ? -0.5 : 0.5)));
    }
    return pclose(p) == 0 && s->pts_us.size() == s->frames.size();
}

inline void _put_be32(std::vector<uint8_t>& out, size_t v) {
    out.push_back(uint8_t(v >> 24));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

// Cuts an Annex B file into access units; false when it holds no parameter
// sets or no frame.
inline bool load_h264_file(const std::string& path, h264_stream* s) {
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<std::pair<size_t, size_t>> units; // offset, length
    size_t i = 0, start = std::string::npos;
    while (i + 3 <= data.size()) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                while (end > start && data[end - 1] == 0)
                    end--;
                units.push_back({start, end - start});
            }
            i += 3;
            start = i;
        } else {
            i++;
        }
    }
    if (start != std::string::npos && start < data.size()) units.push_back({start, data.size() - start});
    std::vector<uint8_t> sps, pps, frame;
    bool is_key = false, has_slice = false;
    // Units before a frame's first slice (parameter-set side units of the
    // first frame) stay with that frame.
    auto finish = [&] {
        if (!has_slice) return;
        has_slice = false;
        s->bytes += frame.size();
        s->frames.push_back(std::move(frame));
        s->key.push_back(is_key);
        frame.clear();
        is_key = false;
    };
    for (auto [off, len] : units) {
        if (!len) continue;
        int type = data[off] & 0x1F;
        if (type == 9) {
            finish();
        } else if (type == 7) {
            if (sps.empty()) sps.assign(data.begin() + long(off), data.begin() + long(off + len));
        } else if (type == 8) {
            if (pps.empty()) pps.assign(data.begin() + long(off), data.begin() + long(off + len));
        } else {
            if (type == 5) is_key = true;
            if (type == 1 || type == 5) has_slice = true;
            _put_be32(frame, len);
            frame.insert(frame.end(), data.begin() + long(off), data.begin() + long(off + len));
        }
    }
    finish();
    if (sps.empty() || pps.empty() || s->frames.empty()) return false;
    uint8_t* rec = nullptr;
    int32_t rec_size = 0;
    if (avc_avcC_create_single(sps.data(), int32_t(sps.size()), pps.data(), int32_t(pps.size()), 4, &rec,
                               &rec_size) < 0)
        return false;
    s->avcC.assign(rec, rec + rec_size);
    free(rec);
    return true;
}

// A block buffer over a frame's bytes, split into pieces of at most
// piece_size bytes (0: one piece), borrowed: the frame must outlive it.
inline c3_ref<block_buffer> frame_buffer(std::vector<uint8_t>& frame, size_t piece_size = 0) {
    c3_ref<block_buffer> bb = block_buffer_create_empty(4);
    if (!piece_size) piece_size = frame.size();
    for (size_t off = 0; off < frame.size(); off += piece_size) {
        size_t n = std::min(piece_size, frame.size() - off);
        block_buffer_append_memory_block(bb.get(), frame.data(), frame.size(), nullptr, off, n);
    }
    return bb;
}

// Encodes (as make_h264_files) and loads the frames and their times.
inline bool make_test_stream(const std::string& dir, int width, int height, int frames, int keyint,
                             int bframes, h264_stream* s, const char* preset = "veryfast",
                             const std::string& extra = "") {
    return make_h264_files(dir, "src", width, height, frames, keyint, bframes, preset, extra) &&
           load_h264_file(dir + "/src.264", s) && load_h264_times(dir + "/src.mp4", s);
}

// Feeds the whole stream as an encoder would: begin with the avcC, each
// frame's times (moved by shift_us) and bytes (in pieces of piece_size, 0:
// one), end. before(i) runs ahead of frame i, after(i) once it is pushed.
inline void feed_stream(mflow_nalu_pushable* p, h264_stream& s, int64_t shift_us = 0, size_t piece_size = 0,
                        const std::function<void(size_t)>& before = {},
                        const std::function<void(size_t)>& after = {}) {
    p->begin(p, s.avcC.data(), int(s.avcC.size()));
    for (size_t i = 0; i < s.frames.size(); i++) {
        if (before) before(i);
        p->frame_start(p, s.pts_us[i] + shift_us, int32_t(s.pts_us[i] - s.dts_us[i]), 0);
        p->push_frame(p, frame_buffer(s.frames[i], piece_size).get());
        if (after) after(i);
    }
    p->end(p);
}

} // namespace qtf_test
