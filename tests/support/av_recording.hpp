// A segmented recording of our writer with an H.264 track (x264 through
// ffmpeg, 25 frames per second, a key frame every second) and an AAC track
// (LC, 44,100 Hz, stereo), written at once or bit by bit while a reader
// follows it. For the tests that read recordings as they grow.
#pragma once

#include "media/qtf/qtf_input.hpp"
#include "media/qtf/qtf_writer.hpp"
#include "media/qtr/qtf_reader.hpp"
#include "support/h264_stream.hpp"
#include "support/media_test_tools.hpp"
#include "support/qtf_test_tools.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace av_test {

using bytes = std::vector<uint8_t>;

// AAC access units made by ffmpeg (LC, 44,100 Hz, stereo), without their
// ADTS headers.
inline bool make_aac_units(const std::string& dir, double seconds, std::vector<bytes>* units) {
    std::string path = dir + "/a.aac";
    if (media_test::run("ffmpeg -v error -y -f lavfi -i sine=f=440:r=44100 -ac 2 -t " +
                        std::to_string(seconds) + " -c:a aac " + shell_quote(path)) != 0)
        return false;
    bytes b = media_test::read_bytes(path);
    for (size_t i = 0; i + 7 <= b.size();) {
        if (b[i] != 0xFF || (b[i + 1] & 0xF6) != 0xF0) return false;
        size_t len = (size_t(b[i + 3] & 3) << 11) | (size_t(b[i + 4]) << 3) | (b[i + 5] >> 5);
        size_t header = (b[i + 1] & 1) ? 7 : 9;
        if (len < header || i + len > b.size()) return false;
        units->push_back(bytes(b.begin() + long(i + header), b.begin() + long(i + len)));
        i += len;
    }
    return !units->empty();
}

struct av_recording {
    qtf_test::h264_stream video;
    std::vector<bytes> audio;
    std::string path;
    c3_ref<qtf_writer> writer;
    c3_ref<qtf_input_avc> vin;
    c3_ref<qtf_input_aac> ain;
    c3_ref<mflow_nalu_pushable> vp;
    c3_ref<mflow_aac_pushable> ap;
    size_t next_frame = 0;
    size_t next_audio = 0;

    bool make(const std::string& dir, int frames, int bframes = 2) {
        path = dir + "/rec.tdvideo";
        return qtf_test::make_test_stream(dir, 160, 120, frames, 25, bframes, &video) &&
               make_aac_units(dir, frames / 25.0, &audio);
    }
    // metadata: key/value pairs of the recording.
    bool open(const std::vector<std::pair<std::string, std::string>>& metadata = {}) {
        writer = qtf_writer_create();
        qtf_writer_set_mode(writer.get(), QTF_WRITER_MODE_SEGMENTED);
        vin = qtf_input_avc_create();
        ain = qtf_input_aac_create();
        qtf_writer_add_input(writer.get(), vin.get());
        qtf_writer_add_input(writer.get(), ain.get());
        vin->leading = 1;
        vin->start_time_input = 1;
        qtf_input_set_time_scale(vin.get(), 600);
        for (const auto& kv : metadata)
            qtf_writer_set_metadata(writer.get(), kv.first.c_str(), kv.second.c_str());
        return qtf_writer_open(writer.get(), path.c_str()) == 0;
    }
    // Writes the frames before frame `end` (all when past the last), each
    // after the audio units that come before it in time.
    void write_until(size_t end, int pause_us = 0) {
        if (!vp) {
            vp = qtf_input_avc_create_pushable(vin.get());
            ap = qtf_input_aac_create_pushable(ain.get());
            bytes esd = qtf_test::make_es_descriptor();
            ap->begin(ap.get(), esd.data(), int(esd.size()), 0);
            vp->begin(vp.get(), video.avcC.data(), int(video.avcC.size()));
        }
        int64_t base = video.pts_us.empty() ? 0 : video.pts_us[0];
        for (; next_frame < std::min(end, video.frames.size()); next_frame++) {
            size_t i = next_frame;
            if (i == 1) ap->start(ap.get(), base);
            while (i >= 1 && next_audio < audio.size() &&
                   base + int64_t(next_audio) * 1024 * 1000000 / 44100 < video.dts_us[i]) {
                c3_ref<mflow_aac_buf> b = mflow_aac_buf_create(int32_t(audio[next_audio].size()));
                memcpy(b->data, audio[next_audio].data(), audio[next_audio].size());
                b->used = int32_t(audio[next_audio].size());
                ap->push(ap.get(), b.get());
                next_audio++;
            }
            vp->frame_start(vp.get(), video.pts_us[i], int32_t(video.pts_us[i] - video.dts_us[i]), 0);
            vp->push_frame(vp.get(), qtf_test::frame_buffer(video.frames[i], 0).get());
            if (pause_us) usleep(useconds_t(pause_us));
        }
    }
    // Writes the rest and closes the recording (its locks are released).
    void finish(int pause_us = 0) {
        write_until(video.frames.size(), pause_us);
        vp->end(vp.get());
        ap->end(ap.get());
        qtf_writer_close(writer.get());
    }
    void write_all(int pause_us) { finish(pause_us); }
};

// The samples of the recording's track with the codec, as our reader gives them.
inline size_t count_samples(const std::string& path, int32_t codec) {
    c3_ref<qtf_reader_file> reader = qtf_reader_file_create();
    if (qtf_reader_file_open(reader.get(), path.c_str()) < 0) return 0;
    c3_ref<qtf_track> t;
    size_t n = 0;
    while (reader->track_get_next(&t) == 1)
        while (t->codec == codec && qtf_track_sample_next(t.get()) == 1)
            n++;
    return n;
}

} // namespace av_test
