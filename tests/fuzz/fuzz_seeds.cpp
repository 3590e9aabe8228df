// Writes the seed corpora of the fuzz targets into <dir>/<target>/, made by
// the project's own writers: movies, segments and recordings' JSON files
// from the QuickTime writer, H.264 units and records from the encoder, ADTS headers and ES
// descriptors, property files, command bytes and datagrams from the command
// channel and the RTP sender, control texts from their encoders, the media
// library's link files, URLs and file names, CAF files from the audio-file
// writer, XMP from the metadata writer, style texts from the style editor,
// transport streams from the multiplexer, AMF0 commands and RTMP messages
// from the AMF0 writers, property elements from the bundle writer, and shape
// templates written out by hand.
//   fuzz_seeds <dir>
#include "broadcast/amf.hpp"
#include "foundation/dispatch.hpp"
#include "foundation/tdu_bw.hpp"
#include "foundation/tdu_css.hpp"
#include "foundation/tdu_enc.hpp"
#include "foundation/tdu_property.hpp"
#include "foundation/tdu_url.hpp"
#include "library/metadata/media_metadata.hpp"
#include "library/metadata/mio_mwriter.hpp"
#include "library/mlib.hpp"
#include "media/aac/aac_util.hpp"
#include "mixer/maker/vprop_bundle.hpp"
#include "mixer/maker/vprop_defs.hpp"
#include "media/aac/adts_util.hpp"
#include "media/avc/avc.hpp"
#include "media/mflow/mflow_pcm.hpp"
#include "media/mflow/mflow_venc_h264.hpp"
#include "media/mpegts/ts_mux.hpp"
#include "media/qtf/qtf_input.hpp"
#include "media/qtf/qtf_writer.hpp"
#include "media/qtr/qtf_reader.hpp"
#include "peer/transport/ppcp.hpp"
#include "peer/transport/rtp_sdr.hpp"
#include "peer/transport/rtv.hpp"
#include "peer/xfer/xfer_wire.hpp"
#include "platform/pixel_buffer.hpp"
#include "source/mio/mio_mwriter_factory.hpp"
#include "support/ctl_decode_all.hpp"
#include "support/h264_stream.hpp"
#include "support/rtmp_test_tools.hpp"
#include "support/tool_help.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

namespace {

// Root of the whole output tree. main sets it once before the first seed is written; the scratch
// files of the makers lie under it too and are removed again when each maker is done.
fs::path g_dir;
// Filled by qtf_seeds and used by mlib_seeds and mpeg_util_seeds, so qtf_seeds has to run before
// both. It stays empty when the encoder or the movie writer gave nothing, and both users test for
// that.
bytes g_movie;                  // the plain movie of qtf_seeds
// qtf_seg_seeds joins the entries in this order and does nothing unless there are exactly four.
std::vector<bytes> g_recording; // info.json, metadata.json, seg-index, first segment

// Writes one seed as g_dir/target/name. The target's folder is made on demand, and a file of the
// same name is replaced, so names must differ within one target.
void seed(const char* target, const std::string& name, const void* data, size_t size) {
    fs::create_directories(g_dir / target);
    std::ofstream f(g_dir / target / name, std::ios::binary);
    f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void seed(const char* target, const std::string& name, const bytes& b) {
    seed(target, name, b.data(), b.size());
}

// Gives an empty vector when the file cannot be opened. Callers that must tell a missing file from
// an empty one ask fs::exists first.
bytes read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// ---- H.264: a few frames through the encoder ---------------------------------------

struct h264_out : c3_obj {
    // Guards the fields below: the encoder's callbacks fill them while h264_seeds and qtf_seeds
    // read them, each holding the lock for its whole run.
    std::mutex m;
    bytes avcC;
    // Holds all NAL units pushed, also those that arrive before the first frame_start and so
    // belong to no entry of frames.
    std::vector<bytes> units;  // NAL units, header byte first
    std::vector<bytes> frames; // access units as 4-byte length-prefixed NAL units
    // Runs parallel to frames: frame_start appends to both, so pts_us[i] is the time stamp of
    // frames[i].
    std::vector<int64_t> pts_us;
};

// The cast is valid only because encode_h264 makes an h264_out the owner of the pushable.
h264_out* _out(mflow_nalu_pushable* p) {
    return static_cast<h264_out*>(p->owner.get());
}

// Sends four synthetic 64x48 pictures through the encoder and collects the decoder configuration
// record, the NAL units and the access units. The three callbacks on the pushable fill the
// collector. When a picture buffer cannot be made it returns early with what has arrived so far,
// so qtf_seeds checks for an empty record and an empty frame list.
c3_ref<h264_out> encode_h264() {
    auto out = c3_ref<h264_out>::adopt(new h264_out());
    mflow_venc_h264_params params{64, 48, 64, 48, 0, 200000, 3, 0.0f, 0};
    auto enc = mflow_venc_h264_create(&params);
    auto p = mflow_nalu_pushable_create();
    mflow_nalu_pushable_set_owner(p.get(), out.get());
    p->begin = [](mflow_nalu_pushable* self, const uint8_t* avcC, int size) {
        std::lock_guard<std::mutex> g(_out(self)->m);
        // A null record leaves the one stored earlier in place.
        if (avcC) _out(self)->avcC.assign(avcC, avcC + size);
    };
    // Opens a new, empty access unit; the units pushed from here on are appended to it until the
    // next frame_start.
    p->frame_start = [](mflow_nalu_pushable* self, int64_t pts_us, int32_t, int32_t) -> int32_t {
        std::lock_guard<std::mutex> g(_out(self)->m);
        _out(self)->frames.emplace_back();
        _out(self)->pts_us.push_back(pts_us);
        return 0;
    };
    p->push_nalu = [](mflow_nalu_pushable* self, const uint8_t* data, int size, int) {
        std::lock_guard<std::mutex> g(_out(self)->m);
        _out(self)->units.emplace_back(data, data + size);
        // A unit that comes before any frame has no access unit to join; it is kept in units only.
        if (_out(self)->frames.empty()) return;
        bytes& f = _out(self)->frames.back();
        uint32_t len = uint32_t(size);
        // The length goes in big-endian: a unit of 300 bytes (0x12C) gets the prefix 00 00 01 2C.
        f.insert(f.end(), {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)});
        f.insert(f.end(), data, data + size);
    };
    auto queue = dispatch_queue_create("seeds output");
    mflow_venc_h264_set_output(enc.get(), p.get(), queue.get());
    enc->begin(enc.get());
    for (int i = 0; i < 4; i++) {
        c3_ref<pixel_buffer> pb;
        if (pixel_buffer_create(PIXEL_FORMAT_420V, 64, 48, &pb) != 0) return out;
        // A vertical luma ramp that gets 40 levels brighter with each picture, so consecutive
        // pictures differ. The highest value is 16 + 40 * 3 + 47 = 183, which still fits a byte.
        // Rows are filled one by one because bytes_per_row may be larger than the 64 visible
        // bytes.
        for (int y = 0; y < 48; y++)
            memset(pb->planes[0].base + y * pb->planes[0].bytes_per_row, 16 + 40 * i + y, 64);
        // The chroma plane has half the rows, but its Cb and Cr samples are interleaved, so a row
        // of 32 pairs is again 64 bytes.
        for (int y = 0; y < 24; y++)
            memset(pb->planes[1].base + y * pb->planes[1].bytes_per_row, 128 + y, 64);
        // Time stamps are in microseconds: 0, 33333, 66666 and 99999, about 30 pictures a second.
        enc->push_native_frame(enc.get(), int64_t(i) * 33333, pb.get());
    }
    enc->end(enc.get());
    // The empty block waits its turn behind the callbacks already posted to the queue. Without it
    // the collector could be returned while units are still on their way.
    dispatch_sync(queue.get(), [] {});
    return out;
}

// Turns the encoder's output into seeds for three targets: the configuration record alone, single
// units behind a selector byte, and the whole stream in two framings.
void h264_seeds(const c3_ref<h264_out>& out) {
    std::lock_guard<std::mutex> g(out->m);
    // main reads this seed back from disk to hand the record to json_seeds.
    if (!out->avcC.empty()) seed("avcc_fuzz", "avcC", out->avcC);
    // Parameter sets from the record, units from the stream.
    std::vector<bytes> units = out->units;
    avc_avcC_header h{};
    if (avc_avcC_decode(out->avcC.data(), int32_t(out->avcC.size()), &h) >= 0) {
        int32_t offset = 0, size = 0;
        // The offset counts from the start of the record. The SPS goes to the very front, since a
        // decoder needs the parameter sets before the first slice.
        if (avc_avcC_get_sps(out->avcC.data(), int32_t(out->avcC.size()), 0, &offset, &size) >= 0)
            units.insert(units.begin(), bytes(out->avcC.begin() + offset, out->avcC.begin() + offset + size));
        // The PPS is inserted at index 1, directly behind the SPS just put in front.
        if (avc_avcC_get_pps(out->avcC.data(), int32_t(out->avcC.size()), 0, &offset, &size) >= 0)
            units.insert(units.begin() + 1,
                         bytes(out->avcC.begin() + offset, out->avcC.begin() + offset + size));
    }
    // Both streams hold the same units in the same order: annex_b with start codes, avc1 with
    // 4-byte lengths.
    bytes annex_b, avc1;
    // Counts the non-empty units. It numbers the seed names and also limits how many units of
    // other types get a seed.
    int n = 0;
    for (const bytes& u : units) {
        if (u.empty()) continue;
        // The low five bits of the header byte are the NAL unit type: 0x67 & 0x1F = 7, an SPS.
        int type = u[0] & 0x1F;
        // nal_fuzz: the selector byte, then what its parser reads.
        bytes s;
        // SPS (7) and SEI (6) go in without their header byte, so the seed holds the selector and
        // then the payload from u[1] on. The selectors in this chain, 0x00, 0x40, 0x80 and 0xC0,
        // differ only in their top two bits.
        if (type == 7 || type == 6) {
            s.push_back(type == 7 ? 0x00 : 0x40);
            s.insert(s.end(), u.begin() + 1, u.end());
            seed("nal_fuzz", "unit-" + std::to_string(n) + "-type-" + std::to_string(type), s);
        } else if (type == 9) {
            // An access unit delimiter keeps its header byte, unlike the two types above.
            s.push_back(0x80);
            s.insert(s.end(), u.begin(), u.end());
            // The remaining types, the PPS and slices among them, are taken only while n is below
            // 8 and cut to 256 bytes, which keeps these seeds few and small.
            seed("nal_fuzz", "unit-" + std::to_string(n) + "-type-9", s);
        } else if (n < 8) {
            s.push_back(0xC0);
            s.insert(s.end(), u.begin(), u.begin() + long(std::min<size_t>(u.size(), 256)));
            seed("nal_fuzz", "unit-" + std::to_string(n) + "-type-" + std::to_string(type), s);
        }
        // A 4-byte Annex B start code stands before each unit.
        annex_b.insert(annex_b.end(), {0, 0, 0, 1});
        annex_b.insert(annex_b.end(), u.begin(), u.end());
        uint32_t len = uint32_t(u.size());
        avc1.insert(avc1.end(), {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)});
        avc1.insert(avc1.end(), u.begin(), u.end());
        n++;
    }
    seed("nal_file_fuzz", "stream.264", annex_b);
    seed("nal_file_fuzz", "stream.avc1", avc1);
}

// ---- recordings' JSON files ----------------------------------------------------------

void json_seeds(const bytes& avcC) {
    // Makes the JSON files by running a segmented recording that gets a configuration record but
    // no frames. Only info.json and metadata.json are kept as seeds; the recording itself is
    // deleted.
    fs::path dir = g_dir / "tmp-recording";
    fs::remove_all(dir);
    fs::create_directories(dir);
    c3_ref<qtf_input_avc> input = qtf_input_avc_create();
    c3_ref<qtf_writer> writer = qtf_writer_create();
    qtf_writer_set_mode(writer.get(), QTF_WRITER_MODE_SEGMENTED);
    qtf_writer_add_input(writer.get(), input.get());
    // The title holds quotes, a backslash, a two-byte UTF-8 character and a newline, so the stored
    // text depends on the writer's JSON escaping.
    qtf_writer_set_metadata(writer.get(), "title", "Take \"1\" \\ \xc3\xa9\n");
    qtf_writer_set_metadata(writer.get(), "mid", "4f2c9a");
    std::string path = (dir / "rec.tdvideo").string();
    if (qtf_writer_open(writer.get(), path.c_str()) == 0) {
        c3_ref<mflow_nalu_pushable> p = qtf_input_avc_create_pushable(input.get());
        p->begin(p.get(), avcC.data(), int(avcC.size()));
        p->end(p.get());
        qtf_writer_close(writer.get());
    }
    // In segmented mode the path names a folder and the JSON files lie in it. They are read only
    // after the writer is closed, and a missing one is passed over.
    for (const char* name : {"info.json", "metadata.json"})
        if (fs::exists(fs::path(path) / name)) seed("json_fuzz", name, read_file(fs::path(path) / name));
    fs::remove_all(dir);
}

// ---- movies of the QuickTime writer ----------------------------------------------------

// A plain movie with the encoded frames and a few AAC units, and the first
// segment of a segmented recording of the same.
void qtf_seeds(const c3_ref<h264_out>& out) {
    std::lock_guard<std::mutex> g(out->m);
    // Without a record and at least one frame no movie can be made. g_movie and g_recording then
    // stay empty, and the makers that depend on them write no seed.
    if (out->avcC.empty() || out->frames.empty()) return;
    fs::path dir = g_dir / "tmp-movies";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const bytes esd = {0x03, 0x19, 0x00, 0x01, 0x00, 0x04, 0x11, 0x40, 0x15, 0x00, 0x00, 0x00, 0x00, 0x01,
                       0xF4, 0x00, 0x00, 0x01, 0xF4, 0x00, 0x05, 0x02, 0x12, 0x10, 0x06, 0x01, 0x02};
    // Both modes get the same tracks and the same samples; only the container written around them
    // differs.
    for (int32_t mode : {QTF_WRITER_MODE_PLAIN, QTF_WRITER_MODE_SEGMENTED}) {
        c3_ref<qtf_writer> writer = qtf_writer_create();
        qtf_writer_set_mode(writer.get(), mode);
        c3_ref<qtf_input_avc> vin = qtf_input_avc_create();
        c3_ref<qtf_input_aac> ain = qtf_input_aac_create();
        vin->leading = 1;
        vin->start_time_input = 1;
        // At 600 ticks a second a frame distance of 33333 microseconds is about 20 ticks.
        qtf_input_set_time_scale(vin.get(), 600);
        qtf_writer_add_input(writer.get(), vin.get());
        qtf_writer_add_input(writer.get(), ain.get());
        qtf_writer_set_metadata(writer.get(), "title", "seed");
        // The mode is used as a truth value here and further down, which relies on the plain mode
        // being the one with the value 0.
        std::string path = (dir / (mode ? "rec.tdvideo" : "movie.mov")).string();
        if (qtf_writer_open(writer.get(), path.c_str()) != 0) continue;
        c3_ref<mflow_nalu_pushable> vp = qtf_input_avc_create_pushable(vin.get());
        c3_ref<mflow_aac_pushable> ap = qtf_input_aac_create_pushable(ain.get());
        vp->begin(vp.get(), out->avcC.data(), int(out->avcC.size()));
        ap->begin(ap.get(), esd.data(), int(esd.size()), 0);
        for (size_t i = 0; i < out->frames.size(); i++) {
            // Audio starts with the second video frame but with the time stamp of the first. It
            // has to be started before the first push below.
            if (i == 1) ap->start(ap.get(), out->pts_us[0]);
            // Two AAC units follow for each video frame from the second on: with four frames that
            // is i = 1 to 3, six units, filled with the byte values 2 to 7.
            for (int k = 0; i >= 1 && k < 2; k++) {
                c3_ref<mflow_aac_buf> b = mflow_aac_buf_create(24);
                memset(b->data, int(i * 2 + size_t(k)), 24);
                // Marks all 24 bytes of the buffer as valid payload.
                b->used = 24;
                ap->push(ap.get(), b.get());
            }
            // The frame's time is announced first, then the whole access unit is pushed in one
            // buffer.
            vp->frame_start(vp.get(), out->pts_us[i], 0, 0);
            vp->push_frame(vp.get(), qtf_test::frame_buffer(out->frames[i]).get());
        }
        // Both inputs end before the writer closes, and the files are read only after that, when
        // the movie is complete.
        ap->end(ap.get());
        vp->end(vp.get());
        qtf_writer_close(writer.get());
        fs::path movie = mode ? fs::path(path) / "track-0" / "seg-0.mov" : fs::path(path);
        if (fs::exists(movie)) seed("qtf_fuzz", mode ? "segment.mov" : "movie.mov", read_file(movie));
        if (!mode) {
            g_movie = read_file(movie);
        } else {
            // A file that cannot be read still adds an empty entry, so the list has four entries
            // whenever this branch runs.
            for (const char* name : {"info.json", "metadata.json", "track-0/seg-index", "track-0/seg-0.mov"})
                g_recording.push_back(read_file(fs::path(path) / name));
        }
    }
    fs::remove_all(dir);
}

// ---- AAC ------------------------------------------------------------------------------

void aac_seeds() {
    // ADTS headers from the writer, each followed by its payload, in a row.
    bytes stream;
    // Sampling frequency indices of the standard table: 3 is 48000 Hz, 4 is 44100 Hz and 8 is
    // 16000 Hz.
    for (int32_t rate_index : {3, 4, 8}) {
        uint8_t h[7];
        if (adts_encode_frame_header(h, 2, rate_index, 2, 20) != 0) continue;
        stream.insert(stream.end(), h, h + 7);
        // The filler has the 20 bytes announced to the header writer. aac_fuzz steps from frame to
        // frame by the size in the header, so a different length would make it land beside the
        // next header. With 7 header bytes a frame takes 27 bytes.
        stream.insert(stream.end(), 20, uint8_t(rate_index));
    }
    seed("aac_fuzz", "adts", stream);
    // The AudioSpecificConfig of AAC LC at 48 kHz stereo (what the encoder's
    // converter hands over), and the ES descriptor written around it.
    const bytes asc = {0x11, 0x90};
    seed("aac_fuzz", "asc", asc);
    uint8_t* esd = nullptr;
    int32_t esd_size = 0;
    if (aac_elementary_stream_descriptor_create(asc.data(), int32_t(asc.size()), 1536, 160000, 128000, &esd,
                                                &esd_size) == 0)
        seed("aac_fuzz", "esds", esd, size_t(esd_size));
    // The descriptor is allocated by the create call and owned here; after a failure the pointer
    // may still be null, which free accepts.
    free(esd);
}

// ---- control texts: each decoded and written back by its encoder ----------------------

void ctl_seeds() {
    char buf[1024];
    int n = 0;
    // Saves the text just encoded into buf. A length of 0 or less means there is no text: it is
    // skipped and uses up no number. All encoders share buf, so each result has to be put before
    // the next encoder runs.
    auto put = [&](int32_t len) {
        if (len > 0) seed("ctl_text_fuzz", "text-" + std::to_string(n++), buf, size_t(len));
    };
    cc_cap cap;
    cc_n2_cap_decode(
        &cap, "f(m=a,s,l,m,poi),e(m=a,s,bias(bias=-2,2),poi),wb(m=a,tt(temp=2000,8000)),torch(m=onoff)", -1);
    // One decoded capability is written in both the n2 and the n1 form, giving two seeds; the
    // command below is treated the same way.
    put(cc_n2_cap_encode(&cap, buf, sizeof buf));
    put(cc_n1_cap_encode(&cap, buf, sizeof buf));
    cc_cmd cmd;
    cc_n2_cmd_decode(&cmd, "poi=0.25,0.75;fl=0.5;eiso=400;wbtemp=5600;fm1=s;now;seq=200", -1);
    put(cc_n2_cmd_encode(&cmd, buf, sizeof buf));
    put(cc_n1_cmd_encode(&cmd, buf, sizeof buf));
    ac_cmd acmd{0.5f, 3};
    put(ac_cmd_encode(&acmd, buf, sizeof buf));
    ac_cap acap{2, {1, 0}};
    put(ac_cap_encode(&acap, buf, sizeof buf));
    ptz_cap pcap{15, 2, 6};
    put(ptz_cap_encode(&pcap, buf, sizeof buf));
    ptz_state pstate{2.5f, -1};
    put(ptz_state_encode(&pstate, buf, sizeof buf));
    rmon_storage_state storage{1610612736, 500};
    put(rmon_storage_state_encode(&storage, buf, sizeof buf));
    rmon_battery_state battery{2, 0.83f};
    put(rmon_battery_state_encode(&battery, buf, sizeof buf));
    put(srot_state_encode(buf, sizeof buf, 270));
    src_conf conf;
    src_conf_decode(&conf, "v=1;pos=front;srot=90;size=1920x1080;vfr=ntsc30;a=1;asr=48000", -1);
    put(src_conf_encode(&conf, buf, sizeof buf));
    // The first member is set to the magic value and the rest to zero before the decoder fills the
    // record in.
    rec_conf rc{REC_CONF_MAGIC};
    rec_conf_decode(&rc, "fmt=seg;venc=avc;vbr=4000000;vfi=0.5;vgd=2;aenc=aac;abr=128000", -1);
    put(rec_conf_encode(&rc, buf, sizeof buf));
}

// ---- the command channel and datagrams -------------------------------------------------

// A connector that sends nothing: the sender only writes headers here.
struct null_connector : _CONNECTOR {
    // All three slots get a function that does nothing, so a call by the sender finds a valid
    // target.
    null_connector() {
        ops.send = [](void*, const void*, int32_t) {};
        ops.send_iov = [](void*, const struct iovec*, int32_t) {};
        ops.tx_update = [](void*) {};
    }
};

// The command bytes a channel sends with the given commands queued.
bytes command_bytes(const std::vector<std::pair<int32_t, std::string>>& cmds) {
    // A new channel is made for each call, so no state carries over from one set of commands to
    // the next.
    c3_ref<_ppcp> ppcp = ppcp_create();
    for (const auto& c : cmds)
        ppcp_put_cmd(ppcp.get(), c.first, c.second.data(), int32_t(c.second.size()), nullptr, nullptr);
    bytes out;
    // When the channel has nothing to send, the result stays empty.
    if (ppcp_tx_begin(ppcp.get())) {
        // Asks how many bytes are ready, with four maximum-size commands as the limit. The buffer
        // is then sized to that answer and the data fetched with the same n, all between tx_begin
        // and tx_end.
        int32_t n = ppcp_tx_get_size(ppcp.get(), PPCP_CMD_MAX_SIZE * 4);
        out.resize(size_t(n));
        ppcp_tx_get_data(ppcp.get(), n, out.data());
        ppcp_tx_end(ppcp.get());
    }
    return out;
}

void ppcp_seeds() {
    // The parameter helpers append to the text already in the buffer, so it has to start as an
    // empty string.
    char name[256] = "";
    // This value contains the semicolon that separates parameters and a backslash, so it goes
    // through the encoding variant; plain values use ppcp_par_add_str.
    ppcp_par_add_enc(name, sizeof name, "hname", "Studio;A\\1");
    ppcp_par_add_str(name, sizeof name, "prod", "x-ynx");
    char remove[256] = "";
    ppcp_par_add_str(remove, sizeof remove, "mid", "M1");
    ppcp_par_add_str(remove, sizeof remove, "type", "lite");
    ppcp_par_add_int(remove, sizeof remove, "sig", -5);
    // Each inner list is sent through one channel and becomes one seed of ppcp_fuzz and one
    // datagram further down. The stream control payload is binary with zero bytes in it, hence the
    // explicit length of 8: built from the literal alone, the string would end at the first zero
    // and be empty.
    const std::vector<std::vector<std::pair<int32_t, std::string>>> sets = {
        {{PPCP_CMD_HELLO, "maj=1;min=9"}},
        {{PPCP_CMD_HELLO, "maj=1;min=9"},
         {PPCP_CMD_NAME, name},
         {PPCP_CMD_STREAM_REQ, "enc=vp8;maxsize=1280x720"}},
        {{PPCP_CMD_REC_ON, "name=Take\\;mid=M1;gid=G1;fmt=seg"}, {PPCP_CMD_REMOVE_REQ, remove}},
        {{PPCP_CMD_STREAM_CONTROL, std::string("\0\0\0\0\x20\0\xd0\x07", 8)}, {PPCP_CMD_BYE, "res=1"}},
    };
    int n = 0;
    for (const auto& s : sets) {
        bytes b = command_bytes(s);
        seed("ppcp_fuzz", "commands-" + std::to_string(n++), b);
    }

    // Real-time value blocks from the writer.
    c3_ref<_ppcp> ppcp = ppcp_create();
    c3_ref<rtv> values = rtv_create(ppcp.get());
    rtv_set_mode(values.get(), RTV_MODE_ALL);
    ptz_rtv v{0.5f, -0.25f, 1.5f, 2.0f};
    rtv_update(values.get(), &v);
    // The size is asked after the update, when the new values are pending, and the block is
    // allocated to exactly that size for the writer.
    bytes block(size_t(rtv_pending_size(values.get())));
    if (!block.empty()) rtv_write(values.get(), block.data());
    seed("rtv_fuzz", "block", block);
    // The same channel object is used again, by the RTP sender below.
    ppcp_reset(ppcp.get());

    // Datagrams as a controller sends them: RTP header with the extension
    // (time word, real-time values, commands), each behind its 2-byte length.
    c3_ref<null_connector> con = c3_ref<null_connector>::adopt(new null_connector());
    _rtp_sender sender{};
    rtp_sdr_init(&sender, ppcp.get(), nullptr, con.get());
    bytes datagrams;
    for (size_t i = 0; i < sets.size(); i++) {
        bytes cmds = command_bytes(sets[i]);
        // Only the second datagram carries the value block, so the seed has datagrams with and
        // without it.
        bool with_rtv = i == 1;
        // The extension's length is the 4-byte time word, the optional value block and the
        // commands. With 20 bytes of commands and no block it is 24, which makes a datagram of 40
        // bytes.
        int32_t ext = 4 + (with_rtv ? int32_t(block.size()) : 0) + int32_t(cmds.size());
        // 16 is the fixed 12-byte RTP header plus the 4-byte header of the extension.
        bytes d(size_t(16 + ext));
        // The profile flags tell the receiver which parts follow, so the value flag has to be set
        // exactly when the block is copied in below.
        uint16_t profile = RTP_EXT_PROFILE | RTP_EXT_TIME | (with_rtv ? RTP_EXT_RTV : 0);
        rtp_sdr_put_header_with_ext(&sender, d.data(), 0, false, profile, ext);
        tdu_bw_u32le_at(d.data() + 16, 1000000);
        // The first byte behind the time word, 16 + 4. The value block comes before the commands,
        // which fill the rest of the datagram.
        size_t at = 20;
        if (with_rtv) {
            memcpy(d.data() + at, block.data(), block.size());
            at += block.size();
        }
        memcpy(d.data() + at, cmds.data(), cmds.size());
        // The length prefix is big-endian, as in the datagram seeds of depac_seeds.
        datagrams.push_back(uint8_t(d.size() >> 8));
        datagrams.push_back(uint8_t(d.size()));
        datagrams.insert(datagrams.end(), d.begin(), d.end());
    }
    rtp_sdr_deinit(&sender);
    seed("svr_datagram_fuzz", "session", datagrams);
}

// Datagram sequences of depac_fuzz, each behind its 2-byte length: a marked
// datagram that synchronises the ordering, then frames of VP8 partitions
// (key frame tag and partition descriptors) and of H.264 single NAL unit and
// FU-A packets, one of them out of order.
void depac_seeds() {
    // Builds one RTP packet with a plain 12-byte header (version 2, no extension) and a fixed
    // source id, and appends it behind its length. Payload type 96 is the one depac_fuzz registers
    // its depacketiser for; with the marker bit the second byte becomes 0x80 | 96 = 0xE0.
    auto rtp = [](bytes& out, bool m, uint16_t seq, uint32_t ts, const bytes& payload) {
        bytes d = {0x80,
                   uint8_t((m ? 0x80 : 0) | 96),
                   uint8_t(seq >> 8),
                   uint8_t(seq),
                   uint8_t(ts >> 24),
                   uint8_t(ts >> 16),
                   uint8_t(ts >> 8),
                   uint8_t(ts),
                   0x11,
                   0x22,
                   0x33,
                   0x44};
        d.insert(d.end(), payload.begin(), payload.end());
        out.push_back(uint8_t(d.size() >> 8));
        out.push_back(uint8_t(d.size()));
        out.insert(out.end(), d.begin(), d.end());
    };
    bytes vp8;
    rtp(vp8, true, 1, 0, {0x10});
    const bytes key = {0x10, 0x10, 0xB0, 0x00, 0x10, 0x9d, 0x01, 0x2a, 16, 0, 16, 0, 0, 0, 0};
    bytes p0 = {0x90, 0xF0, 0x85, 0x01, 0x02, 0x03};
    p0.insert(p0.end(), key.begin(), key.end());
    rtp(vp8, false, 2, 3000, p0);
    // Sequence number 4 is sent before 3, so the receiver has to reorder. The packets 2 to 5 share
    // the time stamp 3000 and form one frame, which the marker on packet 5 closes.
    rtp(vp8, false, 4, 3000, {0x02, 7});
    rtp(vp8, false, 3, 3000, {0x11, 5, 6});
    rtp(vp8, true, 5, 3000, {0x12, 8});
    seed("depac_fuzz", "vp8", vp8);
    bytes h264;
    rtp(h264, true, 1, 0, {0x65});
    rtp(h264, false, 2, 3000, {0x67, 0x42, 0x00, 0x1e});
    // The first of three FU-A fragments of one NAL unit. FU header 0x85 has the start bit and type
    // 5; with the upper bits of 0x7C the rebuilt header is 0x60 | 5 = 0x65.
    rtp(h264, false, 3, 3000, {0x7C, 0x85, 1, 2});
    // The last fragment (0x45, end bit set) arrives before the middle one (0x05). Put back in
    // order of sequence number, the payload reads 1 2 3 4 5.
    rtp(h264, false, 5, 3000, {0x7C, 0x45, 5});
    rtp(h264, false, 4, 3000, {0x7C, 0x05, 3, 4});
    rtp(h264, true, 6, 3000, {0x41, 9});
    // Type 24 (0x78 & 0x1F), an aggregation packet holding a single unit of 2 bytes. With its own
    // time stamp and a marker it is a frame by itself.
    rtp(h264, true, 7, 6000, {0x78, 0, 2, 0x41, 1});
    seed("depac_fuzz", "h264", h264);
}

// Records of cli_fuzz: the handler's index in its table, the length, the
// payload; 0xFF with a profile for the extension parser.
void cli_seeds() {
    // Appends one record: the selector, a big-endian 2-byte length and the payload. The selectors
    // used below are positions in the ids table of cli_fuzz.cpp, so a change of that table's order
    // changes which handler each record reaches.
    auto rec = [](bytes* b, uint8_t sel, const std::string& payload) {
        b->push_back(sel);
        b->push_back(uint8_t(payload.size() >> 8));
        b->push_back(uint8_t(payload.size()));
        b->insert(b->end(), payload.begin(), payload.end());
    };
    char name[256] = "";
    ppcp_par_add_enc(name, sizeof name, "hname", "Studio;A\\1");
    ppcp_par_add_enc(name, sizeof name, "sname", "Display 1");
    ppcp_par_add_str(name, sizeof name, "prod", "x-ynx");
    ppcp_par_add_str(name, sizeof name, "msrc", "1");
    bytes session;
    // Index 13 is the switch capability, sent here before the welcome (index 0).
    rec(&session, 13,
        "cap=video(size=1280x720,3840x2160;pos=back),audio,vstream(size=1920x1080;qmode=hq;vfr=30)");
    rec(&session, 0, "maj=1;min=8");
    rec(&session, 2, name);
    rec(&session, 3,
        "cap=audio(layout=ch,st),video(w=1280\\;h=720\\;far=16:9\\;pos=front\\;fov=60),msrc,srot(ang=90)");
    rec(&session, 7, "class=n2;cap=f(m=a\\;s\\;swl),e(m=a)");
    rec(&session, 8, "f=a;seq=3");
    // Index 4, the start time: eight bytes that read as 123456789 in little-endian order
    // (0x075BCD15), then the text m-1. The length of 11 is given because of the zero bytes inside.
    rec(&session, 4, std::string("\x15\xcd\x5b\x07\0\0\0\0m-1", 11));
    rec(&session, 18, "mid=m-1;res=0x10;p=0.5");
    rec(&session, 1, "res=4");
    seed("cli_fuzz", "session", session);
    bytes old;
    rec(&old, 0, "maj=1;min=3");
    rec(&old, 9, "cap=ch,g");
    rec(&old, 11, "cap=z(max=4)");
    rec(&old, 12, "z=2;zr=0.5");
    rec(&old, 15, "free=1G;used=2M");
    rec(&old, 17, "ddrot=270");
    // A second welcome in the same session, now with major version 2 instead of 1.
    rec(&old, 0, "maj=2;min=0");
    seed("cli_fuzz", "old-server", old);
}

void property_seeds() {
    fs::path p = g_dir / "tmp-property";
    // A property file left by an earlier run would mix its entries with the ones set here.
    fs::remove(p);
    tdu_set_property(p.c_str(), "name", "Front camera");
    tdu_set_property(p.c_str(), "mid", "4f2c9a");
    // The value contains an equals sign and a semicolon.
    tdu_set_property(p.c_str(), "a", "x=y;z");
    seed("property_fuzz", "properties", read_file(p));
    fs::remove(p);
}

// ---- segmented recordings: the folder's files in a row --------------------------------

void qtf_seg_seeds() {
    // Anything but four entries means that qtf_seeds made no segmented recording.
    if (g_recording.size() != 4) return;
    const std::string sep = "\n--next-file--\n"; // QTF_SEG_FUZZ_SEPARATOR
    bytes all;
    for (size_t i = 0; i < g_recording.size(); i++) {
        // The separator stands only between files, so four files are joined by three separators.
        // It has to match the one the fuzz target splits at, byte for byte.
        if (i) all.insert(all.end(), sep.begin(), sep.end());
        all.insert(all.end(), g_recording[i].begin(), g_recording[i].end());
    }
    seed("qtf_seg_fuzz", "recording", all);
}

// ---- the media folder's files, each behind the byte that picks its kind ---------------

void mlib_seed(int kind, const std::string& name, const bytes& file) {
    // Puts the kind byte in front of the file's contents. The kinds used by mlib_seeds run from 0
    // to 6.
    bytes b{uint8_t(kind)};
    b.insert(b.end(), file.begin(), file.end());
    seed("mlib_fuzz", name, b);
}

void mlib_seed(int kind, const std::string& name, const std::string& file) {
    mlib_seed(kind, name, bytes(file.begin(), file.end()));
}

// A tenth of a second of 16-bit stereo PCM at 8 kHz through the audio-file writer, with
// the metadata a recorder gives it.
bytes caf_file(const fs::path& path, const media_metadata* md) {
    c3_ref<mio_mwriter> w = mio_mwriter_create(path.c_str());
    mio_mwriter* m = w.get();
    // The format and the metadata are set on the writer before it is started.
    m->set_audio_enabled(m, true);
    m->set_audio_sample_rate(m, 8000);
    m->set_audio_stereo(m, true);
    m->set_audio_sample_format(m, 0);
    media_metadata_write_to_mwriter(md, m);
    // An empty result tells the caller that no file was made; mlib_seeds then leaves the CAF seed
    // out.
    if (!m->start(m)) return {};
    c3_ref<mflow_pcm_pushable> ap = m->new_audio_pushable(m);
    mflow_atime_ref ref;
    mflow_atime_ref_init(&ref, 0, 8000);
    mflow_pcm_def def{false};
    ap->begin(ap.get(), &def, &ref, 0);
    // All members start at zero, and only the length and the left channel are filled in
    // afterwards.
    mflow_pcm_seg s{};
    // 800 samples at 8000 Hz are a tenth of a second.
    s.slen = 800;
    // detach hands the reference over to the plain pointer, so it has to be given back by hand
    // with c3_release after the push.
    s.left = mflow_pcm_buf_create(800).detach();
    // A sawtooth from -0.5 to 0.475 that repeats every 40 samples, which is 200 Hz at this rate.
    for (int k = 0; k < 800; k++)
        s.left->samples[k] = float(k % 40) / 40.0f - 0.5f;
    ap->push_pcm(ap.get(), 0, &s);
    c3_release(s.left);
    // The stream ends and the writer closes before the file is read back.
    ap->end(ap.get());
    m->close(m);
    return read_file(path);
}

void mlib_seeds() {
    // The folder comes from the media library itself; main points XDG_VIDEOS_DIR into the output
    // tree before any maker runs.
    fs::path media = fs::path(mlib_media_dir());
    // Link files as the library writes them, one with the characters its
    // attribute values escape.
    c3_ref<_mlib> lib = mlib_create();
    int n = 0;
    for (const auto& [url, mid] : std::vector<std::pair<std::string, std::string>>{
             {"phid:Camera%201", "Camera 1"}, {"https://example.com/a?b=1&c=\"<2>\"", "4f2c9a"}}) {
        mlib_create_link_with_mid(lib.get(), url.c_str(), mid.c_str());
        // The returned name is owned here and freed once the link file has been read and removed.
        char* name = mlib_filename_from_mid(mid.c_str(), "tdlink");
        mlib_seed(0, "link-" + std::to_string(n++), read_file(media / name));
        fs::remove(media / name);
        free(name);
    }
    lib = nullptr;
    // Journals and bundle files come from the controllers; the program writes
    // none, so these follow the files it reads.
    mlib_seed(1, "journal",
              "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<tdjrnl version=\"2.0\">\n\t<meta>\n\t\t<gid "
              "value=\"G1\"/>\n\t</meta>\n\t<mstart live=\"yes\"/>\n\t<mstart "
              "live=\"no\"/>\n\t<mstart/>\n</tdjrnl>\n");
    mlib_seed(2, "bundle",
              "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<tdart>\n\t<mid value=\"A1\"/>\n</tdart>\n");
    // A CAF file and a movie with the metadata of a recorder's channel, the
    // movie's also as XMP (the metadata writer's), and that XMP packet alone.
    media_metadata* md = media_metadata_create();
    // Heap copies instead of literals, since the record is handed to media_metadata_free at the
    // end.
    md->source_name = strdup("Front camera");
    md->mid = strdup("4f2c9a");
    md->group_id = strdup("G1");
    md->type = MLIB_TYPE_SOURCE_AUDIO;
    md->channel = 1;
    fs::path dir = g_dir / "tmp-mlib";
    fs::remove_all(dir);
    fs::create_directories(dir);
    bytes caf = caf_file(dir / "take.caf", md);
    if (!caf.empty()) mlib_seed(3, "caf", caf);
    if (!g_movie.empty()) {
        fs::path movie = dir / "take.mov";
        // The stream is a temporary that closes at the end of this statement, so the movie is
        // complete on disk before the metadata update opens it.
        std::ofstream(movie, std::ios::binary)
            .write(reinterpret_cast<const char*>(g_movie.data()), std::streamsize(g_movie.size()));
        // The same metadata record serves again for the movie, with only its type changed.
        md->type = MLIB_TYPE_COMPOSITION;
        if (media_metadata_update_f(md, movie.c_str()) == 0) {
            mlib_seed(4, "movie", read_file(movie));
            c3_ref<qtf_reader_file> reader = qtf_reader_file_create();
            if (qtf_reader_file_open(reader.get(), movie.c_str()) == 0) {
                // The text is copied into a string and written out while the reader is still open.
                if (const char* xmp = qtf_reader_get_xmp(reader.get())) mlib_seed(5, "xmp", std::string(xmp));
                qtf_reader_file_close(reader.get());
            }
        }
    }
    media_metadata_free(md);
    fs::remove_all(dir);
    // The user-dirs file as the desktop's tool writes it.
    mlib_seed(6, "user-dirs",
              "# This file is written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
              "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\nXDG_VIDEOS_DIR=\"/srv/media/Videos \\\"A\\\"\"\n");
}

// ---- URLs and names from the media library's writers ----------------------------------

void url_seeds() {
    int n = 0;
    // Takes ownership of the text: it is written and then freed, which is why literals are passed
    // through strdup. A null text writes no seed and uses up no number.
    auto put = [&](char* text) {
        if (text) seed("url_fuzz", "url-" + std::to_string(n++), text, strlen(text));
        free(text);
    };
    put(mlib_url_from_mid("4f2c9a/Take 1%"));
    put(mlib_filename_from_mid("Camera 1", "tdlink"));
    put(mlib_file_url_from_path("/srv/media/Take #1.mov"));
    const uint8_t payload[] = {0x00, 0xFF, 0x10, 0x80, 0x7F, 'a', 'b'};
    // Seven bytes become 12 base64 characters with padding, so 32 bytes are ample.
    char b64[32];
    tdu_base64_encode(payload, sizeof payload, b64, sizeof b64);
    put(strdup((std::string("data:application/octet-stream;base64,") + b64).c_str()));
    char* escaped = tdu_url_escape("a text, with \"quotes\"", nullptr);
    put(strdup((std::string("data:text/plain,") + escaped).c_str()));
    // The escaped text was copied into the string above, so it is freed separately from the text
    // given to put.
    free(escaped);
    put(strdup("tdl://host/media?mid=4f2c9a&pt=97"));
}

// ---- style texts from the style editor ------------------------------------------------

void css_seeds() {
    // Starts on the heap because the loop frees the previous text in each round.
    char* style = strdup("");
    const std::pair<const char*, const char*> props[] = {
        {"color", "#ff8800"},     {"background", "rgba(10%, 20, 30, 0.5)"},
        {"border-color", "navy"}, {"width", "50vw"},
        {"height", "120px"},      {"rotate", "0.25turn"},
        {"opacity", "80%"},       {"font-family", "\"Noto Sans\", sans-serif"}};
    int n = 0;
    for (const auto& [name, value] : props) {
        // The editor returns a new text and leaves the old one to the caller. Each property is
        // added to the result of the round before, so the style grows step by step.
        char* next = tdu_css_set_prop(style, name, value);
        free(style);
        style = next;
        // Keeps intermediate stages after the third and sixth property; the full style with all
        // eight is written after the loop.
        if (++n % 3 == 0) seed("css_fuzz", "style-" + std::to_string(n), style, strlen(style));
    }
    seed("css_fuzz", "style", style, strlen(style));
    free(style);
}

// ---- shape templates ---------------------------------------------------------------

// No writer of shape templates exists: the seeds are written out here.
void vshape_seeds() {
    // The first template is well formed and mixes the units and attributes. The second has no
    // single root element, uses the id a twice and names a phase that is neither in nor out.
    const char* templates[] = {
        R"(<template><shapes>
  <rect id="bg" x="0vw" y="0vh" width="2vw" height="2vh" color="#10203040" alpha="50%"/>
  <image id="logo" src="logo.png" x="-20px" width="100px" anchor-x="1" crop-left="10%" style="height:5vh"/>
  <text id="title" style:font-size="20px" rotation="0.25turn">Title <b>bold</b></text>
  <video id="cam" channel="1" reframing="fill" width="1vw" height="1vh" scale="0.5"/>
</shapes><animations>
  <animation shape="bg" attr="alpha" phase="in" from="0" easing="easeInOutSine" duration="0.5t"/>
  <animation shape="logo" attr="x" phase="out" to="-2vw" delay="0.25t" duration="0.5t"/>
  <animation shape="title" attr="rotation" phase="in" from="90deg"/>
</animations></template>)",
        R"(<shapes><rect id="a"/><rect id="a" crop-top="1px"/></shapes><animations>
<animation shape="a" attr="crop-top" phase="out"/><animation shape="a" attr="x" phase="sideways"/>
<animation shape="a" attr="y" phase="in"/></animations>)",
    };
    int n = 0;
    for (const char* t : templates)
        seed("vshape_fuzz", "template-" + std::to_string(++n), t, strlen(t));
}

// Shape composition templates for their maker: every child the template
// reader knows, bindings with each operator, editor items with titles.
void vmaker_shape_seeds() {
    // The first template exercises shapes, property definitions, bindings and the editor; its
    // toenum list holds one child of each value type. The second is the small opposite case: one
    // shape with only an id and nothing to bind.
    const char* templates[] = {
        R"(<template id="lower-third">
  <shapes><rect id="bar" x="10vw" width="50vw" color="#112233ff"/><text id="name">Name</text></shapes>
  <animations><animation shape="bar" attr="x" phase="in" from="0vw"/></animations>
  <propdefs>
    <propdef name="color" type="int32"/><propdef name="alpha" type="float32"/>
    <propdef name="shown" type="bool"/><propdef name="caption" type="string"/>
  </propdefs>
  <bindings>
    <binding shape="bar" attr="color"><getprop name="color"/><getprop name="alpha"/><setalpha/><tocolor alpha="1"/></binding>
    <binding shape="bar" attr="y"><getprop name="alpha"/><todim unit="vh" multiplier="2" constant="1"/></binding>
    <binding shape="bar" attr="alpha"><getprop name="shown"/><toenum><null/><int32>0x1</int32><float32>2.7</float32><string>x</string></toenum></binding>
    <binding shape="name" attr="content"><getprop name="caption"/><quote/></binding>
  </bindings>
  <editor>
    <section><header lang="de">Kopf</header><header lang="en">Head</header>
      <color prop="color"><title lang="en">Colour</title><title lang="de">Farbe</title></color>
      <range prop="alpha" min="0" max="1"/><boolean prop="shown"/></section>
    <text prop="caption" format="multi-line" align-prop="color"/><text-align prop="color" choice="lcr"/>
    <font-style italic-prop="shown"/><font-family prop="caption" bold-prop="shown"/>
  </editor>
  <ftype value="overlay"/>
</template>)",
        "<template>\n    <shapes>\n      <rect id=\"r\"/>\n    </shapes>\n</template>",
    };
    int n = 0;
    for (const char* t : templates)
        seed("vmaker_shape_fuzz", "template-" + std::to_string(++n), t, strlen(t));
}

// ---- transport streams from the multiplexer -------------------------------------------

// The first packets of the plain movie multiplexed as the uploader does it:
// PES headers with their time stamps.
void mpeg_util_seeds() {
    // Without the plain movie there is nothing to multiplex.
    if (g_movie.empty()) return;
    fs::path movie = g_dir / "tmp-ts.mov";
    // The reader opens paths, so the movie kept in memory goes back to disk first; the temporary
    // stream closes with this statement.
    std::ofstream(movie, std::ios::binary)
        .write(reinterpret_cast<const char*>(g_movie.data()), std::streamsize(g_movie.size()));
    c3_ref<qtf_reader_file> reader = qtf_reader_file_create();
    if (qtf_reader_file_open(reader.get(), movie.c_str()) == 0) {
        c3_ref<ts_mux> mux = ts_mux_create();
        c3_ref<ts_emitter_buf> emitter = ts_emitter_buf_create();
        c3_ref<ts_buf> out = ts_buf_create();
        // The data runs from the track through the PES input and the multiplexer to the emitter,
        // which puts its segments into this buffer.
        ts_emitter_buf_set_output(emitter.get(), out.get());
        ts_mux_set_emitter(mux.get(), emitter.get());
        c3_ref<qtf_track> track;
        // Takes the first AVC track that opens and leaves the loop; audio tracks and tracks that
        // do not open are passed over.
        while (reader->track_get_next(&track) == 1) {
            if (qtf_track_open(track.get()) != 1 || track->codec != QTF_TRACK_CODEC_AVC) continue;
            c3_ref<ts_input_pes> in = ts_input_avc_create();
            ts_input_pes_set_track(in.get(), track.get());
            ts_mux_add_input(mux.get(), in.get());
            break;
        }
        if (ts_mux_start_feeding(mux.get()) == 0 && ts_mux_start_emitting(mux.get()) == 0) {
            // Pumps until the multiplexer no longer returns 1. The step limit makes sure that the
            // loop ends in any case.
            for (int steps = 0; steps < 100000 && ts_mux_pump(mux.get()) == 1; steps++) {
            }
            bytes ts;
            // Stops collecting once 2048 bytes are reached; the last segment added may go beyond
            // that.
            for (int32_t i = 0; i < out->segs.count && ts.size() < 2048; i++)
                ts.insert(ts.end(), out->segs.items[i].data,
                          out->segs.items[i].data + out->segs.items[i].used);
            // Cuts the overshoot, while the minimum keeps a shorter stream from being padded with
            // zeros. 2048 bytes hold ten whole 188-byte packets and 168 bytes of an eleventh.
            ts.resize(std::min<size_t>(ts.size(), 2048));
            seed("mpeg_util_fuzz", "stream.ts", ts);
        }
        qtf_reader_file_close(reader.get());
    }
    fs::remove(movie);
}

} // namespace

// Transfer commands as a receiver sends them, the selector byte first.
void xfer_seeds() {
    uint8_t out[1024];
    const uint8_t bits[] = {0xFF, 0xF0, 0x0F};
    // The selector takes byte 0, so the builder writes from out + 1 with one byte less room, and
    // the seed's size is 1 + n.
    out[0] = 0;
    int32_t n = xfer_wire_ack_build(out + 1, sizeof out - 1, 97, 8, bits, sizeof bits);
    seed("xfer_fuzz", "ack", out, static_cast<size_t>(1 + n));
    xfer_wire_control control{};
    control.pt = 97;
    // Two entries of delay_ms and rate are filled in below, matching this count.
    control.count = 2;
    control.delay_ms[0] = 0;
    control.rate[0] = 200000;
    control.delay_ms[1] = 2000;
    control.rate[1] = 750000;
    out[0] = 1;
    n = xfer_wire_control_build(out + 1, sizeof out - 1, &control);
    seed("xfer_fuzz", "control", out, static_cast<size_t>(1 + n));
    const int32_t stat[3] = {1000, 5000, 100};
    out[0] = 2;
    // The three integers are copied in the machine's own byte order, which gives a seed of 1 + 12
    // = 13 bytes.
    memcpy(out + 1, stat, sizeof stat);
    seed("xfer_fuzz", "stat", out, 1 + sizeof stat);
    // Both texts carry the selector 3 as their first character. The letters after it are no hex
    // digits, so the escape ends where it should.
    const std::string req = "\x03mid=clip", cancel = "\x03pt=97";
    seed("xfer_fuzz", "req", req.data(), req.size());
    seed("xfer_fuzz", "cancel", cancel.data(), cancel.size());
}

// A propdef, then a property element of one list as the writer makes it,
// every scalar off its default.
void vprop_seeds() {
    uint8_t list = 0;
    // The table ends at the entry without a name. list counts along with it and becomes the seed's
    // first byte, so it has to be the entry's position in the table.
    for (const vprop_def_lst_entry* e = VPROP_DEF_LSTS; e->name != nullptr; ++e, ++list) {
        c3_ref<vmaker> maker = vmaker_create();
        _vmaker_init_prop_lst(maker.get(), &e->lst, 1);
        c3_ref<vprop_bundle> b = vprop_bundle_create(maker.get());
        // The bundle's items and the maker's prop_defs share one index, so the definition at i
        // tells which member of the item is in use.
        for (int32_t i = 0; i < b->count; ++i) {
            const vprop_def* d = maker->prop_defs[i];
            // Flipping the lowest bit always gives a different value: a bool changes over, an
            // integer moves to its neighbour (4 to 5, 5 to 4). Types other than these and floats
            // keep their defaults.
            if (d->type_id == VPROP_TYPE_INT32 || d->type_id == VPROP_TYPE_BOOL) b->items[i].i32 ^= 1;
            if (d->type_id == VPROP_TYPE_FLOAT32) b->items[i].f32 += 0.25f;
        }
        char* buf = nullptr;
        size_t size = 0;
        FILE* f = open_memstream(&buf, &size);
        fputc(list, f);
        fputs(
            "<propdef name=\"p\" type=\"float32\"><key>default</key><real>1</real>"
            "<format name=\"linear_range\"><key>min</key><real>0</real><key>max</key><real>2</real></format>"
            "</propdef>\n",
            f);
        vprop_bundle_write_props_to_xml(b.get(), f, "");
        // buf and size are only settled once the memory stream is flushed or closed, so this has
        // to come before the seed is written. The buffer then belongs to the caller and is freed
        // below.
        fclose(f);
        seed("vprop_fuzz", e->name, buf, size);
        free(buf);
    }
}

// ---- AMF0 and RTMP messages: type, chunk stream id, message ----------------------------

bytes _amf_msg(uint8_t type, uint8_t cs_id, const std::function<bool(amf_cursor*)>& write) {
    // The message is written into a generous buffer and then cut to the part the cursor has
    // passed. The message type and the chunk stream id go in front, the layout amf_fuzz expects.
    bytes b(4096);
    amf_cursor c;
    amf_init(&c, b.data(), b.size());
    // The writers return false when something does not fit. The run then ends with an error rather
    // than leaving a truncated seed.
    if (!write(&c)) {
        fprintf(stderr, "fuzz_seeds: an AMF0 seed does not fit\n");
        exit(1);
    }
    b.resize(size_t(c.cur - c.start));
    b.insert(b.begin(), {type, cs_id});
    return b;
}

void amf_seeds() {
    // The writers are joined with &&, so they run from left to right and stop at the first that
    // fails.
    seed("amf_fuzz", "on-status", _amf_msg(20, 5, [](amf_cursor* c) {
             return amf_wr_str(c, "onStatus") && amf_wr_num(c, 0) && amf_wr_null(c) && amf_wr_obj_begin(c) &&
                    amf_wr_prop_str(c, "level", "status") &&
                    amf_wr_prop_str(c, "code", "NetStream.Publish.Start") && amf_wr_obj_end(c);
         }));
    // The command object has a property of each scalar kind: string, boolean, number, null and
    // undefined. An undefined and a boolean value follow it.
    seed("amf_fuzz", "connect", _amf_msg(20, 3, [](amf_cursor* c) {
             return amf_wr_str(c, "connect") && amf_wr_num(c, 1) && amf_wr_obj_begin(c) &&
                    amf_wr_prop_str(c, "app", "live") && amf_wr_prop_bool(c, "fpad", false) &&
                    amf_wr_prop_num(c, "audioCodecs", 3575) && amf_wr_prop_null(c, "n") &&
                    amf_wr_prop_undef(c, "u") && amf_wr_obj_end(c) && amf_wr_undef(c) && amf_wr_bool(c, true);
         }));
    // onMetaData with an ECMA array holding a nested object.
    bytes meta = _amf_msg(18, 4, [](amf_cursor* c) { return amf_wr_str(c, "onMetaData"); });
    // The marker of an ECMA array, its count of 2, then the property name o (length 1) and the
    // marker of the object it holds. The array's two entries are o and fps.
    meta.insert(meta.end(), {0x08, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 'o', 0x03});
    // The first object end closes o after width; fps then belongs to the array, which the second
    // end closes.
    bytes props = _amf_msg(0, 0, [](amf_cursor* c) {
        return amf_wr_prop_num(c, "width", 1280) && amf_wr_obj_end(c) && amf_wr_prop_num(c, "fps", 29.97) &&
               amf_wr_obj_end(c);
    });
    // Leaves out the type and chunk stream id that _amf_msg put in front, since meta already
    // begins with its own.
    meta.insert(meta.end(), props.begin() + 2, props.end());
    seed("amf_fuzz", "meta-data", meta);
    // Video: a decoder configuration record and two NAL units.
    seed("amf_fuzz", "avcC", bytes{9,    4,    0x17, 0x00, 0,    0,    0,    0x01, 0x64, 0x00, 0x1F, 0xFF,
                                   0xE1, 0x00, 0x04, 0x67, 0x64, 0x00, 0x1F, 0x01, 0x00, 0x02, 0x68, 0xEE});
    bytes nal = {9, 4, 0x27, 0x01, 0, 0, 0x50, 0, 0, 0, 20, 0x65};
    // The first unit's length field says 20: its header byte 0x65 and these 19 filler bytes. The
    // second says 8, which is 0x41 and 7 more. Filler and length fields have to change together.
    nal.resize(nal.size() + 19, 0xAB);
    nal.insert(nal.end(), {0, 0, 0, 8, 0x41});
    nal.resize(nal.size() + 7, 0xCD);
    seed("amf_fuzz", "nal-units", nal);
    seed("amf_fuzz", "aac", bytes{8, 6, 0xAF, 0x00, 0x12, 0x10});
    seed("amf_fuzz", "ping", bytes{4, 2, 0x00, 0x06, 0x01, 0x02, 0x03, 0x04});
    seed("amf_fuzz", "ack", bytes{3, 2, 0x00, 0x2F, 0xAF, 0x08});
    seed("amf_fuzz", "chunk-size", bytes{1, 2, 0x00, 0x00, 0x10, 0x00});
}

// ---- RTMP server bytes after the handshake ----------------------------------------------

void rtmp_rx_seeds() {
    bytes session;
    auto add = [&](const bytes& b) { session.insert(session.end(), b.begin(), b.end()); };
    // A window acknowledgement size of 2500000 (0x002625A0), and with the next message the same
    // value as peer bandwidth.
    add(rtmp_test::chunked(2, 0, 5, 0, {0x00, 0x26, 0x25, 0xA0}));
    add(rtmp_test::chunked(2, 0, 6, 0, {0x00, 0x26, 0x25, 0xA0, 0x02}));
    // Announces a chunk size of 4096 for what follows.
    add(rtmp_test::chunked(2, 0, 1, 0, {0x00, 0x00, 0x10, 0x00}));
    bytes status = _amf_msg(20, 5, [](amf_cursor* c) {
        return amf_wr_str(c, "_result") && amf_wr_num(c, 1) && amf_wr_obj_begin(c) &&
               amf_wr_prop_str(c, "fmsVer", "FMS/3,0,1,123") && amf_wr_prop_num(c, "capabilities", 31) &&
               amf_wr_obj_end(c) && amf_wr_obj_begin(c) && amf_wr_prop_str(c, "level", "status") &&
               amf_wr_prop_str(c, "code", "NetConnection.Connect.Success") && amf_wr_obj_end(c);
    });
    // The type and id bytes are dropped because the chunk header carries them. The body is exactly
    // 128 bytes long, so it fits one chunk both at RTMP's initial size of 128 and at the 4096
    // announced above; a longer one would make the difference matter.
    add(rtmp_test::chunked(3, 0, 20, 0, bytes(status.begin() + 2, status.end())));
    seed("rtmp_rx_fuzz", "session", session);
    bytes ping = rtmp_test::chunked(2, 0, 4, 0, {0x00, 0x06, 0x01, 0x02, 0x03, 0x04});
    seed("rtmp_rx_fuzz", "ping", ping);
    // A 300-byte message in 128-byte chunks, then form 1, 2 and 3 headers.
    bytes forms = rtmp_test::chunked(4, 100, 9, 1, bytes(300, 0x17));
    // All three messages are on chunk stream 4 and carry two bytes. Form 1 brings a delta of 40
    // and a length of 2, form 2 only a delta of 33, and form 3 repeats everything. From the first
    // message's 100 the time stamps run 140, 173, 206.
    const bytes more = {0x44, 0, 0, 40, 0, 0, 2, 9, 0x17, 0x01, 0x84, 0, 0, 33, 0x17, 0x01, 0xC4, 0x17, 0x01};
    forms.insert(forms.end(), more.begin(), more.end());
    seed("rtmp_rx_fuzz", "forms", forms);
    // Chunk streams in 2- and 3-byte basic headers; an extended timestamp.
    const bytes wide = {0x00, 0x06, 0,    0, 0, 0, 0,  1, 22, 1, 0, 0,    0, 0x7F, 0x01, 0x50, 0x01,
                        0xFF, 0xFF, 0xFF, 0, 0, 1, 22, 1, 0,  0, 0, 0x01, 0, 0,    0,    0x7F};
    // The ids work out as 6 + 64 = 70 for the 2-byte header and 1 * 256 + 0x50 + 64 = 400 for the
    // 3-byte one. In the second message the time field is 0xFFFFFF, so the real time stamp,
    // 0x01000000, follows the header in four bytes.
    seed("rtmp_rx_fuzz", "wide-ids", wide);
}

namespace {

// Returns the exit code for a wrong call, so main can return its result directly.
int usage() {
    fprintf(stderr, "usage: fuzz_seeds <dir>\n");
    return 2;
}

} // namespace

// Runs the makers one after the other. The order matters: h264_seeds writes the record that is
// read back below, and qtf_seeds has to come before qtf_seg_seeds, mlib_seeds and mpeg_util_seeds,
// which use its movie and recording.
int main(int argc, char** argv) {
    if (tool_help_asked(argc, argv)) return tool_help([] { usage(); });
    if (argc != 2) return usage();
    // Made absolute so that the scratch paths and the media folder derived from it do not depend
    // on the current directory.
    g_dir = fs::absolute(argv[1]);
    // The media library's folder lies among the seeds' scratch files.
    setenv("XDG_VIDEOS_DIR", (g_dir / "tmp-videos").c_str(), 1);
    dispatch_main_init();
    c3_ref<h264_out> h264 = encode_h264();
    h264_seeds(h264);
    qtf_seeds(h264);
    // Empty when no record was written, as read_file gives an empty vector for a missing file.
    bytes avcC = read_file(g_dir / "avcc_fuzz" / "avcC");
    json_seeds(avcC);
    aac_seeds();
    ctl_seeds();
    ppcp_seeds();
    cli_seeds();
    depac_seeds();
    property_seeds();
    xfer_seeds();
    qtf_seg_seeds();
    mlib_seeds();
    url_seeds();
    css_seeds();
    mpeg_util_seeds();
    amf_seeds();
    rtmp_rx_seeds();
    vprop_seeds();
    vshape_seeds();
    vmaker_shape_seeds();
    // The media folder that the environment variable pointed to is scratch and goes away last,
    // after its users have run.
    fs::remove_all(g_dir / "tmp-videos");
    return 0;
}
