// rtp_play against ffmpeg: what our packetisers and ffmpeg's RTP muxer send,
// edited as a network (or a careless sender) would, replayed through the
// depacketisers, the decode FIFOs and the decoders; every picture shown must
// equal ffmpeg's decode of the frames that arrived whole, the counters must
// say what was spanned and lost, and every datagram must go back to the pool
// (rtp_play's runtime check at exit).
#include "rtp_capture.hpp"

#include "../vp8/vp8_rtp_rx.hpp"
#include "peer/depac/depac_vp8.hpp"
#include "support/h264_test_tools.hpp"
#include "foundation/tdu_enc.hpp"
#include "support/vdec_input.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using rtp_capture::bytes;
using rtp_capture::datagram;
using rtp_capture::play;
using rtp_capture::played;

// Edits name fixed frames up to 12, and H.264 needs a later key frame to resume on. With a key
// frame every 5, a loss at 12 shows again from 15, so 20 frames leave five pictures to compare
// after it.
constexpr int kFrames = 20;

// The shell gives a pipeline the status of its last command, so 0 means that grep found the
// encoder in ffmpeg's list. The && keeps the pipeline from running when ffmpeg itself is absent.
bool have_ffmpeg_x264() {
    return media_test::have_tool("ffmpeg") &&
           system("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libx264") == 0;
}
bool have_ffmpeg_vpx() {
    return media_test::have_tool("ffmpeg") &&
           system("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libvpx") == 0;
}

// Positions in ascending list order, empty when no datagram has frame f; loops over frames use
// that as their end, since label() numbers frames without gaps. An insert or erase in the list
// makes later positions stale.
std::vector<size_t> of_frame(const std::vector<datagram>& l, int f) {
    std::vector<size_t> at;
    for (size_t i = 0; i < l.size(); i++)
        if (l[i].frame == f) at.push_back(i);
    return at;
}

void erase_at(std::vector<datagram>& l, std::vector<size_t> at) {
    // Sorting through reverse iterators leaves the positions in descending order. Erasing from the
    // back keeps the remaining ones valid: for {3, 5}, erasing 3 first would move the datagram at
    // 5 to 4.
    std::sort(at.rbegin(), at.rend());
    for (size_t i : at)
        l.erase(l.begin() + long(i));
}

// A datagram with a sequence number far outside the order buffer's reach.
datagram out_of_range(const datagram& g) {
    // The sum wraps at 16 bits, so 64000 becomes 1464. Frame -2 keeps the copy apart from the
    // frames that of_frame() looks up and from the -1 that label() gives to other payload types.
    datagram o = g;
    rtp_capture::set_seq(o.data, uint16_t(rtp_capture::seq_of(g.data) + 3000));
    o.frame = -2;
    return o;
}

// What an edit does to a stream: the frames it makes unusable (cut by a
// loss, or lost to a reset of the ordering), the datagrams it takes out of
// the count of spanned ones, and the datagrams that never come.
struct outcome {
    // shown_frames() skips these frames; for H.264 each also suppresses what follows up to the
    // next key frame.
    std::set<int> lost;
    // Subtracted from the expected count. Datagrams that are merely lost do not belong here,
    // because the gap they leave is still spanned.
    int uncounted = 0;
    int missing = 0;
    bool not_applicable = false; // the stream has nothing the edit needs
};

// The edit changes its list in place and returns what that must do to the playback; run_edits()
// derives the expected pictures and counters from this outcome. The name also forms the names of
// the capture, log and IVF files.
struct edit_case {
    const char* name;
    std::function<outcome(std::vector<datagram>&)> edit;
    bool vp8_only = false;
    bool h264_only = false;
};

// The first frame from 5 on with at least n datagrams.
int frame_with(const std::vector<datagram>& l, size_t n) {
    // Starts at 5 to leave the synchronising frame 0 and the first frames untouched. A frame
    // number without datagrams means the end of the stream, which ends the search with a test
    // failure.
    for (int f = 5;; f++) {
        auto at = of_frame(l, f);
        if (at.empty()) {
            ADD_FAILURE() << "no frame with " << n << " datagrams";
            return 5;
        }
        if (at.size() >= n) return f;
    }
}

// Outcomes are written in field order: lost frames, uncounted datagrams, missing datagrams. An
// empty outcome says that the edit must make no difference to pictures or counters.
std::vector<edit_case> edit_cases() {
    return {
        {"as_sent", [](std::vector<datagram>&) { return outcome{}; }},
        {"reordered_within_a_frame",
         [](std::vector<datagram>& l) {
             // The frame's datagrams are copied out first, since writing the reversed order
             // straight into the slots would overwrite ones still needed. Only the frame's own
             // slots change, so a, b, c becomes c, b, a and neighbouring frames stay put.
             auto at = of_frame(l, frame_with(l, 3));
             std::vector<datagram> f;
             for (size_t i : at)
                 f.push_back(l[i]);
             std::reverse(f.begin(), f.end());
             for (size_t k = 0; k < at.size(); k++)
                 l[at[k]] = f[k];
             return outcome{};
         }},
        {"duplicated",
         [](std::vector<datagram>& l) {
             // The first datagram comes again after the frame's last one. The counters must not
             // move: the expected total is taken from the unedited list, so the copy is not part
             // of it.
             auto at = of_frame(l, 7);
             l.insert(l.begin() + long(at.back()) + 1, l[at.front()]);
             return outcome{};
         }},
        {"one_lost",
         [](std::vector<datagram>& l) {
             // At least three datagrams are needed so that the one at index 1 has neighbours on
             // both sides: the frame keeps its first and last datagram and has a hole inside.
             int f = frame_with(l, 3);
             auto at = of_frame(l, f);
             erase_at(l, {at[1]});
             return outcome{{f}, 0, 1};
         }},
        {"frame_lost",
         [](std::vector<datagram>& l) {
             // Nothing of frame 7 arrives, so only the jump in sequence numbers from frame 6 to
             // frame 8 can reveal how many datagrams are missing.
             auto at = of_frame(l, 7);
             erase_at(l, at);
             return outcome{{7}, 0, int(at.size())};
         }},
        {"marker_lost",
         [](std::vector<datagram>& l) {
             // The frame's last datagram goes. Frame 8 must count as cut even though all before it
             // came, and frame 9 must not be taken for its continuation.
             auto at = of_frame(l, 8);
             erase_at(l, {at.back()});
             return outcome{{8}, 0, 1};
         }},
        {"order_0_2_1",
         [](std::vector<datagram>& l) {
             auto at = of_frame(l, frame_with(l, 3));
             std::swap(l[at[1]], l[at[2]]);
             return outcome{};
         }},
        {"five_out_of_range_reset",
         [](std::vector<datagram>& l) {
             // The five strays come directly before frame 12 with nothing valid between them. The
             // frame's own datagrams all arrive, so none is missing, but they leave the expected
             // count because the reset drops them.
             auto at = of_frame(l, 12);
             std::vector<datagram> junk(5, out_of_range(l[at.front()]));
             l.insert(l.begin() + long(at.front()), junk.begin(), junk.end());
             // Frame 12 goes while the ordering waits for a marker again.
             return outcome{{12}, int(at.size()), 0};
         }},
        {"out_of_range_with_a_stored_one_between",
         [](std::vector<datagram>& l) {
             // The stray behind the first datagram is inserted before the four in front of it,
             // because inserting the four first would move that position. The result is four
             // strays, one valid datagram, a fifth stray: five in all but not in a row, so no
             // reset is expected.
             auto at = of_frame(l, 12);
             datagram o = out_of_range(l[at.front()]);
             l.insert(l.begin() + long(at.front()) + 1, o);
             l.insert(l.begin() + long(at.front()), 4, o);
             return outcome{};
         }},
        {"wrapping_sequence_numbers",
         [](std::vector<datagram>& l) {
             // Frame 6 starts at 65534: the numbers wrap inside it or just
             // after it.
             auto at = of_frame(l, 6);
             // One shift for all video datagrams keeps their distances. If frame 6 starts at 100,
             // the shift is 65434, and 100, 101, 102 become 65534, 65535, 0.
             uint16_t shift = uint16_t(65534 - rtp_capture::seq_of(l[at.front()].data));
             for (auto& g : l)
                 if (g.frame >= 0)
                     rtp_capture::set_seq(g.data, uint16_t(rtp_capture::seq_of(g.data) + shift));
             return outcome{};
         }},
        {"partition_lost",
         [](std::vector<datagram>& l) {
             // Takes the first frame from 5 on that has a partition 2 and removes that partition
             // entirely. The remaining partitions still arrive, but the frame must not be shown.
             for (int f = 5;; f++) {
                 auto at = of_frame(l, f);
                 if (at.empty()) break;
                 std::vector<size_t> part;
                 for (size_t i : at)
                     if (l[i].partition == 2) part.push_back(i);
                 if (part.empty()) continue;
                 erase_at(l, part);
                 return outcome{{f}, 0, int(part.size())};
             }
             // ffmpeg's packetiser sends each frame as partition 0.
             outcome none;
             none.not_applicable = true;
             return none;
         },
         true},
        {"stap_a",
         [](std::vector<datagram>& l) {
             // A single NAL unit packet rewritten as an aggregation packet
             // (type 24) holding the same unit: not supported, so lost.
             for (int f = 5;; f++) {
                 // Fragments (type 28) are passed over; the first packet of type 23 or below is
                 // rewritten. Its sequence number stays, so the frame is lost with nothing
                 // missing.
                 auto at = of_frame(l, f);
                 if (at.empty()) break;
                 for (size_t i : at) {
                     bytes& d = l[i].data;
                     size_t p = rtp_capture::payload_at(d);
                     if ((d[p] & 0x1F) > 23) continue;
                     // The size is taken before the insert, which adds three bytes. For a
                     // 1000-byte unit starting with 0x65, the prefix is 0x78 (the top three bits
                     // of 0x65 with type 24), 0x03, 0xE8, and the unit follows unchanged.
                     size_t n = d.size() - p;
                     const bytes stap = {uint8_t((d[p] & 0xE0) | 24), uint8_t(n >> 8), uint8_t(n)};
                     d.insert(d.begin() + long(p), stap.begin(), stap.end());
                     return outcome{{f}, 0, 0};
                 }
             }
             ADD_FAILURE() << "no single NAL unit packet";
             return outcome{};
         },
         false, true},
    };
}

// Frames shown: after the frame that synchronises the ordering (frame 0),
// from the first key frame on; H.264 waits for the next key frame after
// any unusable frame, VP8 decodes on from what it has.
std::vector<int> shown_frames(const std::vector<bool>& key, const std::set<int>& lost, bool vp8) {
    // With key frames at 0, 5, 10 and 15 and frame 7 lost, H.264 shows 5, 6 and 10 to 19, while
    // VP8 shows 5, 6 and 8 to 19. Frames 1 to 4 are never shown, as frame 0 only synchronises.
    std::vector<int> shown;
    bool waiting = true;
    for (int f = 1; f < int(key.size()); f++) {
        // Tested before the key flag, so a lost key frame cannot end the wait.
        if (lost.count(f)) {
            if (!vp8) waiting = true;
            continue;
        }
        if (waiting && !key[size_t(f)]) continue;
        waiting = false;
        shown.push_back(f);
    }
    return shown;
}

// The VP8 frames a list of datagrams carries: payloads after their
// descriptors, by frame.
std::vector<bytes> vp8_frames(const std::vector<datagram>& list) {
    // Payloads are joined in list order without looking at sequence numbers, so this suits a list
    // as sent, not an edited one. The result is indexed by frame number.
    std::vector<bytes> frames;
    for (const datagram& g : list) {
        if (g.frame < 0) continue;
        if (size_t(g.frame) >= frames.size()) frames.resize(size_t(g.frame) + 1);
        size_t p = rtp_capture::payload_at(g.data);
        bool s;
        int32_t pid;
        int32_t n = depac_vp8_descriptor_length(g.data.data() + p, int32_t(g.data.size() - p), &s, &pid);
        EXPECT_GT(n, 0);
        frames[size_t(g.frame)].insert(frames[size_t(g.frame)].end(), g.data.begin() + long(p) + n,
                                       g.data.end());
    }
    return frames;
}

struct stream_under_test {
    std::vector<datagram> list;
    // Indexed by frame number like the labels in list, so it needs one entry per frame, frame 0
    // included.
    std::vector<bool> key;
    bool vp8;
    std::string args;                  // codec and avcC
    std::vector<std::string> h264_md5; // H.264: ffmpeg's pictures of the whole stream
    std::vector<int64_t> h264_pts;     // and their presentation times (our packetiser), decode order
    int w = 0, h = 0;
};

void run_edits(const stream_under_test& s, media_test::temp_dir& dir) {
    // Counted on the unedited list: datagrams an edit removes are still spanned, and those it adds
    // are not. Frame 0 is left out because it only synchronises the ordering.
    const int total =
        int(std::count_if(s.list.begin(), s.list.end(), [](const datagram& g) { return g.frame >= 1; }));
    const std::vector<bytes> frames = s.vp8 ? vp8_frames(s.list) : std::vector<bytes>{};
    for (const edit_case& c : edit_cases()) {
        if ((c.vp8_only && !s.vp8) || (c.h264_only && s.vp8)) continue;
        SCOPED_TRACE(c.name);
        // Each edit starts from a fresh copy, so the cases do not build on one another.
        std::vector<datagram> list = s.list;
        const outcome o = c.edit(list);
        if (o.not_applicable) continue;
        const std::string cap = dir / (std::string(c.name) + ".cap");
        rtp_capture::write_capture(cap, list);
        played p = play(s.args + " " + shell_quote(cap), dir / (std::string(c.name) + ".err"));
        ASSERT_EQ(p.status, 0);

        std::vector<int> shown = shown_frames(s.key, o.lost, s.vp8);
        std::vector<std::string> want;
        if (s.vp8) {
            // After a loss, VP8 goes on predicting from older pictures, so its later pictures
            // differ from a decode of the whole stream. ffmpeg therefore decodes a file holding
            // just the frames that should be shown, which gives it the same gap.
            std::vector<bytes> whole;
            for (int f : shown)
                whole.push_back(frames[size_t(f)]);
            const std::string ivf = dir / (std::string(c.name) + ".ivf");
            rtp_capture::write_ivf(ivf, s.w, s.h, whole);
            want = rtp_capture::ffmpeg_md5(ivf, "-c:v libvpx");
            EXPECT_EQ(p.pts, std::vector<std::string>(p.md5.size(), "-"));
        } else {
            // H.264 resumes only at a key frame, so the pictures shown match those of an undamaged
            // decode and can be looked up by frame number.
            for (int f : shown)
                want.push_back(s.h264_md5[size_t(f)]);
            // Empty for the stream from ffmpeg's muxer, whose presentation times are not compared.
            if (!s.h264_pts.empty()) {
                std::vector<std::string> pts;
                for (int f : shown)
                    pts.push_back(std::to_string(s.h264_pts[size_t(f)]));
                EXPECT_EQ(p.pts, pts);
            }
        }
        EXPECT_EQ(p.md5, want);
        EXPECT_EQ(p.frames, int(want.size()));
        EXPECT_EQ(p.sizes,
                  std::vector<std::string>(want.size(), std::to_string(s.w) + "x" + std::to_string(s.h)));
        // Every datagram of frames 1 on is spanned by a closed frame, but
        // those a reset dropped before the ordering found its feet again.
        EXPECT_EQ(p.expected, total - o.uncounted);
        EXPECT_EQ(p.missing, o.missing);
    }
}

std::string avcc_arg(const std::vector<uint8_t>& avcC) {
    // Base64 turns 3 bytes into 4 characters, so twice the size plus 8 leaves room for padding and
    // the terminator: 40 bytes need 56 characters and get 88. Going through c_str() drops the
    // unused tail.
    std::string b64(avcC.size() * 2 + 8, '\0');
    tdu_base64_encode(avcC.data(), int32_t(avcC.size()), b64.data(), int32_t(b64.size()));
    return " --avcc " + std::string(b64.c_str());
}

} // namespace

TEST(rtp_play, h264_from_our_packetiser) {
    if (!have_ffmpeg_x264() || !media_test::have_tool("ffprobe"))
        GTEST_SKIP() << "ffmpeg with libx264 is missing";
    media_test::temp_dir dir;
    // Slices of at most 3000 bytes: key frames travel as FU-A fragments,
    // small slices as single NAL unit packets.
    ASSERT_TRUE(qtf_test::make_h264_files(dir.path, "s", 320, 240, kFrames, 5, 0, "veryfast",
                                          "-x264-params slice-max-size=3000"));
    qtf_test::h264_stream stream;
    ASSERT_TRUE(qtf_test::load_h264_file(dir / "s.264", &stream));
    ASSERT_TRUE(qtf_test::load_h264_times(dir / "s.mp4", &stream));
    stream_under_test s;
    s.list = rtp_capture::label(rtp_capture::from_pac_h264(stream));
    s.key = stream.key;
    s.vp8 = false;
    s.args = "--codec h264" + avcc_arg(stream.avcC);
    s.h264_md5 = rtp_capture::ffmpeg_md5(dir / "s.264");
    // run_edits() uses frame numbers as indexes into these sums, so there must be one picture for
    // each frame.
    ASSERT_EQ(s.h264_md5.size(), size_t(kFrames));
    s.h264_pts = stream.pts_us;
    s.w = 320;
    s.h = 240;
    // Type 28 is FU-A. Without this check, an encoder that made only small slices would leave
    // reassembly untested while the edits still passed.
    bool fragments = false;
    for (const datagram& g : s.list)
        fragments |= (g.data[rtp_capture::payload_at(g.data)] & 0x1F) == 28;
    EXPECT_TRUE(fragments) << "the key frames travel as FU-A";
    run_edits(s, dir);
}

TEST(rtp_play, h264_from_ffmpeg_rtp_muxer) {
    if (!have_ffmpeg_x264()) GTEST_SKIP() << "ffmpeg with libx264 is missing";
    media_test::temp_dir dir;
    const std::string file = dir / "s.264";
    std::string out;
    // Mode 0 sends single NAL unit packets only: slices must fit a packet.
    ASSERT_EQ(media_test::run("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=30 -frames:v " +
                                  std::to_string(kFrames) +
                                  " -pix_fmt yuv420p -c:v libx264 -profile:v baseline -x264-params "
                                  "keyint=5:min-keyint=5:scenecut=0:slice-max-size=1200 " +
                                  shell_quote(file),
                              &out),
              0)
        << out;
    vdec_input::h264_file h;
    ASSERT_TRUE(vdec_input::read_h264(file, &h));
    stream_under_test s;
    s.list = rtp_capture::label(
        rtp_capture::from_ffmpeg("ffmpeg -v error -r 30 -i " + shell_quote(file) +
                                 " -c copy -f rtp -rtpflags h264_mode0 udp://127.0.0.1:PORT"));
    // Judged by the first NAL unit alone: type 5 is an IDR slice. A frame that began with a
    // parameter set would count as no key frame.
    for (size_t f = 0; f < h.frames.size(); f++)
        s.key.push_back(!h.frames[f].empty() && (h.frames[f][0][0] & 0x1F) == 5);
    ASSERT_EQ(s.key.size(), size_t(kFrames));
    // Frames are numbered by changes of timestamp, so a frame that never reached the socket would
    // shift all later numbers against the key flags and sums. The last number shows that none
    // vanished.
    ASSERT_EQ(s.list.back().frame, kFrames - 1);
    s.vp8 = false;
    s.args = "--codec h264" + avcc_arg(h.avcC);
    s.h264_md5 = rtp_capture::ffmpeg_md5(file);
    s.w = 320;
    s.h = 240;
    run_edits(s, dir);
}

TEST(rtp_play, vp8_from_our_packetiser) {
    if (!have_ffmpeg_vpx()) GTEST_SKIP() << "ffmpeg with libvpx is missing";
    media_test::temp_dir dir;
    // Declared before the encoder, which is given a pointer to its sdr, and so destroyed after it.
    test_sender tx;
    venc_vp8_stream_params params{320, 240, 1, 0};
    c3_ref<venc_vp8> enc = venc_vp8_create(&params, &tx.sdr);
    ASSERT_TRUE(enc);
    enc->begin(enc.get());
    enc->set_control_value(enc.get(), 40);
    for (int t = 0; t < kFrames; ++t) {
        c3_ref<pixel_buffer> pb = h264_test::make_frame(PIXEL_FORMAT_420V, 320, 240, t);
        // Each frame gets its own time, 33333 after the one before (frame 3 has 1099999), since
        // label() tells frames apart by timestamp.
        enc->push_native_frame(enc.get(), 1000000 + int64_t(t) * 33333, pb.get());
    }
    enc->end(enc.get());
    std::vector<bytes> video;
    // Read after end(). Other payload types are dropped, so the last list entry is a video
    // datagram with a real frame number.
    for (auto& d : tx.sent())
        if (rtp_capture::pt_of(d) == 96) video.push_back(d);
    stream_under_test s;
    s.list = rtp_capture::label(video, 96, true);
    ASSERT_EQ(s.list.back().frame, kFrames - 1);
    std::vector<bytes> frames = vp8_frames(s.list);
    // In VP8 the lowest bit of a frame's first byte is 0 for a key frame. Here the flags come from
    // the bytes actually sent, not from an assumed interval.
    for (const bytes& f : frames)
        s.key.push_back(!f.empty() && (f[0] & 1) == 0);
    s.vp8 = true;
    s.args = "--codec vp8";
    s.w = 320;
    s.h = 240;
    // Highest partition index plus one. More than 2 means that a partition 2 exists; otherwise the
    // partition_lost edit would be skipped without notice.
    int partitions = 0;
    for (const datagram& g : s.list)
        partitions = std::max(partitions, g.partition + 1);
    EXPECT_GT(partitions, 2) << "token partitions travel apart";
    run_edits(s, dir);
}

TEST(rtp_play, vp8_from_ffmpeg_rtp_muxer) {
    if (!have_ffmpeg_vpx()) GTEST_SKIP() << "ffmpeg with libvpx is missing";
    media_test::temp_dir dir;
    const std::string file = dir / "s.ivf";
    std::string out;
    ASSERT_EQ(media_test::run("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=30 -frames:v " +
                                  std::to_string(kFrames) +
                                  " -pix_fmt yuv420p -c:v libvpx -g 5 -keyint_min 5 -b:v 800k " +
                                  shell_quote(file),
                              &out),
              0)
        << out;
    stream_under_test s;
    s.list = rtp_capture::label(rtp_capture::from_ffmpeg("ffmpeg -v error -i " + shell_quote(file) +
                                                         " -c copy -f rtp udp://127.0.0.1:PORT"),
                                96, true);
    ASSERT_EQ(s.list.back().frame, kFrames - 1);
    // The key flags again come from the reassembled payloads, so a frame with no bytes counts as
    // no key frame.
    for (const bytes& f : vp8_frames(s.list))
        s.key.push_back(!f.empty() && (f[0] & 1) == 0);
    s.vp8 = true;
    s.args = "--codec vp8";
    s.w = 320;
    s.h = 240;
    run_edits(s, dir);
}

TEST(rtp_play, exit_status_tells_usage_errors_from_unreadable_captures) {
    media_test::temp_dir dir;
    const std::string cut = dir / "cut.cap";
    // A record header with time 0 and length 20, followed by only two of the 20 bytes: the capture
    // ends inside a datagram.
    media_test::write_bytes(cut, {0, 0, 0, 0, 0, 20, 0x80, 0x60});
    // A capture of no bytes is valid and holds no datagrams. The usage cases below use it so that
    // only the arguments can be the cause of status 2.
    const std::string empty = dir / "empty.cap";
    media_test::write_bytes(empty, {});
    struct status_case {
        std::string args;
        int status;
    };
    const status_case cases[] = {
        {"", 2},
        {"--codec h263 " + shell_quote(empty), 2},
        {"--codec vp8", 2},
        {"--codec vp8 --pt 128 " + shell_quote(empty), 2},
        {"--codec vp8 --pt x " + shell_quote(empty), 2},
        {"--codec vp8 --resync 5 " + shell_quote(empty), 2},
        {"--codec h264 --avcc '!!' " + shell_quote(empty), 2},
        {"--codec vp8 --bogus " + shell_quote(empty), 2},
        {"--codec vp8 " + shell_quote(cut), 1},
        {"--codec vp8 " + shell_quote(dir / "missing.cap"), 1},
        {"--codec vp8 --pt 97 --resync 1000,20000 " + shell_quote(empty), 0},
    };
    for (const auto& c : cases) {
        played p = play(c.args);
        EXPECT_EQ(p.status, c.status) << c.args;
        // Counters are compared only for a successful run; play() leaves them at -1 when no end
        // line was printed, so 0 also proves that the line came.
        if (c.status == 0) {
            EXPECT_EQ(p.frames, 0);
            EXPECT_EQ(p.expected, 0);
            EXPECT_EQ(p.missing, 0);
        }
    }
}
