/*
 * Turns the samples of an H.264 or AAC track into PES packets and writes these as 188-byte
 * transport stream packets. The caller alternates two steps: feed() pulls samples from the track
 * into one buffer until a PES is complete, and emit() writes one packet per call until that PES is
 * sent. The state field says which of the two may be called next, and both refuse to run in
 * another state. Samples are read one ahead, because the time of the next one decides whether the
 * current one ends the segment or the track. After a segment's end, next_segment() starts the next
 * window with the sample already held.
 */
#include "media/mpegts/ts_input.hpp"

#include "foundation/tdu_br.hpp"
#include "foundation/tdu_bw.hpp"
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_file.hpp"
#include "foundation/tdu_math.hpp"
#include "media/aac/aac_util.hpp"
#include "media/mpegts/ts_mux.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

const c3_class ts_input_class = {"ts_input", &c3_obj_class};
const c3_class ts_input_pes_class = {"ts_input_pes", &ts_input_class};
const c3_class ts_input_avc_class = {"ts_input_avc", &ts_input_pes_class};
const c3_class ts_input_aac_class = {"ts_input_aac", &ts_input_pes_class};

namespace {

// Room kept in front of a sample's bytes for what goes before it in its PES
// payload: the bytes left over from the previous access unit, a delimiter
// and the parameter sets.
constexpr int32_t SAMPLE_OFFSET = 1024;
// Ten seconds at 90 kHz, added to every converted time, so that times down to ten seconds before
// zero still come out non-negative.
constexpr int64_t TIME_OFFSET_90K = 900000;

// An error state is final: what the buffer held is dropped with it, so that
// the input can be released after a failure.
int32_t _fail(ts_input* me, int32_t state, int32_t code) {
    me->state = state;
    me->error = code;
    me->buf_size = 0;
    return code;
}

// A PES time stamp: 4 bits of prefix, then the 33-bit time in pieces of 3,
// 15 and 15 bits, each followed by a marker bit.
void _put_ts(uint8_t* p, uint8_t prefix, int64_t t) {
    // For prefix 2 and t = 900000 the pieces are 0, 27 and 15264, which gives the bytes 21 00 37
    // 77 41.
    uint64_t v = uint64_t(t) & 0x1FFFFFFFFull;
    uint64_t field = uint64_t(prefix) << 36 | ((v >> 30) & 0x7) << 33 | uint64_t(1) << 32 |
                     ((v >> 15) & 0x7FFF) << 17 | uint64_t(1) << 16 | (v & 0x7FFF) << 1 | 1;
    tdu_bw_be_at(p, field, 5);
}

bool _growing(const qtf_track* t) {
    return c3_is_class(t->source.get(), &qtf_source_file_class) &&
           static_cast<const qtf_source_file*>(t->source.get())->growing;
}

// The next sample of the window: 1, 0 at the track's end, 2 not yet, or an
// error. Decode times run on from the track's start time.
int32_t _get_sample(ts_input_pes* me, bool avc, ts_sample* out) {
    qtf_track* t = me->_track.get();
    for (;;) {
        int32_t rv = qtf_track_sample_next(t);
        if (rv < 0 || rv == 2) return rv;
        if (rv == 0) {
            // Without a sample taken in this window the end falls back to the window's start, so
            // an empty window has no length.
            me->end_position = me->_taken ? me->following_dts : me->window_start;
            return 0;
        }
        const qtf_frag* f = t->frag.get();
        int64_t dts;
        if (me->first_sample) {
            int64_t start = 0;
            if (t->start_pts.num != 0 && t->start_pts.den != 0) {
                start = t->start_pts.den == t->time_scale
                            ? t->start_pts.num
                            : _ts_rescale_round(t->start_pts.num, t->time_scale, t->start_pts.den);
            }
            // The first H.264 sample is shifted back by its own composition offset, so its
            // presentation time lands exactly on the track's start time. Later samples just add up
            // durations.
            dts = start - (avc ? f->cts_offset : t->d2p_shift);
            me->first_sample = false;
        } else {
            dts = me->following_dts;
        }
        me->following_dts = dts + f->duration;
        *out = {f->file, f->offset, f->size, f->duration, f->cts_offset, f->sync, dts};
        me->sample_dts = dts;
        // Samples before the window are passed over, but their durations have already been added
        // to following_dts, so the times of the later ones stay right.
        if (dts < me->window_start) continue;
        if (!me->_taken) me->window_first_dts = dts;
        me->_taken = true;
        return 1;
    }
}

// Reads a sample's bytes to buf + at. 1, 2 when a growing file does not hold
// them yet, or an error.
int32_t _read_sample(ts_input_pes* me, const ts_sample* s, int32_t at) {
    // The size comes from the file, so it is bounded to 64 MiB before the buffer grows by it.
    if (s->size < 0 || s->size > (64 << 20))
        return TDU_ERR(TDU_ERR_BAD_FORMAT, "bad sample size %d", s->size);
    ts_input_buf_grow(me, at + s->size);
    int32_t rv = tdu_fseek(s->file, s->offset, SEEK_SET);
    if (rv < 0) return TDU_ERR_PASS(rv, "%s", "sample data file read error");
    // A short read at the end of the file may leave errno alone; clearing it first keeps an old
    // value from being taken for a read error below.
    errno = 0;
    size_t n = s->size ? fread(me->buf + at, 1, size_t(s->size), s->file) : 0;
    if (n != size_t(s->size)) {
        bool sys = ferror(s->file) && errno;
        // Clears the end-of-file mark too, so that a later try on a growing file can see bytes
        // written since.
        clearerr(s->file);
        if (sys) return TDU_ERR(tdu_err_from_errno(), "%s", "sample data file read error");
        // A file still being written may not hold the whole sample yet.
        if (_growing(me->_track.get())) return 2;
        return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "unexpected eof");
    }
    // Set after a complete read, so a failed or short one leaves the old size standing and the
    // bytes already copied do not count.
    me->buf_size = at + s->size;
    return 1;
}

} // namespace

// ---- the base: state, buffer, packet area ------------------------------------------------

ts_input::ts_input() {
    clazz = &ts_input_class;
    // pkt is prefilled with 0xFF; the header builders overwrite the bytes they use and write their
    // stuffing again for each packet.
    memset(pkt, 0xFF, sizeof pkt);
}

ts_input::~ts_input() {
    // The buffer must be empty by now: either the last PES was sent completely or _fail() dropped
    // the contents.
    TDU_ASSERT(!buf_size);
    free(buf);
}

c3_ref<ts_input> ts_input_create() {
    return c3_ref<ts_input>::adopt(new ts_input());
}

c3_ref<ts_input_pes> ts_input_pes_create() {
    return c3_ref<ts_input_pes>::adopt(new ts_input_pes());
}

c3_ref<ts_input_avc> ts_input_avc_create() {
    return c3_ref<ts_input_avc>::adopt(new ts_input_avc());
}

c3_ref<ts_input_aac> ts_input_aac_create() {
    return c3_ref<ts_input_aac>::adopt(new ts_input_aac());
}

void ts_input_buf_grow(ts_input* me, int32_t size) {
    if (size <= me->buf_max) return;
    // Rounds up to whole KiB: 1025 bytes make 2048. The block may move, so pointers into buf taken
    // before a call are not valid after it.
    int32_t capacity = (size + 1023) / 1024 * 1024;
    auto* p = static_cast<uint8_t*>(realloc(me->buf, size_t(capacity)));
    if (!p) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "cannot grow a ts input buffer");
    me->buf = p;
    me->buf_max = capacity;
}

void ts_input_buf_append(ts_input* me, const void* data, int32_t size) {
    ts_input_buf_grow(me, me->buf_size + size);
    memcpy(me->buf + me->buf_size, data, size_t(size));
    me->buf_size += size;
}

void ts_input_buf_append_zeros(ts_input* me, int32_t size) {
    ts_input_buf_grow(me, me->buf_size + size);
    memset(me->buf + me->buf_size, 0, size_t(size));
    me->buf_size += size;
}

void ts_input_buf_clear(ts_input* me) {
    me->buf_size = 0;
}

void _ts_input_buf_discard(ts_input* me, int32_t size) {
    TDU_ASSERT(size <= me->buf_size);
    memmove(me->buf, me->buf + size, size_t(me->buf_size - size));
    me->buf_size -= size;
}

// ---- PES inputs ---------------------------------------------------------------------------

void ts_input_pes_set_track(ts_input_pes* me, qtf_track* track) {
    me->_track = c3_ref<qtf_track>::retain(track);
    // Without a track or with a scale of 0 the ratio becomes 1/1. A scale of 48000 has the common
    // divisor 6000 with 90000, giving 15/8.
    int64_t scale = track && track->time_scale > 0 ? track->time_scale : 90000;
    int64_t g = tdu_gcd_i64(90000, scale);
    me->ratio_num = 90000 / g;
    me->ratio_den = scale / g;
}

void ts_input_pes_set_limits(ts_input_pes* me, int64_t window_start, int64_t window_end) {
    me->window_start = window_start;
    me->window_end = window_end;
}

int64_t _ts_rescale_round(int64_t value, int64_t num, int64_t den) {
    // Half away from zero, in 128 bits so that long recordings do not overflow.
    __int128 p = __int128(value) * num;
    // The division truncates toward zero, so negative values are negated, rounded and negated
    // back: 1 * 15/8 gives 2 and -1 * 15/8 gives -2.
    __int128 q = p >= 0 ? (p + den / 2) / den : -((-p + den / 2) / den);
    return int64_t(q);
}

int64_t ts_input_pes_to_90k(const ts_input_pes* me, int64_t value) {
    // One second at a scale of 48000 is 48000 * 15/8 + 900000 = 990000.
    return _ts_rescale_round(value, me->ratio_num, me->ratio_den) + TIME_OFFSET_90K;
}

int32_t ts_input_pes::next_segment() {
    // To be called after a segment or track end, with the new window limits already set, because
    // the held sample is compared with them below. Returns 0 when the track has ended, otherwise 1
    // with the input ready for feed().
    TDU_ASSERT(_last_au);
    TDU_ASSERT(state & TS_INPUT_STATE_FLAG_END);
    if (_last_au == 2) return 0;
    state = TS_INPUT_STATE_NEEDS_DATA;
    _last_au = 0;
    // The held sample is the one that closed the previous segment. If the new window starts after
    // it, it is dropped and feed() searches on; otherwise it becomes the first of the new window.
    if (has_held && held.dts < window_start) has_held = data_read = false;
    _taken = has_held;
    if (has_held) window_first_dts = held.dts;
    return 1;
}

// ---- H.264 -------------------------------------------------------------------------------

ts_input_avc::ts_input_avc() {
    clazz = &ts_input_avc_class;
    // The transport stream's type for H.264. The header length of 19 is 9 fixed bytes plus two
    // time stamps of 5 bytes.
    stream_type = 0x1B;
    pes_header[3] = 0xE0;
    pes_header_len = 19;
}

int32_t ts_input_avc::start_feeding() {
    if (!_track)
        return _fail(this, TS_INPUT_STATE_FEED_ERROR, TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "no track"));
    d2p_shift = _track->d2p_shift;
    return 0;
}

int32_t ts_input_avc::start_emitting() {
    // feed() reads this flag when it builds an access unit, so the parameter sets go into the next
    // unit fed, not into one that is already waiting to be sent.
    parameter_sets_pending = true;
    return 0;
}

namespace {

// The access unit's length prefixes become start codes, in place. Notes
// which units it holds; 0 or an error for a layout that does not hold
// together.
int32_t _rewrite_units(uint8_t* p, const uint8_t* end, bool* aud, int32_t* aud_len, bool* sps, bool* pps) {
    const uint8_t* start = p;
    *aud = *sps = *pps = false;
    *aud_len = 0;
    while (p < end) {
        // A unit needs its 4-byte length and at least one byte, the one that holds its type.
        if (end - p < 5) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "ts_input_avc: truncated nal unit");
        uint32_t len = tdu_br_u32be_at(p);
        if (len == 0 || len > uint32_t(end - p - 4))
            return TDU_ERR(TDU_ERR_BAD_FORMAT, "ts_input_avc: bad nal unit length %u", len);
        int type = p[4] & 0x1F;
        if (type == 9) {
            // A delimiter has to be the very first unit: feed() copies aud_len bytes from the
            // front of the sample when it puts parameter sets behind the delimiter.
            if (p != start)
                return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "ts_input_avc: misplaced access unit delimiter");
            *aud = true;
            *aud_len = int32_t(len) + 4;
        }
        if (type == 7) *sps = true;
        if (type == 8) *pps = true;
        // The start code is as long as the length field it replaces, so nothing has to move. The
        // lengths are gone afterwards, so a second pass over the same bytes would read each start
        // code as a length of 1.
        p[0] = p[1] = p[2] = 0;
        p[3] = 1;
        p += 4 + len;
    }
    return 0;
}

} // namespace

int32_t ts_input_avc::feed() {
    if (state != TS_INPUT_STATE_NEEDS_DATA && state != TS_INPUT_STATE_WAITING_FOR_DATA) {
        error = TDU_ERR_ILLEGAL_STATE;
        return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "ts_input_avc: cannot feed an unready input");
    }
    state = TS_INPUT_STATE_NEEDS_DATA;
    qtf_track_avc* track = c3_is_kind_of(_track.get(), &qtf_track_avc_class)
                               ? static_cast<qtf_track_avc*>(_track.get())
                               : nullptr;
    // The sample is read behind this gap, so that whatever goes before it can be written later
    // without moving the sample. The lengths of the parameter sets are added because they have no
    // fixed limit.
    int32_t front = SAMPLE_OFFSET + (track ? track->sps_length + track->pps_length : 0);
    int32_t rv;
    if (!has_held) {
        rv = _get_sample(this, true, &held);
        if (rv < 0) return _fail(this, TS_INPUT_STATE_FEED_ERROR, rv);
        if (rv == 2) {
            state = TS_INPUT_STATE_WAITING_FOR_DATA;
            return 2;
        }
        // The track ended without another sample, so there is nothing to emit and the end state is
        // set here instead of in emit().
        if (rv == 0) {
            if (buf_size) {
                rv = TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "ts_input_avc: unexpected data in buffer");
                return _fail(this, TS_INPUT_STATE_FEED_ERROR, rv);
            }
            _last_au = 2;
            state = TS_INPUT_STATE_TRACK_END;
            return 0;
        }
        has_held = true;
        data_read = false;
    }
    if (!data_read) {
        // What the previous access unit left opens this one's PES payload.
        TDU_ASSERT(buf_size <= SAMPLE_OFFSET);
        _carry = buf_size;
        rv = _read_sample(this, &held, front);
        if (rv < 0) return _fail(this, TS_INPUT_STATE_FEED_ERROR, rv);
        if (rv == 2) {
            state = TS_INPUT_STATE_WAITING_FOR_DATA;
            return 2;
        }
        data_read = true;
        // A copy is needed because held is replaced by the following sample before this unit's
        // times and size are used.
        au = held;
    }
    // The sample after this one decides whether this access unit ends the
    // segment or the track.
    ts_sample next;
    rv = _get_sample(this, true, &next);
    if (rv < 0) return _fail(this, TS_INPUT_STATE_FEED_ERROR, rv);
    if (rv == 2) {
        // held and data_read stay as they are, so the next call skips the reading above and asks
        // for the following sample again.
        state = TS_INPUT_STATE_WAITING_FOR_DATA;
        return 2;
    }
    if (rv == 1) {
        held = next;
        data_read = false;
        // A segment may end only in front of a sync sample, so it can run past window_end. With
        // window_end at 600 and sync samples at 0, 500 and 1000, the segment goes on up to the
        // sample before 1000.
        if (next.dts >= window_end && next.sync) {
            end_position = next.dts;
            _last_au = 1;
        }
    } else {
        has_held = false;
        end_position = au.dts + au.duration;
        _last_au = 2;
    }
    bool has_aud, has_sps, has_pps;
    int32_t aud_len;
    // Done after the last point at which this call can return 2, because the rewriting must happen
    // once per access unit.
    rv = _rewrite_units(buf + front, buf + front + au.size, &has_aud, &aud_len, &has_sps, &has_pps);
    if (rv < 0) return _fail(this, TS_INPUT_STATE_FEED_ERROR, rv);
    std::vector<uint8_t> prefix;
    int32_t sample_start = front;
    if (parameter_sets_pending) {
        // Both sets are inserted if either is missing in the sample and the track has both. The
        // flag is cleared in any case, so just the first access unit after start_emitting() is
        // considered.
        if ((!has_sps || !has_pps) && track && track->sps_length > 0 && track->pps_length > 0) {
            // The delimiter stays first: the parameter sets go right after it.
            if (has_aud) {
                prefix.insert(prefix.end(), buf + front, buf + front + aud_len);
                // The sample's own delimiter is skipped, since its copy in prefix now stands in
                // front of the parameter sets.
                sample_start += aud_len;
            }
            static const uint8_t sc[3] = {0, 0, 1};
            prefix.insert(prefix.end(), sc, sc + 3);
            prefix.insert(prefix.end(), track->sps, track->sps + track->sps_length);
            prefix.insert(prefix.end(), sc, sc + 3);
            prefix.insert(prefix.end(), track->pps, track->pps + track->pps_length);
        }
        parameter_sets_pending = false;
    }
    if (!has_aud) {
        // A delimiter unit (type 9) whose payload 0xF0 allows any slice type. It goes in front of
        // parameter sets already in prefix.
        static const uint8_t aud[6] = {0, 0, 0, 1, 0x09, 0xF0};
        prefix.insert(prefix.begin(), aud, aud + 6);
    }
    // The prefix ends exactly where the rest of the sample begins. With a 6-byte delimiter and
    // sets of 20 and 5 bytes, front is 1049, sample_start 1055 and the prefix 37 bytes, so start
    // is 1018.
    int32_t start = sample_start - int32_t(prefix.size());
    if (!prefix.empty()) memcpy(buf + start, prefix.data(), prefix.size());
    payload_offset = start - _carry;
    TDU_ASSERT(payload_offset >= 0);
    // The carried bytes lie at the beginning of the buffer and move up against the prefix, which
    // makes the payload one continuous run.
    memmove(buf + payload_offset, buf, size_t(_carry));
    dts = ts_input_pes_to_90k(this, au.dts);
    pts = ts_input_pes_to_90k(this, au.dts + au.cts_offset);
    next_dts = dts;
    // Each PES carries whole access units: its header says that its payload
    // starts with one, and its time stamps belong to that one, so nothing of
    // this unit waits for the next PES; the last packet takes the stuffing.
    int32_t p = front + au.size - payload_offset;
    // The first packet holds 157 payload bytes: 188 less 4 for the header, 8 for the adaptation
    // field with the clock and 19 for the PES header. Further ones hold 184. A payload of 1000
    // bytes takes 6 packets with room for 1077, so stuffing is 77.
    packet_count = p < 158 ? 1 : 1 + (p - 157 + 183) / 184;
    _payload_size = p;
    int32_t capacity = 157 + (packet_count - 1) * 184;
    stuffing = capacity > _payload_size ? capacity - _payload_size : 0;
    packet_index = 0;
    _payload_index = 0;
    buf_size = front + au.size;
    state = TS_INPUT_STATE_PACKET_READY;
    return 1;
}

namespace {

// Hands one packet to the emitter in pieces; only the first may find it busy.
// 1 written, 2 busy (nothing written), or an error.
int32_t _write_pieces(ts_input* me, ts_emitter* emitter, const char* module,
                      std::initializer_list<std::pair<const uint8_t*, int32_t>> pieces) {
    int step = 0;
    for (const auto& [data, size] : pieces) {
        step++;
        if (size <= 0) continue;
        int32_t rv = emitter->write(data, size);
        if (rv > 0) continue;
        // A busy emitter is acceptable before anything is written, since emit() then builds the
        // same packet again. After the first piece a retry would send the header twice, so busy
        // counts as an error there.
        if (rv == 0 && step == 1) return 2;
        if (rv == 0) {
            rv = TDU_ERR(TDU_ERR_ASSERTION, "%s: unexpected busy emitter (step %d)", module, step);
            return _fail(me, TS_INPUT_STATE_EMIT_ERROR, rv);
        }
        return _fail(me, TS_INPUT_STATE_EMIT_ERROR,
                     TDU_ERR_PASS(rv, "%s: emitter write error (step %d)", module, step));
    }
    return 1;
}

// The header of a packet after the first of a PES: 4 bytes, then the
// adaptation field that carries the stuffing.
int32_t _further_header(ts_input* me, int32_t stuff) {
    uint8_t* h = me->pkt;
    h[0] = 0x47;
    // Leaves the flag bits above the pid clear; the AAC input sets the payload start bit itself
    // for the first packet of a PES.
    tdu_bw_u16be_at(h + 1, uint32_t(me->pid));
    if (!stuff) {
        h[3] = uint8_t(0x10 | (me->cc & 0xF));
        return 4;
    }
    h[3] = uint8_t(0x30 | (me->cc & 0xF));
    // The length byte does not count itself. Stuffing of 1 is a lone length byte of 0; 5 is the
    // length 4, a flags byte and three 0xFF, which leaves 179 bytes for the payload.
    h[4] = uint8_t(stuff - 1);
    if (stuff >= 2) {
        h[5] = 0;
        memset(h + 6, 0xFF, size_t(stuff - 2));
    }
    return 4 + stuff;
}

// After a packet's writes: an error or a busy emitter (the counter is not
// advanced) is returned as it is; otherwise the counter and the indexes move
// on, and the result is 1 while the PES has packets left, 3 after its last.
int32_t _packet_sent(ts_input* me, int32_t rv, int32_t n, int32_t* payload_index, int32_t* packet_index,
                     int32_t packet_count) {
    if (rv < 0) return rv;
    if (rv == 2) {
        me->state = TS_INPUT_STATE_EMITTER_BUSY;
        return 2;
    }
    me->cc = (me->cc + 1) & 0xF;
    *payload_index += n;
    (*packet_index)++;
    return *packet_index < packet_count ? 1 : 3;
}

} // namespace

int32_t ts_input_avc::emit(ts_emitter* emitter) {
    if (state != TS_INPUT_STATE_PACKET_READY && state != TS_INPUT_STATE_EMITTER_BUSY) {
        error = TDU_ERR_ILLEGAL_STATE;
        return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "ts_input_avc: cannot emit an unready input");
    }
    // Leaves the busy state for this try; _packet_sent() sets it again if the emitter still
    // refuses.
    state = TS_INPUT_STATE_PACKET_READY;
    bool last = packet_index == packet_count - 1;
    int32_t stuff = last ? stuffing : 0;
    const uint8_t* payload = buf + payload_offset + _payload_index;
    int32_t n, rv;
    if (packet_index == 0) {
        uint8_t* h = pkt;
        h[0] = 0x47;
        tdu_bw_u16be_at(h + 1, 0x4000u | uint32_t(pid)); // payload unit start
        h[3] = uint8_t(0x30 | (cc & 0xF));
        // The field holds a flags byte, the 6-byte clock and the stuffing, hence 7 more than the
        // stuffing. The flag 0x10 below announces the clock, which is the access unit's decode
        // time.
        h[4] = uint8_t(stuff + 7);
        h[5] = 0x10;
        uint64_t pcr = uint64_t(dts) & 0x1FFFFFFFFull;
        // The program clock: 33 bits of base, 6 reserved bits, 9 bits of extension (0).
        tdu_bw_be_at(h + 6, pcr << 15 | 0x7E00, 6);
        memset(h + 12, 0xFF, size_t(stuff));
        pkt_header_len = 12 + stuff;
        uint8_t* e = pes_header;
        e[3] = 0xE0;
        // A PES length of 0 means unspecified, which the standard permits for video in a transport
        // stream, so large access units need no length here.
        e[4] = e[5] = 0;
        // 0x84 sets the alignment flag, 0xC0 announces both time stamps and 10 is their total
        // size.
        e[6] = 0x84;
        e[7] = 0xC0;
        e[8] = 10;
        _put_ts(e + 9, 3, pts);
        _put_ts(e + 14, 1, dts);
        n = 157 - stuff;
        rv = _write_pieces(this, emitter, "ts_input_avc",
                           {{pkt, pkt_header_len}, {pes_header, 19}, {payload, n}});
    } else {
        pkt_header_len = _further_header(this, stuff);
        n = 184 - stuff;
        rv = _write_pieces(this, emitter, "ts_input_avc", {{pkt, pkt_header_len}, {payload, n}});
    }
    rv = _packet_sent(this, rv, n, &_payload_index, &packet_index, packet_count);
    if (rv != 3) return rv;
    TDU_ASSERT(_payload_index == _payload_size);
    // What was not sent opens the next access unit's payload.
    _ts_input_buf_discard(this, payload_offset + _payload_size);
    if (_last_au == 0) {
        state = TS_INPUT_STATE_NEEDS_DATA;
        return 1;
    }
    state = _last_au == 1 ? TS_INPUT_STATE_SEGMENT_END : TS_INPUT_STATE_TRACK_END;
    return 0;
}

// ---- AAC ---------------------------------------------------------------------------------

ts_input_aac::ts_input_aac() {
    clazz = &ts_input_aac_class;
    stream_type = 0x0F;
    pes_header[3] = 0xC0;
    pes_header_len = 14;
}

int32_t ts_input_aac::start_feeding() {
    qtf_track_aac* t =
        c3_is_class(_track.get(), &qtf_track_aac_class) ? static_cast<qtf_track_aac*>(_track.get()) : nullptr;
    aac_audio_specific_config asc = {};
    if (!t || t->asc_length <= 0 || aac_decode_audio_specific_config(t->asc, t->asc_length, &asc) < 0)
        return _fail(
            this, TS_INPUT_STATE_FEED_ERROR,
            TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "track doesn't have understandable audio_specific_conf"));
    if (asc.audioObjectType != 2)
        return _fail(this, TS_INPUT_STATE_FEED_ERROR,
                     TDU_ERR(TDU_ERR_NOT_SUPPORTED, "%s", "audioObjectType must be AAC_LC"));
    // Indexes from 13 on do not name a sampling rate that the ADTS header could carry.
    if (asc.samplingFrequencyIndex >= 13)
        return _fail(this, TS_INPUT_STATE_FEED_ERROR,
                     TDU_ERR(TDU_ERR_NOT_SUPPORTED, "unsupported samplingFrequencyIndex=%d",
                             asc.samplingFrequencyIndex));
    _first_pes_au = true;
    int ch = asc.channelConfiguration;
    // The fixed part of the ADTS header; feed() fills in each frame's length. Index 4 (44100 Hz)
    // with 2 channels makes bytes 2 and 3 0x50 and 0x80, the channel count being split over the
    // two.
    adts_header[0] = 0xFF;
    adts_header[1] = 0xF1;
    adts_header[2] = uint8_t(0x40 | (asc.samplingFrequencyIndex << 2) | ((ch >> 2) & 1));
    adts_header[3] = uint8_t(ch << 6);
    adts_header[4] = 0;
    adts_header[5] = 0x1F;
    adts_header[6] = 0xFC;
    return 0;
}

int32_t ts_input_aac::start_emitting() {
    // Holds while no PES is being collected: feed() clears the flag with the first frame it looks
    // at and sets it again when the PES is ready.
    TDU_ASSERT(_first_pes_au);
    return 0;
}

int32_t ts_input_aac::feed() {
    if (state != TS_INPUT_STATE_NEEDS_DATA && state != TS_INPUT_STATE_WAITING_FOR_DATA) {
        error = TDU_ERR_ILLEGAL_STATE;
        return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "ts_input_aac: cannot feed an unready input");
    }
    state = TS_INPUT_STATE_NEEDS_DATA;
    int32_t rv;
    for (;;) {
        if (_last_au) break; // the rest of a window or track waits for its PES
        if (!has_held) {
            rv = _get_sample(this, false, &held);
            if (rv < 0)
                return _fail(this, TS_INPUT_STATE_FEED_ERROR, TDU_ERR_PASS(rv, "%s", "aac sample error"));
            if (rv == 2) {
                state = TS_INPUT_STATE_WAITING_FOR_DATA;
                return 2;
            }
            if (rv == 0) {
                _last_au = 2;
                break;
            }
            has_held = true;
            data_read = false;
        }
        if (_first_pes_au) {
            // The time stamp is that of the first frame added for this PES; bytes left over from
            // the previous one lie ahead of it and have no part in it.
            pts = next_dts = ts_input_pes_to_90k(this, held.dts);
            _first_pes_au = false;
        }
        // The held frame belongs to a later window and is kept unread for next_segment().
        if (held.dts >= window_end) {
            end_position = held.dts;
            _last_au = 1;
            break;
        }
        if (!data_read) {
            int32_t length = held.size + 7;
            // The ADTS length field has 13 bits and counts the 7 header bytes, so a frame may have
            // at most 8184 bytes.
            if (held.size < 0 || length > 0x1FFF)
                return _fail(this, TS_INPUT_STATE_FEED_ERROR,
                             TDU_ERR(TDU_ERR_BAD_FORMAT, "aac sample error: frame of %d bytes", held.size));
            uint8_t h[7];
            memcpy(h, adts_header, 7);
            // The length is spread over three bytes as 2, 8 and 3 bits. A length of 371 puts 0
            // into byte 3, 46 into byte 4 and 3 into the top of byte 5, which becomes 0x7F.
            h[3] = uint8_t((h[3] & 0xFC) | (length >> 11));
            h[4] = uint8_t(length >> 3);
            h[5] = uint8_t(((length & 7) << 5) | 0x1F);
            int32_t before = buf_size;
            ts_input_buf_append(this, h, 7);
            rv = _read_sample(this, &held, buf_size);
            // Takes the ADTS header back out, or the next try would append it a second time.
            if (rv != 1) buf_size = before;
            if (rv < 0)
                return _fail(this, TS_INPUT_STATE_FEED_ERROR, TDU_ERR_PASS(rv, "%s", "aac sample error"));
            if (rv == 2) {
                state = TS_INPUT_STATE_WAITING_FOR_DATA;
                return 2;
            }
            data_read = true;
        }
        ts_sample next;
        rv = _get_sample(this, false, &next);
        if (rv < 0) return _fail(this, TS_INPUT_STATE_FEED_ERROR, TDU_ERR_PASS(rv, "%s", "aac sample error"));
        if (rv == 2) {
            state = TS_INPUT_STATE_WAITING_FOR_DATA;
            return 2;
        }
        if (rv == 0) {
            _last_au = 2;
            end_position = held.dts + held.duration;
            has_held = false;
            break;
        }
        held = next;
        data_read = false;
        if (next.dts >= window_end) {
            _last_au = 1;
            end_position = next.dts;
            break;
        }
        // 538 bytes fill three packets: 170 in the first, after 4 header and 14 PES header bytes,
        // and twice 184.
        if (buf_size > 537) break;
    }
    if (buf_size == 0) {
        TDU_ASSERT(_last_au);
        state = _last_au == 1 ? TS_INPUT_STATE_SEGMENT_END : TS_INPUT_STATE_TRACK_END;
        return 0;
    }
    int32_t b = buf_size;
    if (_last_au) {
        // The last PES of a window or track takes every byte collected.
        packet_count = b <= 170 ? 1 : 1 + (b - 170 + 183) / 184;
        _payload_size = b;
    } else if (b + 13 < 552) {
        // With _last_au at 0 the loop has collected at least 538 bytes. Exactly 538 gives 551 /
        // 184 + 1 = 3 packets here, the same as below, so a PES inside a window has no stuffing.
        packet_count = (b + 13) / 184 + 1;
        _payload_size = b;
    } else {
        packet_count = 3;
        _payload_size = 538;
    }
    int32_t capacity = 170 + (packet_count - 1) * 184;
    stuffing = capacity - _payload_size;
    _first_pes_au = true;
    packet_index = 0;
    _payload_index = 0;
    state = TS_INPUT_STATE_PACKET_READY;
    return 1;
}

int32_t ts_input_aac::emit(ts_emitter* emitter) {
    if (state != TS_INPUT_STATE_PACKET_READY && state != TS_INPUT_STATE_EMITTER_BUSY) {
        error = TDU_ERR_ILLEGAL_STATE;
        return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "ts_input_aac: cannot emit an unready input");
    }
    state = TS_INPUT_STATE_PACKET_READY;
    bool last = packet_index == packet_count - 1;
    int32_t stuff = last ? stuffing : 0;
    const uint8_t* payload = buf + _payload_index;
    int32_t n, rv;
    if (packet_index == 0) {
        // This first packet carries no clock, so it uses the plain header and then gets the
        // payload start bit.
        pkt_header_len = _further_header(this, stuff);
        pkt[1] |= 0x40;
        uint8_t* e = pes_header;
        // The PES length counts what follows it: 3 bytes of flags and header length, the 5-byte
        // time stamp and the payload.
        int32_t length = _payload_size + 8;
        e[3] = 0xC0;
        tdu_bw_u16be_at(e + 4, uint32_t(length));
        e[6] = 0x84;
        e[7] = 0x80;
        e[8] = 5;
        _put_ts(e + 9, 2, pts);
        n = 170 - stuff;
        rv = _write_pieces(this, emitter, "ts_input_aac",
                           {{pkt, pkt_header_len}, {pes_header, 14}, {payload, n}});
    } else {
        pkt_header_len = _further_header(this, stuff);
        n = 184 - stuff;
        rv = _write_pieces(this, emitter, "ts_input_aac", {{pkt, pkt_header_len}, {payload, n}});
    }
    rv = _packet_sent(this, rv, n, &_payload_index, &packet_index, packet_count);
    if (rv != 3) return rv;
    TDU_ASSERT(_payload_index == _payload_size);
    // Bytes beyond this PES, the rest of a frame cut at 538, move to the front and open the next
    // one.
    _ts_input_buf_discard(this, _payload_size);
    if (_last_au == 0) {
        state = TS_INPUT_STATE_NEEDS_DATA;
        return 1;
    }
    // The last PES of a window takes everything collected, so no part of a frame crosses into the
    // next segment.
    TDU_ASSERT(buf_size == 0);
    state = _last_au == 1 ? TS_INPUT_STATE_SEGMENT_END : TS_INPUT_STATE_TRACK_END;
    return 0;
}
