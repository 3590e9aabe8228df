// ts_segment RECORDING OUTDIR [--duration SECONDS]
//
// Writes the transport-stream segments of a recording (a movie file or a
// segmented recording, also one still being written) as OUTDIR/seg-<n>.ts,
// numbered from 0, each cut on the first key frame after SECONDS (default 9)
// of video. An error prints "error <code> <text>" and exits with 1.
#include "foundation/tdu_err.hpp"
#include "support/tool_error.hpp"
#include "media/mpegts/ts_mux.hpp"
#include "media/qtr/qtf_reader.hpp"
#include "support/tool_help.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

int usage() {
    fprintf(stderr, "usage: ts_segment RECORDING OUTDIR [--duration SECONDS]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (tool_help_asked(argc, argv)) return tool_help([] { usage(); });
    double duration = 9;
    if (argc == 5 && strcmp(argv[3], "--duration") == 0) duration = atof(argv[4]);
    if ((argc != 3 && argc != 5) || duration <= 0) return usage();
    c3_ref<qtf_reader_file> reader = qtf_reader_file_create();
    int32_t rv = qtf_reader_file_open(reader.get(), argv[1]);
    if (rv < 0) return tool_fail(rv);
    c3_ref<ts_mux> mux = ts_mux_create();
    c3_ref<ts_emitter_buf> emitter = ts_emitter_buf_create();
    c3_ref<ts_buf> out = ts_buf_create();
    ts_emitter_buf_set_output(emitter.get(), out.get());
    ts_mux_set_emitter(mux.get(), emitter.get());
    c3_ref<ts_input_avc> video;
    c3_ref<ts_input_aac> audio;
    for (;;) {
        c3_ref<qtf_track> t;
        rv = reader->track_get_next(&t);
        if (rv < 0) return tool_fail(rv);
        if (rv == 0) break;
        // A recording still being written opens its tracks once its first
        // segment is there.
        while ((rv = qtf_track_open(t.get())) == 2)
            usleep(50000);
        if (rv < 0) return tool_fail(rv);
        if (t->codec == QTF_TRACK_CODEC_AVC && !video) {
            video = ts_input_avc_create();
            ts_input_pes_set_track(video.get(), t.get());
            ts_input_pes_set_limits(video.get(), INT64_MIN, int64_t(duration * t->time_scale));
        } else if (t->codec == QTF_TRACK_CODEC_AAC && !audio) {
            audio = ts_input_aac_create();
            ts_input_pes_set_track(audio.get(), t.get());
        }
    }
    if (video) ts_mux_add_input(mux.get(), video.get());
    if (audio) ts_mux_add_input(mux.get(), audio.get());
    if ((rv = ts_mux_start_feeding(mux.get())) < 0) return tool_fail(rv);
    for (int n = 0;; n++) {
        while ((rv = ts_mux_start_emitting(mux.get())) == 1) {
        }
        if (rv < 0) return tool_fail(rv);
        while ((rv = ts_mux_pump(mux.get())) != 0) {
            if (rv < 0) return tool_fail(rv);
            if (rv == 2) usleep(20000); // the recording has nothing new yet
        }
        std::string path = std::string(argv[2]) + "/seg-" + std::to_string(n) + ".ts";
        FILE* f = fopen(path.c_str(), "wb");
        if (!f) return tool_fail(tdu_err_from_errno());
        for (int32_t i = 0; i < out->in_use; i++)
            fwrite(out->segs.items[i].data, 1, size_t(out->segs.items[i].used), f);
        if (fclose(f) != 0) return tool_fail(tdu_err_from_errno());
        ts_buf_clear(out.get());
        if (!ts_mux_restart_segment(mux.get())) break;
    }
    qtf_reader_file_close(reader.get());
    return 0;
}
