// qtf_dump PATH [--follow]
//
// Opens a movie file or a segmented recording with our QuickTime reader and
// prints, one line each, every sample in track order:
//   sample track=<index> codec=<code> timescale=<n> dts=<n> cts=<n> duration=<n> size=<n> sync=<0|1>
// (times in track units; the first decode time is the track's start time),
// then "meta <key>=<value>" for every metadata key. An error prints
// "error <code> <text>" and exits with 1 after the samples read so far.
//
// --follow follows a recording that is still being written: a segmented
// recording until its writer releases the lock, a plain file until it has
// stopped growing for two seconds.
#include "foundation/tdu_err.hpp"
#include "support/tool_error.hpp"
#include "foundation/tdu_file.hpp"
#include "foundation/tdu_thread.hpp"
#include "media/qtr/qtf_reader.hpp"
#include "media/qtr/qtf_source_seg.hpp"
#include "support/tool_help.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// The decode time of the track's first sample: the time of its media time 0.
int64_t first_dts(const qtf_track* t) {
    int64_t start = 0;
    if (t->start_pts.num && t->start_pts.den && t->time_scale)
        start = t->start_pts.num * t->time_scale / t->start_pts.den;
    if (c3_is_class(t->source.get(), &qtf_source_seg_class)) start -= t->source->seg_d2p;
    return start;
}

int usage() {
    fprintf(stderr, "usage: qtf_dump PATH [--follow]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (tool_help_asked(argc, argv)) return tool_help([] { usage(); });
    if (argc < 2 || (argc == 3 && strcmp(argv[2], "--follow") != 0) || argc > 3) return usage();
    const char* path = argv[1];
    bool follow = argc == 3;
    bool plain = !tdu_is_dir(path);
    c3_ref<qtf_reader_file> reader = qtf_reader_file_create();
    if (follow && plain) qtf_reader_file_set_growing(reader.get(), true);
    int32_t rv = qtf_reader_file_open(reader.get(), path);
    // A plain movie still being written may not have its header yet: it is
    // looked at again for 10 s.
    const int64_t open_end_us = tdu_mtime_us() + 10 * 1000000;
    while (rv < 0 && follow && tdu_mtime_us() < open_end_us) {
        usleep(100000);
        rv = qtf_reader_file_open(reader.get(), path);
    }
    if (rv < 0) return tool_fail(rv);
    int64_t last_size = plain ? tdu_get_file_size(path) : 0;
    int quiet_polls = 0;
    for (int32_t index = 0;; index++) {
        c3_ref<qtf_track> track;
        rv = reader->track_get_next(&track);
        if (rv < 0) return tool_fail(rv);
        if (rv == 0) break;
        int64_t dts = 0;
        bool first = true;
        for (;;) {
            rv = qtf_track_sample_next(track.get());
            if (rv < 0) return tool_fail(rv);
            if (rv == 0) break;
            if (rv == 2) {
                if (!follow) break;
                if (plain) {
                    int64_t size = tdu_get_file_size(path);
                    quiet_polls = size == last_size ? quiet_polls + 1 : 0;
                    last_size = size;
                    if (quiet_polls >= 40)
                        qtf_source_file_set_growing(static_cast<qtf_source_file*>(track->source.get()),
                                                    false);
                }
                usleep(50000);
                continue;
            }
            if (first) {
                dts = first_dts(track.get());
                first = false;
            }
            const qtf_frag* f = track->frag.get();
            printf("sample track=%d codec=%d timescale=%d dts=%lld cts=%lld duration=%d size=%d sync=%d\n",
                   index, track->codec, track->time_scale, (long long)dts, (long long)(dts + f->cts_offset),
                   f->duration, f->size, f->sync ? 1 : 0);
            dts += f->duration;
        }
    }
    qtf_reader* r = reader.get();
    qtf_reader_get_xmp(r); // reads the metadata once
    for (int32_t i = 0; i < r->props.count; i++) {
        const qtf_meta_prop* p = &r->props.items[i];
        if (!p->key) continue;
        printf("meta %s=%s\n", p->key, p->type == QTF_META_PROP_STRING && p->value ? p->value : "");
    }
    qtf_reader_file_close(reader.get());
    return 0;
}
