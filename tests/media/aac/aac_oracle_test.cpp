// AAC streams made by ffmpeg: their ADTS frames read here, their ES
// descriptor (from an MP4 "esds" atom) decoded here and compared with what
// ffprobe reports, and an ADTS stream rewritten here from the raw frames
// that ffmpeg then decodes to the same samples.
#include "media/aac/aac_util.hpp"
#include "media/aac/adts_util.hpp"

#include "support/media_test_tools.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

using media_test::have_tool;
using media_test::read_bytes;
using media_test::run;
using media_test::temp_dir;
using media_test::write_bytes;

namespace {

using bytes = std::vector<uint8_t>;

// "key=value" lines of ffprobe's default writer.
std::map<std::string, std::string> probe(const std::string& path) {
    // run's result is not looked at here. A failed probe leaves keys out of the map, and the
    // caller's p["profile"] then yields an empty string, which its check against "LC" refuses.
    std::string out;
    run("ffprobe -v error -count_packets -show_entries stream=sample_rate,channels,profile,nb_read_packets "
        "-of default=nw=1 " +
            shell_quote(path),
        &out);
    std::map<std::string, std::string> kv;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first '=', so a value may itself contain one; lines without any are
        // dropped.
        size_t eq = line.find('=');
        if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return kv;
}

// One stream to make and what its descriptor must say. rate and channels go into ffmpeg's command
// line; index and configuration are the codes expected back, so 44100 Hz stereo must give index 4
// and configuration 2.
struct audio_case {
    int rate;
    int channels;
    int32_t index;
    int32_t configuration;
};

class aac_oracle : public testing::TestWithParam<audio_case> {};

TEST_P(aac_oracle, ReadsAndRewritesFfmpegStreams) {
    const audio_case& c = GetParam();
    if (!have_tool("ffmpeg") || !have_tool("ffprobe"))
        GTEST_SKIP() << "ffmpeg/ffprobe are not installed (scripts/deps/media.txt)";
    temp_dir dir;
    const std::string theirs = dir / "theirs.aac", m4a = dir / "theirs.m4a", ours = dir / "ours.aac";
    std::string log;
    ASSERT_EQ(run("ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=" +
                      std::to_string(c.rate) + ":duration=0.3 -ac " + std::to_string(c.channels) +
                      " -c:a aac -f adts " + shell_quote(theirs),
                  &log),
              0)
        << log;
    // "-c copy" moves the encoded frames into the MP4 without encoding again, so the configuration
    // in its "esds" atom describes the very frames of the ADTS file.
    ASSERT_EQ(run("ffmpeg -hide_banner -loglevel error -y -i " + shell_quote(theirs) + " -c copy " +
                      shell_quote(m4a),
                  &log),
              0)
        << log;
    std::map<std::string, std::string> p = probe(theirs);
    ASSERT_EQ(p["profile"], "LC");

    // The MP4's ES descriptor says what ffprobe says.
    bytes esds = media_test::find_atom(read_bytes(m4a), "esds");
    // An "esds" atom opens with four bytes of version and flags; the descriptor starts after them,
    // hence the + 4 below.
    ASSERT_GT(esds.size(), 4u);
    aac_esd_info info;
    ASSERT_EQ(aac_decode_elementary_stream_descriptor(esds.data() + 4, int32_t(esds.size() - 4), &info), 0)
        << err_trace();
    const aac_audio_specific_config& asc = info.config;
    EXPECT_EQ(asc.audioObjectType, 2);
    EXPECT_EQ(asc.samplingFrequencyIndex, c.index);
    EXPECT_EQ(asc.channelConfiguration, c.configuration);
    EXPECT_EQ(std::to_string(aac_get_sample_rate(&asc)), p["sample_rate"]);
    EXPECT_EQ(std::to_string(c.channels), p["channels"]);
    // Object type, frequency index, channel configuration and three flags take 5 + 4 + 4 + 3 = 16
    // bits. Longer configurations pass, since an encoder may append extensions.
    EXPECT_GE(info.dec_specific_info_length, 2);

    // Walk ffmpeg's ADTS frames and write each payload again behind a header
    // of our own, built from the descriptor's configuration.
    bytes stream = read_bytes(theirs);
    bytes rewritten;
    size_t frames = 0;
    // The loop moves on only by the frame length n, so the ASSERT that n is positive also keeps it
    // from spinning forever.
    for (size_t at = 0; at < stream.size();) {
        int32_t payload = 0, blocks = 0;
        int32_t n =
            adts_decode_frame_header(stream.data() + at, int32_t(stream.size() - at), 0, &payload, &blocks);
        ASSERT_GT(n, 0) << "at " << at << "\n" << err_trace();
        // The iterators below reach at + n, so the frame must be known to end inside the stream
        // before they are formed.
        ASSERT_LE(at + size_t(n), stream.size());
        EXPECT_EQ(adts_decode_frame_size(stream.data() + at, int32_t(stream.size() - at)), n);
        EXPECT_EQ(blocks, 1);
        // Seven bytes is an ADTS header without CRC.
        uint8_t h[7];
        ASSERT_EQ(adts_encode_frame_header(h, asc.audioObjectType, asc.samplingFrequencyIndex,
                                           asc.channelConfiguration, payload),
                  0);
        rewritten.insert(rewritten.end(), h, h + 7);
        // n counts header and payload together, so n - payload is the length of ffmpeg's header.
        // With n = 207 and payload = 200, bytes 7 to 206 of the frame are copied.
        rewritten.insert(rewritten.end(), stream.begin() + long(at + size_t(n - payload)),
                         stream.begin() + long(at + size_t(n)));
        at += size_t(n);
        frames++;
    }
    EXPECT_EQ(std::to_string(frames), p["nb_read_packets"]);
    // Holds for the header bits too, not just the payloads.
    EXPECT_EQ(rewritten, stream);
    write_bytes(ours, rewritten);

    // ffmpeg decodes ours to the very samples of its own.
    std::string want, got;
    // With -xerror a decoding error fails the command instead of merely being logged, and the md5
    // output hashes the decoded samples, not the file.
    ASSERT_EQ(
        run("ffmpeg -hide_banner -loglevel error -xerror -i " + shell_quote(theirs) + " -f md5 -", &want), 0)
        << want;
    ASSERT_EQ(run("ffmpeg -hide_banner -loglevel error -xerror -i " + shell_quote(ours) + " -f md5 -", &got),
              0)
        << got;
    EXPECT_EQ(got, want);
    EXPECT_EQ(probe(ours), p);
}

INSTANTIATE_TEST_SUITE_P(streams, aac_oracle,
                         testing::Values(audio_case{44100, 2, 4, 2}, audio_case{48000, 1, 3, 1},
                                         audio_case{8000, 1, 11, 1}, audio_case{22050, 6, 7, 6},
                                         audio_case{96000, 2, 0, 2}),
                         [](const testing::TestParamInfo<audio_case>& i) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique, so two cases with the same rate and channel count would
                             // clash.
                             return std::to_string(i.param.rate) + "Hz_" + std::to_string(i.param.channels) +
                                    "ch";
                         });

} // namespace
