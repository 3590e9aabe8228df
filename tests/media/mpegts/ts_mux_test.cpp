// The transport-stream multiplexer: its tables and buffers byte for byte,
// and the segments of recordings of our writer judged by ffmpeg and ffprobe,
// also while the recording grows.
#include "media/mpegts/ts_mux.hpp"

#include "media/qtf/qtf_input.hpp"
#include "media/qtf/qtf_writer.hpp"
#include "media/qtr/qtf_reader.hpp"
#include "support/av_recording.hpp"
#include "support/dispatch_wait.hpp"
#include "support/h264_stream.hpp"
#include "support/qtf_test_tools.hpp"
#include "support/qtr_test_tools.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <unistd.h>

namespace {

using bytes = std::vector<uint8_t>;

// An emitter that keeps every write, and can refuse the next first write.
struct capture_emitter : ts_emitter {
    bytes out;
    // Packets are joined without gaps, so packet n starts at byte 188 * n of out. The answer 1
    // means the bytes were taken.
    int32_t write(const uint8_t* b, int32_t n) override {
        out.insert(out.end(), b, b + n);
        return 1;
    }
};

TEST(ts_mux, crc_and_tables_byte_for_byte) {
    const char digits[] = "123456789";
    // 0x0376E6E7 is the published check value of CRC-32/MPEG-2 for these nine digits. The length 9
    // leaves out the string's terminating zero.
    EXPECT_EQ(crc32_mpeg2_update(0xFFFFFFFFu, reinterpret_cast<const uint8_t*>(digits), 9), 0x0376E6E7u);
    struct row {
        int inputs;
        // Covers the packet header, the pointer byte and the section up to its CRC. The section
        // length, written in decimal, is 9 fixed bytes, 5 per stream and 4 of CRC: 18 for one
        // input, 23 for two.
        bytes pmt_start;
    } rows[] = {
        {1, {0x47, 0x41, 0x00, 0x10, 0x00, 0x02, 0xB0, 18,   0x00, 0x01, 0xC1,
             0x00, 0x00, 0xE1, 0x01, 0xF0, 0x00, 0x1B, 0xE1, 0x01, 0xF0, 0x00}},
        {2, {0x47, 0x41, 0x00, 0x10, 0x00, 0x02, 0xB0, 23,   0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1,
             0x01, 0xF0, 0x00, 0x1B, 0xE1, 0x01, 0xF0, 0x00, 0x0F, 0xE1, 0x02, 0xF0, 0x00}},
    };
    for (const row& r : rows) {
        c3_ref<ts_mux> mux = ts_mux_create();
        c3_ref<capture_emitter> e = c3_ref<capture_emitter>::adopt(new capture_emitter());
        ts_mux_set_emitter(mux.get(), e.get());
        c3_ref<ts_input_avc> v = ts_input_avc_create();
        c3_ref<ts_input_aac> a = ts_input_aac_create();
        ts_mux_add_input(mux.get(), v.get());
        if (r.inputs == 2) ts_mux_add_input(mux.get(), a.get());
        // Inputs without tracks: only the PIDs are given out.
        for (int i = 0; i < r.inputs; i++) {
            auto* in = static_cast<ts_input_pes*>(c3_obj_list_get(mux->inputs.get(), i));
            in->pid = uint16_t(0x101 + i);
        }
        // Appears in the expected PMT as 0xE1, 0x01, the upper three bits being reserved ones.
        mux->pcr_pid = 0x101;
        ASSERT_EQ(ts_mux_start_emitting(mux.get()), 0);
        // One packet for the PAT and one for the PMT; nothing has been fed, so no media follows.
        ASSERT_EQ(e->out.size(), 2u * 188);
        const bytes pat_start = {0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x0D, 0x00,
                                 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xE1, 0x00};
        EXPECT_EQ(bytes(e->out.begin(), e->out.begin() + 17), pat_start);
        // The section starts after 4 header bytes and the pointer byte. Its 16 bytes are 12 of
        // table and 4 of CRC, and running the CRC over both leaves 0 when the stored value is
        // right.
        EXPECT_EQ(crc32_mpeg2_update(0xFFFFFFFFu, e->out.data() + 5, 16), 0u)
            << "CRC over the section and its CRC";
        // Byte 21 is the first after the PAT section (5 + 16), where stuffing has to begin.
        EXPECT_EQ(e->out[21], 0xFF);
        const uint8_t* pmt = e->out.data() + 188;
        EXPECT_EQ(bytes(pmt, pmt + r.pmt_start.size()), r.pmt_start);
        // The expected bytes less the 5 in front of the section, plus the 4 of CRC: 22 - 5 + 4 =
        // 21 for one input.
        EXPECT_EQ(crc32_mpeg2_update(0xFFFFFFFFu, pmt + 5, r.pmt_start.size() - 5 + 4), 0u);
        EXPECT_EQ(pmt[r.pmt_start.size() + 4], 0xFF);
    }
    c3_ref<ts_mux> empty = ts_mux_create();
    EXPECT_EQ(ts_mux_start_feeding(empty.get()), TDU_ERR_ILLEGAL_STATE);
    EXPECT_NE(err_trace().find("no input defined"), std::string::npos);
}

TEST(ts_mux, buffer_blocks_are_kept_and_reused) {
    c3_ref<ts_buf> buf = ts_buf_create();
    c3_ref<ts_emitter_buf> e = ts_emitter_buf_create();
    uint8_t packet[188] = {0x47};
    EXPECT_LT(e->write(packet, 188), 0) << "no output buffer";
    ts_emitter_buf_set_output(e.get(), buf.get());
    ASSERT_EQ(e->write(packet, 188), 1);
    ASSERT_EQ(buf->in_use, 1);
    // A block holds exactly 1024 packets: 1024 * 188 = 192512 bytes.
    EXPECT_EQ(buf->segs.items[0].capacity, 192512);
    // Starts at 1 because one packet is already written, so the loop ends with the block exactly
    // full.
    for (int i = 1; i < 1024; i++)
        e->write(packet, 188);
    EXPECT_EQ(buf->in_use, 1);
    e->write(packet, 188);
    EXPECT_EQ(buf->in_use, 2) << "the 1025th packet opens a second block";
    EXPECT_EQ(ts_buf_get_size(buf.get()), 1025 * 188);
    // Remembered to show below that clearing keeps the memory rather than allocating it again.
    uint8_t* first_block = buf->segs.items[0].data;
    ts_buf_clear(buf.get());
    EXPECT_EQ(ts_buf_get_size(buf.get()), 0);
    e->write(packet, 188);
    // count is the number of blocks held and in_use the number that carry data, so the second
    // block survives the clear although one packet needs only the first.
    EXPECT_EQ(buf->segs.count, 2);
    EXPECT_EQ(buf->segs.items[0].data, first_block);
    EXPECT_EQ(ts_buf_get_size(buf.get()), 188);
}

// A PES input that is ready at once with a given decode time and emits one
// packet, the last of its track.
struct fake_input : ts_input_pes {
    int64_t at;
    // Shared by all inputs of a test and not owned, so it must outlive them; the ids land in it in
    // the order of emission.
    std::vector<int>* order;
    int id;
    fake_input(int64_t at_, std::vector<int>* order_, int id_) : at(at_), order(order_), id(id_) {}
    // Becomes ready in a single call, which leaves next_dts as the only thing the multiplexer can
    // choose by.
    int32_t feed() override {
        next_dts = at;
        state = TS_INPUT_STATE_PACKET_READY;
        return 1;
    }
    // Goes straight to the end of the track, so each input adds its id once and the pump can
    // finish.
    int32_t emit(ts_emitter*) override {
        order->push_back(id);
        _last_au = 2;
        state = TS_INPUT_STATE_TRACK_END;
        return 0;
    }
};

TEST(ts_mux, smallest_decode_time_emits_first_and_ties_go_to_the_first_added) {
    struct row {
        int64_t a, b, c;
        // In the first row 1 is smallest, so input 2 leads, and the tie at 5 goes to input 0
        // before 1. In the second, inputs 1 and 2 tie at 2 and precede input 0 with 3.
        std::vector<int> order;
    } rows[] = {{5, 5, 1, {2, 0, 1}}, {3, 2, 2, {1, 2, 0}}};
    for (const row& r : rows) {
        std::vector<int> order;
        c3_ref<ts_mux> mux = ts_mux_create();
        c3_ref<capture_emitter> e = c3_ref<capture_emitter>::adopt(new capture_emitter());
        ts_mux_set_emitter(mux.get(), e.get());
        c3_ref<fake_input> in[3] = {c3_ref<fake_input>::adopt(new fake_input(r.a, &order, 0)),
                                    c3_ref<fake_input>::adopt(new fake_input(r.b, &order, 1)),
                                    c3_ref<fake_input>::adopt(new fake_input(r.c, &order, 2))};
        for (auto& i : in)
            ts_mux_add_input(mux.get(), i.get());
        ASSERT_EQ(ts_mux_start_feeding(mux.get()), 0);
        int32_t rv;
        // The pump answers 1 while it makes progress. Any other answer ends the loop, and the
        // check below tells the normal end, 0, from a wait or an error.
        while ((rv = ts_mux_pump(mux.get())) == 1) {
        }
        EXPECT_EQ(rv, 0);
        EXPECT_EQ(order, r.order);
    }
}

// An input whose track has no new data yet, or whose feed fails.
struct stuck_input : ts_input_pes {
    int32_t result; // what feed answers: 2 (not yet) or an error
    explicit stuck_input(int32_t result_) : result(result_) {}
    // The state has to agree with the answer: waiting for 2, failed for anything else this test
    // hands in.
    int32_t feed() override {
        state = result == 2 ? TS_INPUT_STATE_WAITING_FOR_DATA : TS_INPUT_STATE_FEED_ERROR;
        return result;
    }
};

// A ready input that holds the bytes of its next packet.
struct holding_input : fake_input {
    using fake_input::fake_input;
    // Bytes are put in the buffer before the base class reports the packet ready, so the test can
    // see what becomes of them when another input fails.
    int32_t feed() override {
        ts_input_buf_append_zeros(this, 100);
        return fake_input::feed();
    }
};

// The pump's answers while an input waits or fails: "nothing to do now"
// (the caller waits) rather than progress, and an error that stays.
TEST(ts_mux, pump_waits_for_a_waiting_input_and_keeps_an_error) {
    struct row {
        const char* name;
        int32_t stuck;
        int32_t first, again;
    } rows[] = {
        {"not yet", 2, 2, 2},
        {"feed error", TDU_ERR_BAD_FORMAT, TDU_ERR_BAD_FORMAT, TDU_ERR_BAD_FORMAT},
    };
    for (const row& r : rows) {
        std::vector<int> order;
        c3_ref<ts_mux> mux = ts_mux_create();
        c3_ref<capture_emitter> e = c3_ref<capture_emitter>::adopt(new capture_emitter());
        ts_mux_set_emitter(mux.get(), e.get());
        auto ready = c3_ref<holding_input>::adopt(new holding_input(1, &order, 0));
        auto stuck = c3_ref<stuck_input>::adopt(new stuck_input(r.stuck));
        ts_mux_add_input(mux.get(), ready.get());
        ts_mux_add_input(mux.get(), stuck.get());
        // Starting succeeds even with an input that is going to fail; the error first shows in the
        // pump.
        ASSERT_EQ(ts_mux_start_feeding(mux.get()), 0);
        // The ready input has decode time 1, but the stuck one might still deliver something
        // earlier, so the pump may not emit yet.
        EXPECT_EQ(ts_mux_pump(mux.get()), r.first) << r.name;
        // A second call must give the same answer; in particular an error is not turned into a
        // wait or an end.
        EXPECT_EQ(ts_mux_pump(mux.get()), r.again) << r.name;
        EXPECT_TRUE(order.empty()) << r.name << ": nothing goes out before the stuck input's data";
        if (r.stuck == 2) {
            // While waiting, the 100 bytes are still legitimately held for the next pump, so the
            // test empties the buffer itself before the inputs are released.
            ts_input_buf_clear(ready.get());
        } else {
            EXPECT_EQ(ready->buf_size, 0) << "the bytes of a failed recording are dropped";
        }
    }
}

// ---- PES packing of recordings of our writer ----------------------------------------------

// The PES packets of one PID: each one's payload and number of packets.
struct pes_packet {
    bytes payload;
    int packets = 0;
    int length = 0; // PES_packet_length
};

// Rebuilds PES packets from raw transport packets: a packet with the start flag opens a new entry,
// and later packets of the same PID extend the last one. Payload excludes the PES header, so it
// can be compared with elementary stream bytes.
std::vector<pes_packet> pes_of(const bytes& ts, int pid) {
    std::vector<pes_packet> out;
    for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
        const uint8_t* p = &ts[i];
        if ((((p[1] & 0x1F) << 8) | p[2]) != pid) continue;
        // An adaptation field is a length byte at p[4] plus that many bytes. With p[4] = 183 the
        // offset is 188 and the packet carries no payload.
        size_t off = (p[3] & 0x20) ? 5 + p[4] : 4;
        if (p[1] & 0x40) {
            out.emplace_back();
            out.back().length = p[off + 4] << 8 | p[off + 5];
            // Skips the 9 fixed header bytes and the optional ones, whose number stands in the
            // ninth. With PTS and DTS that is 9 + 10 = 19.
            off += 9 + p[off + 8];
        }
        // Leaves out packets that come before any start and offsets that point past the packet,
        // which would make the insert below run backwards.
        if (out.empty() || off > 188) continue;
        out.back().payload.insert(out.back().payload.end(), p + off, p + 188);
        out.back().packets++;
    }
    return out;
}

// A whole recording in one segment, every byte the multiplexer emits.
bytes mux_all(const std::string& path) {
    c3_ref<qtf_reader_file> reader = qtf_reader_file_create();
    EXPECT_EQ(qtf_reader_file_open(reader.get(), path.c_str()), 0);
    c3_ref<ts_mux> mux = ts_mux_create();
    c3_ref<capture_emitter> e = c3_ref<capture_emitter>::adopt(new capture_emitter());
    ts_mux_set_emitter(mux.get(), e.get());
    std::vector<c3_ref<ts_input_pes>> inputs;
    c3_ref<qtf_track> t;
    while (reader->track_get_next(&t) == 1) {
        // 1 means open. A growing recording could answer 2, but these recordings are closed before
        // they are read.
        EXPECT_EQ(qtf_track_open(t.get()), 1);
        c3_ref<ts_input_pes> in = t->codec == QTF_TRACK_CODEC_AVC
                                      ? c3_ref<ts_input_pes>(ts_input_avc_create())
                                      : c3_ref<ts_input_pes>(ts_input_aac_create());
        ts_input_pes_set_track(in.get(), t.get());
        ts_mux_add_input(mux.get(), in.get());
        inputs.push_back(in);
    }
    EXPECT_EQ(ts_mux_start_feeding(mux.get()), 0);
    // Writes the tables, so it has to come before the first pump for the output to begin with PAT
    // and PMT.
    EXPECT_EQ(ts_mux_start_emitting(mux.get()), 0);
    int32_t rv;
    while ((rv = ts_mux_pump(mux.get())) == 1) {
    }
    EXPECT_EQ(rv, 0) << err_trace();
    // No limits were set on the inputs, so one segment takes everything and there is nothing to
    // restart.
    EXPECT_FALSE(ts_mux_restart_segment(mux.get())) << "the tracks have ended";
    qtf_reader_file_close(reader.get());
    return e->out;
}

// Overwrites the first four bytes, the unit's length, with a start code of the same size. This is
// right only for a frame that consists of one NAL unit. The copy leaves the caller's frame
// unchanged.
bytes annex_b(bytes frame) {
    frame[0] = frame[1] = frame[2] = 0;
    frame[3] = 1;
    return frame;
}

// Access units without a delimiter get one, the segment's first also the
// parameter sets; each PES takes as many packets as its payload needs.
TEST(ts_mux, h264_pes_payloads_byte_for_byte) {
    qtf_test::avc_recording rec(QTF_WRITER_MODE_PLAIN, "movie.mov");
    ASSERT_EQ(rec.open(), 0);
    const size_t sizes[] = {1000, 60, 400};
    for (size_t i = 0; i < 3; i++) {
        rec.frames.push_back(qtf_test::make_frame(i == 0, int(i), sizes[i]));
        qtf_test::push_frame(rec.pushable.get(), rec.frames.back(), rec.first_pts + 40000 * int64_t(i));
    }
    ASSERT_EQ(rec.close(), 0);
    bytes avcC = qtf_test::make_avcC(qtf_test::k320x240);
    int32_t sps_at = 0, sps_size = 0, pps_at = 0, pps_size = 0;
    ASSERT_EQ(avc_avcC_get_sps(avcC.data(), int32_t(avcC.size()), 0, &sps_at, &sps_size), 0);
    ASSERT_EQ(avc_avcC_get_pps(avcC.data(), int32_t(avcC.size()), 0, &pps_at, &pps_size), 0);
    // The delimiter has a four-byte start code and the parameter sets three-byte ones; the
    // comparison is byte for byte, so the difference matters.
    const bytes aud = {0, 0, 0, 1, 0x09, 0xF0}, sc = {0, 0, 1};
    bytes first = aud;
    first.insert(first.end(), sc.begin(), sc.end());
    first.insert(first.end(), avcC.begin() + sps_at, avcC.begin() + sps_at + sps_size);
    first.insert(first.end(), sc.begin(), sc.end());
    first.insert(first.end(), avcC.begin() + pps_at, avcC.begin() + pps_at + pps_size);
    std::vector<pes_packet> pes = pes_of(mux_all(rec.path), 0x101);
    ASSERT_EQ(pes.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        bytes want = i == 0 ? first : aud;
        // The frame's own unit keeps a four-byte start code, in the place of its length.
        bytes unit = annex_b(rec.frames[i]);
        want.insert(want.end(), unit.begin(), unit.end());
        EXPECT_EQ(pes[i].payload, want) << "access unit " << i;
        int p = int(want.size());
        // The first packet has 188 - 4 header - 8 adaptation field with PCR - 19 PES header = 157
        // bytes for payload, later ones 184. For 406 bytes, 249 remain after the first: 1 + (249 +
        // 183) / 184 = 3 packets.
        EXPECT_EQ(pes[i].packets, p < 158 ? 1 : 1 + (p - 157 + 183) / 184) << "access unit " << i;
        EXPECT_EQ(pes[i].length, 0) << "unbounded video PES";
    }
}

// AAC frames in ADTS: a PES of 170 bytes fits one packet, one of 171 needs
// a second one with 183 bytes of stuffing.
TEST(ts_mux, aac_pes_of_one_and_two_packets) {
    // The 7 bytes of ADTS header bring these to 170 and 171. One packet holds 188 - 4 - 14 = 170,
    // the 14 being a PES header with a PTS only.
    for (int32_t size : {163, 164}) {
        media_test::temp_dir dir;
        std::string path = dir / "rec.tdvideo";
        c3_ref<qtf_input_aac> a = qtf_input_aac_create();
        c3_ref<qtf_writer> w = qtf_test::make_writer(QTF_WRITER_MODE_SEGMENTED, {a.get()});
        ASSERT_EQ(qtf_writer_open(w.get(), path.c_str()), 0);
        c3_ref<mflow_aac_pushable> p = qtf_input_aac_create_pushable(a.get());
        bytes esd = qtf_test::make_es_descriptor();
        p->begin(p.get(), esd.data(), int(esd.size()), 0);
        p->start(p.get(), 0);
        qtf_test::push_access_unit(p.get(), 7, size);
        p->end(p.get());
        ASSERT_EQ(qtf_writer_close(w.get()), 0);
        // The PIDs count from 0x101 in the order the inputs were added, so the only track has it
        // here although it is audio.
        std::vector<pes_packet> pes = pes_of(mux_all(path), 0x101);
        ASSERT_EQ(pes.size(), 1u) << size;
        ASSERT_EQ(pes[0].payload.size(), size_t(size) + 7);
        EXPECT_EQ(pes[0].packets, size + 7 <= 170 ? 1 : 2) << size;
        // PES_packet_length counts what follows the field: 3 remaining fixed header bytes, 5 of
        // PTS and the payload. For 163 that is 163 + 7 + 8 = 178.
        EXPECT_EQ(pes[0].length, size + 7 + 8);
        const uint8_t* h = pes[0].payload.data();
        EXPECT_EQ(h[0], 0xFF);
        // The 13-bit length is spread over three bytes as 2 + 8 + 3 bits. 170 is stored as 0, 21
        // and 2: 21 * 8 + 2.
        EXPECT_EQ((h[3] & 3) << 11 | h[4] << 3 | h[5] >> 5, size + 7) << "ADTS frame length";
        EXPECT_EQ(pes[0].payload[7], 7) << "the frame's own bytes follow";
    }
}

// ---- recordings of our writer -----------------------------------------------------------

using av_test::av_recording;

// Segments of a recording through the multiplexer as the uploader drives
// it; "not yet" answers wait and are counted. A recording that gives
// nothing new for seconds of wall time ends the run with a timeout.
struct segmenter {
    c3_ref<qtf_reader_file> reader = qtf_reader_file_create();
    c3_ref<ts_mux> mux = ts_mux_create();
    c3_ref<ts_emitter_buf> emitter = ts_emitter_buf_create();
    c3_ref<ts_buf> out = ts_buf_create();
    std::vector<c3_ref<qtf_track>> tracks;
    std::vector<c3_ref<ts_input_pes>> inputs;
    // Atomic because the writer thread of the growing test polls it while the segmenter counts.
    std::atomic<int> not_yet{0};
    int64_t not_yet_since_us = 0; // the first "not yet" since the last progress; 0: none

    // Counts a "not yet" and waits a little; false once nothing new has
    // come for seconds.
    bool wait_for_more() {
        not_yet++;
        // Only the first wait of a stall sets the time, so the limit covers the whole stall and
        // not one short sleep.
        if (!not_yet_since_us) not_yet_since_us = tdu_mtime_us();
        if (tdu_mtime_us() - not_yet_since_us > dispatch_test::kLimitNs / 1000) {
            ADD_FAILURE() << "the recording gave nothing new for " << dispatch_test::kLimitNs / NSEC_PER_SEC
                          << " s";
            return false;
        }
        usleep(2000);
        return true;
    }

    // Cuts the recording into segments and returns 0 at its end, or a negative error. Each segment
    // is appended as soon as it is complete, so those before an error stay in the vector. The
    // object keeps its reader, multiplexer and inputs, so use a fresh one per recording.
    int32_t run(const std::string& path, double seconds, std::vector<bytes>* segments) {
        int32_t rv = qtf_reader_file_open(reader.get(), path.c_str());
        if (rv < 0) return rv;
        ts_emitter_buf_set_output(emitter.get(), out.get());
        ts_mux_set_emitter(mux.get(), emitter.get());
        c3_ref<qtf_track> t;
        while ((rv = reader->track_get_next(&t)) == 1) {
            // 2 means the track cannot be opened yet because its data is still being written.
            while ((rv = qtf_track_open(t.get())) == 2)
                if (!wait_for_more()) return TDU_ERR_TIMEOUT;
            if (rv < 0) return rv;
            // An opened track counts as progress, so a later stall gets the full time again.
            not_yet_since_us = 0;
            c3_ref<ts_input_pes> in;
            if (t->codec == QTF_TRACK_CODEC_AVC) {
                in = ts_input_avc_create();
                ts_input_pes_set_track(in.get(), t.get());
                // The limit is in units of the track's time scale: 2.0 s at a scale of 600 is
                // 1200. Only video gets one; judge checks that the audio stops at the video's cut.
                ts_input_pes_set_limits(in.get(), INT64_MIN, int64_t(seconds * t->time_scale));
            } else {
                in = ts_input_aac_create();
                ts_input_pes_set_track(in.get(), t.get());
            }
            ts_mux_add_input(mux.get(), in.get());
            tracks.push_back(t);
            inputs.push_back(in);
        }
        if (rv < 0) return rv;
        if ((rv = ts_mux_start_feeding(mux.get())) < 0) return rv;
        for (;;) {
            // Repeats for as long as the answer is 1, and is called again for each segment so that
            // every one opens with its own tables.
            while ((rv = ts_mux_start_emitting(mux.get())) == 1) {
            }
            if (rv < 0) return rv;
            // 0 ends the segment, 1 is progress and clears the stall time, 2 means wait for the
            // writer.
            while ((rv = ts_mux_pump(mux.get())) != 0) {
                if (rv < 0) return rv;
                if (rv != 2)
                    not_yet_since_us = 0;
                else if (!wait_for_more())
                    return TDU_ERR_TIMEOUT;
            }
            bytes seg;
            // Goes by in_use and used, not by the blocks allocated, since a cleared buffer may
            // keep blocks left from a longer segment.
            for (int32_t i = 0; i < out->in_use; i++)
                seg.insert(seg.end(), out->segs.items[i].data,
                           out->segs.items[i].data + out->segs.items[i].used);
            segments->push_back(std::move(seg));
            // Must follow the copy above; the next segment is written into the same blocks.
            ts_buf_clear(out.get());
            if (!ts_mux_restart_segment(mux.get())) return 0;
        }
    }
};

// Continuity counters per PID never jump, PAT and PMT open every segment,
// and every video PES starts with a PCR.
void check_packets(const bytes& seg, size_t index) {
    ASSERT_EQ(seg.size() % 188, 0u);
    // PAT, PMT and at least one packet of media.
    ASSERT_GE(seg.size(), 3u * 188);
    EXPECT_EQ(seg[1] & 0x1F, 0) << "PAT first";
    EXPECT_EQ((seg[188 + 1] << 8 | seg[188 + 2]) & 0x1FFF, 0x100) << "PMT second";
    std::map<int, int> cc;
    int pcr = 0;
    for (size_t i = 0; i < seg.size(); i += 188) {
        const uint8_t* p = &seg[i];
        ASSERT_EQ(p[0], 0x47);
        int pid = ((p[1] & 0x1F) << 8) | p[2];
        int c = p[3] & 0xF;
        // The map is new for each segment, so the first packet of a PID has nothing to be compared
        // with and counters are not checked from one segment to the next.
        if (cc.count(pid)) {
            // The counter has four bits, so 15 is followed by 0.
            EXPECT_EQ(c, (cc[pid] + 1) & 0xF) << "segment " << index << " pid " << pid;
        }
        cc[pid] = c;
        if (pid == 0x101 && (p[1] & 0x40)) {
            // The field needs at least 7 bytes, one of flags and six of PCR, and the flag 0x10
            // says that the PCR is there.
            ASSERT_TRUE((p[3] & 0x20) && p[4] >= 7 && (p[5] & 0x10)) << "PCR with every video PES";
            // The PCR is the decode time of the PES it opens, extension 0.
            uint64_t base = uint64_t(p[6]) << 25 | uint64_t(p[7]) << 17 | uint64_t(p[8]) << 9 |
                            uint64_t(p[9]) << 1 | uint64_t(p[10]) >> 7;
            const uint8_t* pes = p + 5 + p[4];
            // Requires both time stamps, because the DTS is read at a fixed place behind the PTS:
            // 9 header bytes + 5 = 14.
            ASSERT_TRUE(pes[0] == 0 && pes[1] == 0 && pes[2] == 1 && pes[3] == 0xE0 &&
                        (pes[7] & 0xC0) == 0xC0);
            const uint8_t* d = pes + 14;
            // The 33 bits are stored as 3, 15 and 15 with a marker bit after each group, hence the
            // odd shifts.
            uint64_t dts = uint64_t((d[0] >> 1) & 7) << 30 | uint64_t(d[1]) << 22 |
                           uint64_t(d[2] >> 1) << 15 | uint64_t(d[3]) << 7 | uint64_t(d[4]) >> 1;
            EXPECT_EQ(base, dts) << "segment " << index;
            EXPECT_EQ(((p[10] & 1) << 8) | p[11], 0) << "PCR extension";
            pcr++;
        }
    }
    EXPECT_GT(pcr, 0);
}

void judge(const std::vector<bytes>& segments, const av_recording& rec, const std::string& dir) {
    // With fewer than two segments there would be no cut to examine.
    ASSERT_GE(segments.size(), 2u);
    std::set<long long> video_pts, audio_pts;
    size_t video_packets = 0;
    // -1 lets the first segment pass the cut check, as there is no audio before it.
    long long audio_end = -1; // the last audio time of the segment before
    for (size_t i = 0; i < segments.size(); i++) {
        check_packets(segments[i], i);
        std::string path = dir + "/seg-" + std::to_string(i) + ".ts";
        media_test::write_bytes(path, segments[i]);
        std::string out;
        EXPECT_EQ(media_test::run("ffmpeg -v error -i " + shell_quote(path) + " -f null -", &out), 0);
        // At this log level ffmpeg prints only errors, so an empty output matters as much as the
        // exit code.
        EXPECT_EQ(out, "") << "segment " << i;
        std::vector<qtr_test::sample> video = qtr_test::ffprobe_packets(path, "v:0");
        ASSERT_FALSE(video.empty());
        EXPECT_TRUE(video[0].sync) << "segment " << i << " starts on a key frame";
        // Packets are listed in decode order, so a reordered frame may be shown before the first
        // packet; the loop therefore looks for the minimum.
        long long video_start = video[0].cts;
        for (const qtr_test::sample& s : video) {
            video_pts.insert(s.cts);
            video_start = std::min(video_start, (long long)s.cts);
            video_packets++;
        }
        // The audio of a segment stops where its video stops.
        EXPECT_LT(audio_end, video_start)
            << "segment " << i << ": audio of the segment before runs past its cut";
        std::vector<qtr_test::sample> audio = qtr_test::ffprobe_packets(path, "a:0");
        EXPECT_FALSE(audio.empty()) << "segment " << i << " has audio";
        for (const qtr_test::sample& s : audio) {
            audio_pts.insert(s.cts);
            audio_end = std::max(audio_end, (long long)s.cts);
        }
    }
    // The packet count together with the number of distinct times finds both faults: a frame sent
    // twice raises the first, and a lost one lowers both.
    EXPECT_EQ(video_packets, rec.video.frames.size());
    ASSERT_EQ(video_pts.size(), rec.video.frames.size()) << "every frame once";
    // Continuous presentation times across the segments: one frame period apart.
    long long previous = *video_pts.begin();
    for (long long pts : video_pts) {
        if (pts != previous) {
            // 25 frames per second on the 90 kHz clock: 90000 / 25 = 3600.
            EXPECT_EQ(pts - previous, 3600) << pts;
        }
        previous = pts;
    }
    // Audio times are gathered in a set, so this shows that none is missing across the cuts.
    EXPECT_EQ(audio_pts.size(), av_test::count_samples(rec.path, QTF_TRACK_CODEC_AAC))
        << "every audio frame once";
}

TEST(ts_mux, segments_of_a_recording_judged_by_ffmpeg) {
    if (!qtf_test::have_stream_tools()) GTEST_SKIP() << "ffmpeg with libx264 and ffprobe are not installed";
    media_test::temp_dir dir;
    av_recording rec;
    ASSERT_TRUE(rec.make(dir.path.string(), 150));
    ASSERT_TRUE(rec.open());
    rec.write_all(0);
    std::vector<bytes> segments;
    segmenter s;
    ASSERT_EQ(s.run(rec.path, 2.0, &segments), 0) << err_trace();
    judge(segments, rec, dir.path.string());
    // The test tool writes the same segments.
    std::string tool = std::string(MIREVO_BINARY_DIR) + "/tests/media/ts_segment";
    std::filesystem::create_directories(dir / "tool");
    ASSERT_EQ(media_test::run(shell_quote(tool) + " " + shell_quote(rec.path) + " " +
                              shell_quote(dir / "tool") + " --duration 2"),
              0);
    // Compares whole files, so the tool has to be given the same two-second duration as the run
    // above.
    for (size_t i = 0; i < segments.size(); i++)
        EXPECT_EQ(media_test::read_bytes(dir / ("tool/seg-" + std::to_string(i) + ".ts")), segments[i]) << i;
}

TEST(ts_mux, growing_recording_yields_every_frame_once) {
    if (!qtf_test::have_stream_tools()) GTEST_SKIP() << "ffmpeg with libx264 and ffprobe are not installed";
    media_test::temp_dir dir;
    av_recording rec;
    ASSERT_TRUE(rec.make(dir.path.string(), 125));
    ASSERT_TRUE(rec.open());
    std::vector<bytes> segments;
    segmenter s;
    // The writer holds after half the frames until the segmenter has caught
    // up with what is written (its first "not yet"), so that it meets the
    // recording growing however the threads are scheduled.
    std::thread writer([&] {
        // Leaves the recording unfinished, so the segmenter is bound to reach data that is not
        // there yet.
        rec.write_until(60, 2000);
        // Reads the counter of the segmenter that runs on the test's thread, which is why s is
        // declared before the thread starts.
        dispatch_test::wait_for([&] { return s.not_yet.load() > 0; });
        rec.finish(2000);
    });
    int32_t rv = s.run(rec.path, 2.0, &segments);
    // Joined before the ASSERT, which returns from the test on failure; destroying a thread that
    // is still joinable would end the whole program.
    writer.join();
    ASSERT_EQ(rv, 0) << err_trace();
    EXPECT_GT(s.not_yet, 0);
    judge(segments, rec, dir.path.string());
}

} // namespace

namespace {

// Damaged sample bytes in a recording end the segment with an error; the
// inputs can be released afterwards.
TEST(ts_mux, damaged_samples_give_an_error) {
    if (!qtf_test::have_stream_tools()) GTEST_SKIP() << "ffmpeg with libx264 and ffprobe are not installed";
    media_test::temp_dir dir;
    av_recording rec;
    ASSERT_TRUE(rec.make(dir.path.string(), 60));
    ASSERT_TRUE(rec.open());
    rec.write_all(0);
    std::string seg = rec.path + "/track-0/seg-1.mov";
    bytes b = media_test::read_bytes(seg);
    size_t mdat = 0;
    // The type follows the box's four-byte size, so the search starts at 4, and i + 4 is the first
    // byte of the samples. Only the first match is taken.
    for (size_t i = 4; i + 4 < b.size() && !mdat; i++)
        if (memcmp(&b[i], "mdat", 4) == 0) mdat = i + 4;
    ASSERT_GT(mdat, 0u);
    for (size_t i = 0; i < 4; i++)
        b[mdat + i] = 0xFF; // the first unit's length runs past its sample
    media_test::write_bytes(seg, b);
    std::vector<bytes> segments;
    {
        // The inner scope destroys the segmenter and its inputs right after the failure, so
        // releasing them in the error state is part of the test.
        segmenter s;
        EXPECT_EQ(s.run(rec.path, 1.0, &segments), TDU_ERR_BAD_FORMAT);
        EXPECT_NE(err_trace().find("bad nal unit length"), std::string::npos);
    }
    EXPECT_EQ(segments.size(), 1u) << "the segments before the damage are complete";
}

} // namespace
