// What every consumer of a recording does with a movie or a segmented
// recording on disk: the reader's tracks and samples (complete and growing),
// its metadata, and the transport-stream multiplexer reading the samples'
// bytes, as the uploader runs it. Shared by the reading fuzz targets.
#pragma once

#include "media/mpegts/ts_mux.hpp"
#include "media/qtr/qtf_reader.hpp"

#include <cstdint>
#include <string>

namespace qtf_fuzz {

// Samples of every track, as far as they go; a consumer of a growing file
// stops at "not yet".
inline void read_tracks(const std::string& path, bool growing) {
    c3_ref<qtf_reader_file> reader = qtf_reader_file_create();
    qtf_reader_file_set_growing(reader.get(), growing);
    if (qtf_reader_file_open(reader.get(), path.c_str()) < 0) return;
    c3_ref<qtf_track> track;
    for (int tracks = 0; tracks < 8 && reader->track_get_next(&track) == 1; tracks++) {
        for (int samples = 0; samples < 5000 && qtf_track_sample_next(track.get()) == 1; samples++) {
        }
        qtf_track_sample_next(track.get()); // a failed track stays failed
    }
    qtf_reader_get_metadata(reader.get(), "title");
    qtf_reader_get_xmp(reader.get());
    qtf_reader_file_close(reader.get());
}

// The video and audio tracks through the multiplexer, as the uploader runs
// it: the inputs read the sample bytes the tables point at.
inline void multiplex(const std::string& path) {
    c3_ref<qtf_reader_file> reader = qtf_reader_file_create();
    if (qtf_reader_file_open(reader.get(), path.c_str()) < 0) return;
    c3_ref<ts_mux> mux = ts_mux_create();
    c3_ref<ts_emitter_buf> emitter = ts_emitter_buf_create();
    c3_ref<ts_buf> out = ts_buf_create();
    ts_emitter_buf_set_output(emitter.get(), out.get());
    ts_mux_set_emitter(mux.get(), emitter.get());
    c3_ref<qtf_track> track;
    bool video = false, audio = false;
    while (reader->track_get_next(&track) == 1) {
        if (qtf_track_open(track.get()) != 1) continue;
        c3_ref<ts_input_pes> in;
        if (track->codec == QTF_TRACK_CODEC_AVC && !video) {
            video = true;
            in = ts_input_avc_create();
            ts_input_pes_set_track(in.get(), track.get());
            ts_input_pes_set_limits(in.get(), INT64_MIN, int64_t(track->time_scale) / 2);
        } else if (track->codec == QTF_TRACK_CODEC_AAC && !audio) {
            audio = true;
            in = ts_input_aac_create();
            ts_input_pes_set_track(in.get(), track.get());
        } else {
            continue;
        }
        ts_mux_add_input(mux.get(), in.get());
    }
    if (ts_mux_start_feeding(mux.get()) == 0) {
        for (int segments = 0; segments < 8; segments++) {
            if (ts_mux_start_emitting(mux.get()) != 0) break;
            int32_t rv = 1;
            for (int steps = 0; steps < 200000 && rv == 1; steps++)
                rv = ts_mux_pump(mux.get());
            ts_buf_clear(out.get());
            if (rv != 0 || !ts_mux_restart_segment(mux.get())) break;
        }
    }
    qtf_reader_file_close(reader.get());
}

} // namespace qtf_fuzz
