/*
 * Joins the segment movies listed in a directory's index into one run of fragments. Opening takes
 * the timing from the index's first line, opens the first listed segment that still exists and
 * copies its picture, sound and codec information. Fragments then come from the open segment until
 * it has no more, when it is closed and the index is read on. The stream position in the index
 * marks the progress, so an accepted line is not read again. A lock file tells a running recording
 * from a finished one, and the kept durations let purging work out where each segment ends.
 */
#include "media/qtr/qtf_source_seg.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_file.hpp"
#include "foundation/tdu_sr.hpp"
#include "media/qtf/qtf_dest.hpp"
#include "media/qtr/qtf_reader.hpp"
#include "media/qtr/qtf_track.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

const c3_class qtf_source_seg_class = {"qtf_source_seg", &qtf_source_class};

namespace {

// Index lines are short; a longer one is not of the writer's making.
constexpr int32_t LINE_MAX_BYTES = 4096;

// Null pointers mean that no segment is open: create_next_frag then goes on to the index, and
// purge_sample_data no longer holds back the last entry.
void _close_segment(qtf_source_seg* me) {
    c3_release(me->_seg_track);
    me->_seg_track = nullptr;
    if (me->_seg) qtf_reader_file_close(me->_seg);
    c3_release(me->_seg);
    me->_seg = nullptr;
}

// One complete line (without its newline) into buf: 1; 0 when the stream
// holds no complete line from its position (the position is put back); or an
// error.
int32_t _read_line(FILE* f, char* buf, int32_t* length) {
    int64_t start = tdu_ftell(f);
    if (start < 0) return TDU_ERR_PASS(int32_t(start), "%s", "index file read error");
    int32_t n = 0;
    for (;;) {
        // A failing fgetc need not set errno, so a stale value is cleared first; if it is still
        // zero after a failure, TDU_ERR_IO is reported.
        errno = 0;
        int c = fgetc(f);
        if (c == EOF) {
            int32_t rv = 0;
            if (ferror(f))
                rv = TDU_ERR(errno ? tdu_err_from_errno() : TDU_ERR_IO, "%s", "index file read error");
            // The end-of-file flag of a C stream is sticky: left set, it could hide a line that
            // the writer adds later.
            clearerr(f);
            // A line completed later is read whole from its start.
            tdu_fseek(f, start, SEEK_SET);
            return rv;
        }
        if (c == '\n') break;
        // One byte is kept for the terminator. A line of 4095 bytes still passes, because its
        // newline is met before this test; one more character fails it.
        if (n >= LINE_MAX_BYTES - 1) {
            tdu_fseek(f, start, SEEK_SET);
            return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "bad line format in index file");
        }
        buf[n++] = char(c);
    }
    buf[n] = 0;
    *length = n;
    return 1;
}

int64_t _parse_i64(const tdu_sr* value) {
    tdu_sr v = *value;
    return tdu_sr_parse_i64(&v, 10);
}

// Decides whether a failure or an end is final. While the lock is held, the given result, be it an
// error or 0, becomes 2, since the writer may yet supply what was missing. With a free lock, or
// when the lock's path cannot be built, the result is returned as it is.
int32_t _lock_probe(qtf_source_seg* me, int32_t result) {
    char p[QTF_PATH_MAX];
    if (_qtf_path_join(p, me->dir, "rec-lock") < 0) return result;
    return tdu_lock_file_test(p) == 1 ? 2 : result;
}

// Takes the first track of one segment movie and does not look at further ones. The reader and
// track stay local until all checks have passed, so an early return leaves the source without a
// segment.
int32_t _open_segment(qtf_source_seg* me, const char* path) {
    c3_ref<qtf_reader_file> reader = qtf_reader_file_create();
    int32_t rv = qtf_reader_file_open(reader.get(), path);
    if (rv < 0) return TDU_ERR_PASS(rv, "%s", "segment open error");
    if ((rv = reader->track_rewind()) < 0) {
        qtf_reader_file_close(reader.get());
        return TDU_ERR_PASS(rv, "%s", "segment track rewind error");
    }
    c3_ref<qtf_track> track;
    rv = reader->track_get_next(&track);
    if (rv <= 0) {
        qtf_reader_file_close(reader.get());
        if (rv < 0) return TDU_ERR_PASS(rv, "%s", "segment track creation error");
        TDU_ERR_PASS(0, "%s", "segment has no track");
        return 0;
    }
    rv = qtf_track_open(track.get());
    if (rv != 1) {
        qtf_reader_file_close(reader.get());
        if (rv < 0) return TDU_ERR_PASS(rv, "%s", "segment track open error");
        if (rv == 2) return 2;
        return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "bad segment track open result");
    }
    // Decode times run on across segments in the index's time scale.
    if (track->d2p_shift != 0 || track->time_scale != me->time_scale) {
        qtf_reader_file_close(reader.get());
        return TDU_ERR(TDU_ERR_BAD_FORMAT, "segment timing differs from its index (time scale %d, shift %d)",
                       track->time_scale, track->d2p_shift);
    }
    // Both references now belong to the source, and _close_segment gives them back.
    me->_seg = reader.detach();
    me->_seg_track = track.detach();
    return 1;
}

// 1 a segment is open, 0 the recording is complete, 2 not yet, or an error.
int32_t _get_next_segment(qtf_source_seg* me) {
    char path[QTF_PATH_MAX];
    char line[LINE_MAX_BYTES];
    int32_t length = 0;
    int32_t rv;
    if (!me->index) {
        if ((rv = _qtf_path_join(path, me->dir, "seg-index")) < 0) return rv;
        errno = 0;
        me->index = fopen(path, "rb");
        if (!me->index) {
            rv = TDU_ERR(errno ? tdu_err_from_errno() : TDU_ERR_IO, "cannot open %s", path);
            return _lock_probe(me, rv);
        }
        rv = _read_line(me->index, line, &length);
        // The file is closed again so that the next call starts over with the first line; left
        // open, it would take that line for a segment entry.
        if (rv != 1) {
            if (rv == 0) rv = TDU_ERR(TDU_ERR_BAD_FORMAT, "missing first line in %s", path);
            fclose(me->index);
            me->index = nullptr;
            return _lock_probe(me, rv);
        }
        tdu_sr sr, k, v;
        tdu_sr_init_n(&sr, line, size_t(length));
        int64_t timescale = 0;
        while (tdu_sr_next_kv(&sr, &k, &v)) {
            if (tdu_sr_cmp(&k, "timescale") == 0) timescale = _parse_i64(&v);
            if (tdu_sr_cmp(&k, "pts") == 0) me->start_pts.num = _parse_i64(&v);
            if (tdu_sr_cmp(&k, "d2p") == 0) me->seg_d2p = int32_t(_parse_i64(&v));
        }
        // A missing key leaves 0 and fails here as well. The range makes the narrowing to 32 bits
        // exact and keeps the denominator of start_pts above zero.
        if (timescale <= 0 || timescale > INT32_MAX) {
            fclose(me->index);
            me->index = nullptr;
            return TDU_ERR(TDU_ERR_BAD_FORMAT, "undefined timescale in in %s", path);
        }
        me->time_scale = int32_t(timescale);
        me->start_pts.den = int32_t(timescale);
    }
    // Each round takes one line. A listed segment whose file is gone is recorded and passed over,
    // and the next line is tried.
    for (;;) {
        rv = _read_line(me->index, line, &length);
        if (rv == 0) {
            // The writer adds its last line before it lets go of the lock.
            // A lock found free after the end of the index therefore needs
            // one more look: the line may have come between the two.
            if (_lock_probe(me, 0) == 2) return 2;
            rv = _read_line(me->index, line, &length);
        }
        if (rv <= 0) return _lock_probe(me, rv);
        tdu_sr sr, k, v;
        tdu_sr_init_n(&sr, line, size_t(length));
        char* name = nullptr;
        int64_t duration = 0;
        bool any = false;
        while (tdu_sr_next_kv(&sr, &k, &v)) {
            any = true;
            if (tdu_sr_cmp(&k, "seg") == 0) {
                // When the key is repeated the last name counts, so the earlier copy is freed.
                free(name);
                name = tdu_sr_dup(&v);
            } else if (tdu_sr_cmp(&k, "d") == 0) {
                duration = _parse_i64(&v);
            }
        }
        if (!any || !name) {
            free(name);
            return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "bad line format in index file (no seg)");
        }
        // Positive durations keep the segment ends rising, which lets purge_sample_data stop at
        // the first end past its limit.
        if (duration <= 0 || duration > INT32_MAX) {
            free(name);
            return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "bad line format in index file (no duration)");
        }
        // Only the writer's own segment names are opened, and later deleted.
        if (!_qtf_is_writer_name(name, "seg-", ".mov")) {
            free(name);
            return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "bad segment name in index file");
        }
        if ((rv = _qtf_path_join(path, me->dir, name)) < 0) {
            free(name);
            return rv;
        }
        // The entry takes over the name, and the destructor frees it. Segments without a file get
        // an entry too, because their durations are needed to place the later ones in time.
        qtf_seg_entry* e = _tdu_list_pre_add(&me->segments);
        e->name = name;
        e->duration = int32_t(duration);
        e->exists = tdu_file_exists(path);
        if (!e->exists) {
            me->purged_duration += duration;
            continue;
        }
        return _open_segment(me, path);
    }
}

} // namespace

c3_ref<qtf_source_seg> qtf_source_seg_create() {
    return c3_ref<qtf_source_seg>::adopt(new qtf_source_seg());
}

// Keeps its own copy of the directory path. It has to be set before open, which builds the paths
// of the index, the lock and the segments from it.
void qtf_source_seg_set_path(qtf_source_seg* me, const char* dir) {
    free(me->dir);
    me->dir = strdup(dir);
    if (!me->dir) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "cannot copy a path");
}

// The entries are plain records that do not free their names, so this is done by hand before the
// list is emptied.
qtf_source_seg::~qtf_source_seg() {
    free(dir);
    for (int32_t i = 0; i < segments.count; i++)
        free(segments.items[i].name);
    _tdu_list_resize(&segments, 0);
    if (index) fclose(index);
    _close_segment(this);
}

// A result of 2 leaves opened false, and the next call tries again. Start time and time scale come
// from the index; the fields copied below come from the first segment opened and are not updated
// by later ones.
int32_t qtf_source_seg::open() {
    if (opened) return 1;
    int32_t rv = _get_next_segment(this);
    if (rv < 0) return TDU_ERR_PASS(rv, "%s", "segment track creation error");
    if (rv == 2) return 2;
    // Without an open segment there is no codec information to copy, so 0 is an error here, while
    // create_next_frag passes it on as the end.
    if (rv == 0) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "unexpected segment eof");
    const qtf_source* s = _seg_track->source.get();
    rotation = s->rotation;
    pic_width = s->pic_width;
    pic_height = s->pic_height;
    tkhd_width = s->tkhd_width;
    tkhd_height = s->tkhd_height;
    has_pasp = s->has_pasp;
    pasp_h = s->pasp_h;
    pasp_v = s->pasp_v;
    sample_rate = s->sample_rate;
    channel_count = s->channel_count;
    free(codec_config);
    codec_config = nullptr;
    codec_config_length = 0;
    // The bytes are copied because this source outlives the segment they come from.
    if (s->codec_config_length > 0) {
        codec_config = static_cast<uint8_t*>(malloc(size_t(s->codec_config_length)));
        if (!codec_config) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "cannot copy a codec configuration");
        memcpy(codec_config, s->codec_config, size_t(s->codec_config_length));
        codec_config_length = s->codec_config_length;
    }
    // _open_segment refuses a segment with any other shift, so 0 holds across the recording.
    d2p_shift = 0;
    opened = true;
    return 1;
}

int32_t qtf_source_seg::create_first_frag(c3_ref<qtf_frag>* out) {
    *out = nullptr;
    if (!_seg_track) return create_next_frag(out);
    int32_t rv = _seg_track->source->create_first_frag(out);
    if (rv < 0) return TDU_ERR_PASS(rv, "%s", "segment frag creation error");
    if (rv == 0) TDU_ERR_PASS(0, "%s", "unexpected segment eof");
    return rv;
}

// Moves on to the next segment when the open one has no more fragments, so the caller sees one
// sequence. If the index then yields 0 or 2, no segment is open, and a later call goes straight to
// reading the index.
int32_t qtf_source_seg::create_next_frag(c3_ref<qtf_frag>* out) {
    *out = nullptr;
    int32_t rv;
    if (_seg_track) {
        rv = _seg_track->source->create_next_frag(out);
        if (rv == 1) return 1;
        if (rv < 0) return TDU_ERR_PASS(rv, "%s", "segment frag creation error");
        _close_segment(this);
    }
    rv = _get_next_segment(this);
    if (rv < 0) return TDU_ERR_PASS(rv, "%s", "segment track creation error");
    if (rv != 1) return rv;
    rv = _seg_track->source->create_first_frag(out);
    if (rv < 0) return TDU_ERR_PASS(rv, "%s", "segment frag creation error");
    if (rv == 0) TDU_ERR_PASS(0, "%s", "unexpected segment eof");
    return rv;
}

void qtf_source_seg::purge_sample_data(int64_t from_dts, int64_t to_dts) {
    TDU_ASSERT(from_dts == INT64_MIN);
    // While a reader is held, the last entry is the segment being read and is left out.
    int32_t n = segments.count - (_seg ? 1 : 0);
    if (n <= 0) return;
    TDU_ASSERT(start_pts.num == 0 || start_pts.den == time_scale);
    // The first decode time is the presentation start less seg_d2p. With a start of 1000, a
    // seg_d2p of 200 and two durations of 3000, the segments end at 3800 and 6800; a to_dts of
    // 6000 deletes the first and stops at the second.
    int64_t t = start_pts.num - seg_d2p;
    char path[QTF_PATH_MAX];
    for (int32_t i = 0; i < n; i++) {
        qtf_seg_entry* e = &segments.items[i];
        t += e->duration;
        if (t > to_dts) break;
        // Entries already gone have still added their duration above, so the ends of later
        // segments stay right.
        if (e->exists && _qtf_path_join(path, dir, e->name) == 0) {
            tdu_remove_file(path);
            e->exists = false;
        }
    }
}
