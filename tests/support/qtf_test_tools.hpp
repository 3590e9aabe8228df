// Helpers of the QuickTime writer tests: big-endian readers, atom walking and
// file reading.
#pragma once

#include "support/media_test_tools.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace qtf_test {

using bytes = std::vector<uint8_t>;

inline uint32_t be32(const bytes& b, size_t at) {
    return (uint32_t(b.at(at)) << 24) | (uint32_t(b.at(at + 1)) << 16) | (uint32_t(b.at(at + 2)) << 8) |
           b.at(at + 3);
}
inline uint16_t be16(const bytes& b, size_t at) {
    return uint16_t((b.at(at) << 8) | b.at(at + 1));
}
inline uint64_t be64(const bytes& b, size_t at) {
    return (uint64_t(be32(b, at)) << 32) | be32(b, at + 4);
}

struct atom {
    std::string type;
    size_t offset; // of the header
    uint64_t size; // whole atom
};

// The atoms that follow each other in [from, to).
inline std::vector<atom> atoms_in(const bytes& b, size_t from, size_t to) {
    std::vector<atom> out;
    while (from + 8 <= to) {
        uint64_t size = be32(b, from);
        if (size == 1) size = be64(b, from + 8);
        if (size < 8 || from + size > to) break;
        out.push_back({std::string(b.begin() + long(from + 4), b.begin() + long(from + 8)), from, size});
        from += size_t(size);
    }
    return out;
}

// The body (after the 8-byte header) of the atom reached by a path of types
// such as "moov/trak/mdia/mdhd"; nth picks the n-th "trak".
inline bytes body_at(const bytes& b, const std::string& path, int nth = 0) {
    size_t from = 0, to = b.size();
    size_t pos = 0;
    std::string previous;
    for (;;) {
        size_t slash = path.find('/', pos);
        std::string step = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        // Sample descriptions carry fields before their children.
        if (previous == "stsd") from += 8;
        if (previous == "avc1") from += 78;
        if (previous == "mp4a") from += 44;
        bool found = false;
        int seen = 0;
        for (const atom& a : atoms_in(b, from, to)) {
            if (a.type != step || (step == "trak" && seen++ != nth)) continue;
            from = a.offset + 8;
            to = a.offset + size_t(a.size);
            found = true;
            break;
        }
        if (!found) return {};
        if (slash == std::string::npos) break;
        previous = step;
        pos = slash + 1;
    }
    return bytes(b.begin() + long(from), b.begin() + long(to));
}

// Pairs {count, value} of an stts or ctts body.
inline std::vector<std::pair<uint32_t, uint32_t>> runs(const bytes& body) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    if (body.size() < 8) return out;
    for (uint32_t i = 0; i < be32(body, 4); i++)
        out.push_back({be32(body, 8 + 8 * i), be32(body, 12 + 8 * i)});
    return out;
}

// The 32-bit values of a table body after version/flags and count (stss,
// stco) or after version/flags, sample size and count (stsz).
inline std::vector<uint32_t> table32(const bytes& body, size_t first = 8) {
    std::vector<uint32_t> out;
    if (body.size() < first) return out;
    uint32_t n = be32(body, first - 4);
    for (uint32_t i = 0; i < n; i++)
        out.push_back(be32(body, first + 4 * i));
    return out;
}

inline std::string text_of(const std::string& path) {
    bytes b = media_test::read_bytes(path);
    return std::string(b.begin(), b.end());
}

// A movie with its type, a header and no track, and an XMP packet in a top-level
// "uuid" atom, as the metadata readers find one.
inline bytes xmp_movie(const uint8_t* packet, size_t size) {
    static const uint8_t xmp_uuid[16] = {0xBE, 0x7A, 0xCF, 0xCB, 0x97, 0xA9, 0x42, 0xE8,
                                         0x9C, 0x71, 0x99, 0x94, 0x91, 0xE3, 0xAF, 0xAC};
    bytes m;
    auto header = [&](uint32_t atom_size, const char* type) {
        m.insert(m.end(), {uint8_t(atom_size >> 24), uint8_t(atom_size >> 16), uint8_t(atom_size >> 8),
                           uint8_t(atom_size)});
        m.insert(m.end(), type, type + 4);
    };
    header(8 + 12, "ftyp");
    m.insert(m.end(), {'q', 't', ' ', ' ', 0, 0, 0, 0, 'q', 't', ' ', ' '});
    header(8 + 8 + 100, "moov");
    header(8 + 100, "mvhd");
    bytes mvhd(100, 0); // version 0, time scale 600
    mvhd[14] = 0x02;
    mvhd[15] = 0x58;
    m.insert(m.end(), mvhd.begin(), mvhd.end());
    header(uint32_t(8 + 16 + size), "uuid");
    m.insert(m.end(), xmp_uuid, xmp_uuid + 16);
    m.insert(m.end(), packet, packet + size);
    return m;
}

} // namespace qtf_test

// ---- synthetic streams ----------------------------------------------------------------
#include "media/avc/avc.hpp"
#include "media/mflow/mflow.hpp"
#include "media/mflow/mflow_pcm.hpp"
#include "media/qtf/qtf_input.hpp"
#include "media/qtf/qtf_writer.hpp"
#include "platform/block_buffer.hpp"

#include <initializer_list>

namespace qtf_test {

struct sps_fields {
    int width_mbs_minus1, height_map_units_minus1;
    bool frame_mbs_only;
    int crop_bottom; // in crop units
};

// A Baseline SPS NAL unit (header byte included, emulation prevention applied).
inline bytes make_sps(const sps_fields& f) {
    media_test::bit_writer w;
    w.u(8, 66).u(8, 0).u(8, 30); // profile, constraint flags, level
    w.ue(0).ue(0).ue(2).ue(1).u(1, 0);
    w.ue(uint64_t(f.width_mbs_minus1)).ue(uint64_t(f.height_map_units_minus1)).u(1, f.frame_mbs_only);
    if (!f.frame_mbs_only) w.u(1, 0);
    w.u(1, 1);
    w.u(1, f.crop_bottom ? 1 : 0);
    if (f.crop_bottom) w.ue(0).ue(0).ue(0).ue(uint64_t(f.crop_bottom));
    w.u(1, 0).trailing();
    bytes nal(w.bytes.size() + w.bytes.size() / 2 + 2);
    nal[0] = 0x67;
    std::copy(w.bytes.begin(), w.bytes.end(), nal.begin() + 1);
    int32_t len = int32_t(w.bytes.size());
    avc_insert_emulation_prevention_three_byte(nal.data() + 1, &len, nullptr);
    nal.resize(size_t(len) + 1);
    return nal;
}

inline bytes make_avcC(const sps_fields& f) {
    bytes sps = make_sps(f);
    const uint8_t pps[] = {0x68, 0xCE, 0x38, 0x80};
    uint8_t* rec = nullptr;
    int32_t size = 0;
    EXPECT_EQ(avc_avcC_create_single(sps.data(), int32_t(sps.size()), pps, sizeof pps, 4, &rec, &size), 0);
    bytes out(rec, rec + size);
    free(rec);
    return out;
}

// A frame of one slice unit: 4-byte length, the NAL header (IDR or not) and
// size - 5 bytes of payload marked with the frame's number.
inline bytes make_frame(bool idr, int number, size_t size = 64) {
    bytes f(size, uint8_t(number));
    size_t len = size - 4;
    f[0] = uint8_t(len >> 24);
    f[1] = uint8_t(len >> 16);
    f[2] = uint8_t(len >> 8);
    f[3] = uint8_t(len);
    f[4] = idr ? 0x65 : 0x41;
    return f;
}

// Feeds one frame: frame start with its times, then the whole frame.
inline void push_frame(mflow_nalu_pushable* p, bytes& frame, int64_t pts_us, int32_t pts_minus_dts_us = 0) {
    p->frame_start(p, pts_us, pts_minus_dts_us, 0);
    c3_ref<block_buffer> bb = block_buffer_create_empty(1);
    block_buffer_append_memory_block(bb.get(), frame.data(), frame.size(), nullptr, 0, frame.size());
    p->push_frame(p, bb.get());
}

// An ES descriptor of AAC LC at 44,100 Hz, stereo.
inline bytes make_es_descriptor() {
    return {0x03, 0x19, 0x00, 0x01, 0x00,                   // ES_Descriptor: ES_ID 1, no flags
            0x04, 0x11, 0x40, 0x15, 0x00, 0x00, 0x00,       // DecoderConfig: MPEG-4 audio, buffer 0
            0x00, 0x01, 0xF4, 0x00, 0x00, 0x01, 0xF4, 0x00, // max and average bit rate
            0x05, 0x02, 0x12, 0x10,                         // AudioSpecificConfig: LC, 44,100 Hz, 2 channels
            0x06, 0x01, 0x02};                              // SLConfig
}

inline void push_access_unit(mflow_aac_pushable* p, int number, int32_t size = 20) {
    c3_ref<mflow_aac_buf> buf = mflow_aac_buf_create(size);
    memset(buf->data, number, size_t(size));
    buf->used = size;
    p->push(p, buf.get());
}

// A writer in the given mode with the inputs added in order; H.264 inputs get
// the recorder's time scale of 600.
inline c3_ref<qtf_writer> make_writer(int32_t mode, std::initializer_list<qtf_input*> inputs) {
    c3_ref<qtf_writer> w = qtf_writer_create();
    qtf_writer_set_mode(w.get(), mode);
    for (qtf_input* input : inputs) {
        if (input->codec == QTF_INPUT_CODEC_AVC) qtf_input_set_time_scale(input, 600);
        qtf_writer_add_input(w.get(), input);
    }
    return w;
}

inline const sps_fields k320x240 = {19, 14, true, 0};

// A recording of one H.264 input (time scale 600) fed with synthetic frames:
// frame n has 60 + 10 n bytes and is presented at first_pts + 40 ms x n.
struct avc_recording {
    media_test::temp_dir dir;
    std::string path;
    c3_ref<qtf_input_avc> input = qtf_input_avc_create();
    c3_ref<qtf_writer> writer;
    c3_ref<mflow_nalu_pushable> pushable = qtf_input_avc_create_pushable(input.get());
    std::vector<bytes> frames;
    int64_t first_pts = 1000000;

    avc_recording(int32_t mode, const char* name)
        : path(dir / name), writer(make_writer(mode, {input.get()})) {}
    // Opens the writer and begins the stream.
    int32_t open(const sps_fields& sps = k320x240) {
        int32_t rv = qtf_writer_open(writer.get(), path.c_str());
        bytes avcC = make_avcC(sps);
        pushable->begin(pushable.get(), avcC.data(), int(avcC.size()));
        return rv;
    }
    // Frames from a pattern such as "IPPIP".
    void push(const std::string& pattern, int32_t pts_minus_dts = 0) {
        for (char c : pattern) {
            int n = int(frames.size());
            frames.push_back(make_frame(c == 'I', n, size_t(60 + 10 * n)));
            push_frame(pushable.get(), frames.back(), first_pts + 40000 * n, pts_minus_dts);
        }
    }
    // Ends the stream and closes the writer.
    int32_t close() {
        pushable->end(pushable.get());
        return qtf_writer_close(writer.get());
    }
};

} // namespace qtf_test
