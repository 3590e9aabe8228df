/*
 * Merges the packets of several PES inputs into one stream in decode order. ts_mux_start_feeding
 * numbers the inputs, ts_mux_start_emitting writes the two tables at a segment's start, and
 * ts_mux_pump then feeds inputs without a prepared packet and lets the one with the smallest
 * next_dts emit. Packets pass through a ts_emitter; ts_emitter_buf copies them into the blocks of
 * a ts_buf, which are kept for reuse. Once the pump has returned 0, ts_mux_restart_segment moves
 * the windows on and the tables are due again. The inputs' state fields steer this, and an error
 * in one input stops them all.
 */
#include "media/mpegts/ts_mux.hpp"

#include "foundation/tdu_bw.hpp"
#include "foundation/tdu_err.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>

const c3_class ts_mux_class = {"ts_mux", &c3_obj_class};
const c3_class ts_emitter_class = {"ts_emitter", &c3_obj_class};
const c3_class ts_emitter_buf_class = {"ts_emitter_buf", &ts_emitter_class};
const c3_class ts_buf_class = {"ts_buf", &c3_obj_class};

namespace {

constexpr int32_t BUF_SEG_SIZE = 1024 * TS_PACKET_SIZE * 1; // 1024 packets of 188 bytes

// Entry i is the remainder of byte i, fed from its top bit: for v[1] seven shifts bring the bit to
// the top, and the eighth leaves 0x04C11DB7.
struct crc_table {
    uint32_t v[256];
    constexpr crc_table() : v() {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i << 24;
            for (int k = 0; k < 8; k++)
                c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
            v[i] = c;
        }
    }
};
constexpr crc_table CRC;

// The cast is unchecked; it holds because ts_mux_add_input takes nothing but ts_input_pes.
ts_input_pes* _input(const ts_mux* mux, int32_t i) {
    return static_cast<ts_input_pes*>(c3_obj_list_get(mux->inputs.get(), i));
}

bool _is_avc(const ts_input_pes* in) {
    return c3_is_class(in, &ts_input_avc_class);
}

// The register goes out big-endian and without a final inversion, so a CRC run over the section
// with these four bytes ends at 0.
void _put_crc(uint8_t* p, const uint8_t* from, size_t n) {
    uint32_t crc = crc32_mpeg2_update(0xFFFFFFFFu, from, n);
    tdu_bw_u32be_at(p, crc);
}

bool _in_error(const ts_input* in) {
    return in->state == TS_INPUT_STATE_FEED_ERROR || in->state == TS_INPUT_STATE_EMIT_ERROR;
}

// A failed input ends the multiplexing of the recording: the packets the
// other inputs hold can no longer go out in order, so they are dropped with
// it (the inputs can then be released) and every later pump fails again.
int32_t _fail_all(ts_mux* me, int32_t rv) {
    for (int32_t i = 0; i < me->inputs->count; i++) {
        ts_input_pes* in = _input(me, i);
        // An input that failed by itself keeps its own state and error code.
        if (!_in_error(in)) {
            in->state = TS_INPUT_STATE_FEED_ERROR;
            in->error = rv;
        }
        ts_input_buf_clear(in);
    }
    return rv;
}

} // namespace

// Takes the register of the previous call, so data can come in pieces; the first call passes
// 0xFFFFFFFF.
uint32_t crc32_mpeg2_update(uint32_t crc, const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; i++)
        crc = (crc << 8) ^ CRC.v[((crc >> 24) ^ bytes[i]) & 0xFF];
    return crc;
}

// ---- buffers and the emitter into them --------------------------------------------------

ts_buf::~ts_buf() {
    // Goes over segs.count and not in_use, since cleared blocks still own their memory.
    for (int32_t i = 0; i < segs.count; i++)
        free(segs.items[i].data);
    _tdu_list_resize(&segs, 0);
}

c3_ref<ts_buf> ts_buf_create() {
    return c3_ref<ts_buf>::adopt(new ts_buf());
}

ts_buf_seg* ts_buf_add_seg(ts_buf* me, int32_t size) {
    TDU_ASSERT(size > 0);
    if (me->in_use < me->segs.count) {
        ts_buf_seg* s = &me->segs.items[me->in_use];
        if (s->capacity < size) {
            auto* p = static_cast<uint8_t*>(realloc(s->data, size_t(size)));
            if (!p) TDU_FATAL(TDU_ERR_SYSTEM, "realloc() %d => %d failed", s->capacity, size);
            s->data = p;
            s->capacity = size;
        }
        // ts_buf_clear leaves the old fill count in place, so it is reset on reuse.
        s->used = 0;
        me->in_use++;
        return s;
    }
    auto* p = static_cast<uint8_t*>(malloc(size_t(size)));
    if (!p) TDU_FATAL(TDU_ERR_SYSTEM, "malloc(%d) failed", size);
    // Reached only when in_use equals segs.count, so the new block lands at index in_use.
    ts_buf_seg* s = _tdu_list_pre_add(&me->segs);
    *s = {p, 0, size};
    me->in_use++;
    return s;
}

void ts_buf_clear(ts_buf* me) {
    me->in_use = 0;
}

int64_t ts_buf_get_size(const ts_buf* me) {
    int64_t n = 0;
    for (int32_t i = 0; i < me->in_use; i++)
        n += me->segs.items[i].used;
    return n;
}

c3_ref<ts_emitter> ts_emitter_create() {
    return c3_ref<ts_emitter>::adopt(new ts_emitter());
}

c3_ref<ts_emitter_buf> ts_emitter_buf_create() {
    return c3_ref<ts_emitter_buf>::adopt(new ts_emitter_buf());
}

void ts_emitter_buf_set_output(ts_emitter_buf* me, ts_buf* buf) {
    me->output = c3_ref<ts_buf>::retain(buf);
    // Writing goes on in the last block in use; for an empty buffer, -1 makes the first write take
    // a block.
    me->seg_index = buf ? buf->in_use - 1 : -1;
}

int32_t ts_emitter_buf::write(const uint8_t* bytes, int32_t count) {
    if (!output) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "no output buffer");
    ts_buf* b = output.get();
    // A cleared buffer starts again with its first block.
    if (seg_index >= b->in_use) seg_index = b->in_use - 1;
    ts_buf_seg* s = seg_index >= 0 ? &b->segs.items[seg_index] : nullptr;
    // A write is kept whole in one block, and what is left of a block that is too short stays
    // unused. Blocks hold 192512 bytes, a multiple of 188, so single packets fill them exactly.
    if (!s || s->capacity - s->used < count) {
        s = ts_buf_add_seg(b, count > BUF_SEG_SIZE ? count : BUF_SEG_SIZE);
        seg_index = b->in_use - 1;
    }
    memcpy(s->data + s->used, bytes, size_t(count));
    s->used += count;
    return 1;
}

// ---- the multiplexer -----------------------------------------------------------------------

ts_mux::ts_mux() : inputs(c3_obj_list_create()) {
    clazz = &ts_mux_class;
}

c3_ref<ts_mux> ts_mux_create() {
    return c3_ref<ts_mux>::adopt(new ts_mux());
}

void ts_mux_set_emitter(ts_mux* me, ts_emitter* emitter) {
    me->emitter = c3_ref<ts_emitter>::retain(emitter);
}

void ts_mux_add_input(ts_mux* me, ts_input_pes* input) {
    c3_obj_list_add(me->inputs.get(), input);
}

int32_t ts_mux_start_feeding(ts_mux* me) {
    int32_t n = me->inputs->count;
    if (n == 0) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "no input defined");
    for (int32_t i = 0; i < n; i++) {
        ts_input_pes* in = _input(me, i);
        in->pid = uint16_t(0x101 + i);
        if (_is_avc(in)) me->pcr_pid = in->pid;
        if (in->_track) TDU_ASSERT(!qtf_track_sample_is_present(in->_track.get()));
        in->first_sample = true;
        int32_t rv = in->start_feeding();
        if (rv < 0) return TDU_ERR_PASS(rv, "cannot start feeding input %d", i);
    }
    return 0;
}

// Each table fits one packet whose unused rest is 0xFF. A busy emitter ends the call with 1, and
// the next call starts over with the association table.
int32_t ts_mux_start_emitting(ts_mux* me) {
    int32_t n = me->inputs->count;
    uint8_t pat[TS_PACKET_SIZE];
    memset(pat, 0xFF, sizeof pat);
    const uint8_t pat_head[17] = {0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x0D, 0x00,
                                  0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xE1, 0x00};
    memcpy(pat, pat_head, sizeof pat_head);
    // The CRC covers the 12 bytes from the table id at offset 5 to offset 16. The length 0x0D
    // counts what follows it: 9 bytes and the 4 of the CRC.
    _put_crc(pat + 17, pat + 5, 12);
    int32_t rv = me->emitter->write(pat, TS_PACKET_SIZE);
    if (rv == 0) return 1;
    if (rv < 0) {
        rv = TDU_ERR_PASS(rv, "%s", "cannot emit program association table");
        return TDU_ERR_PASS(rv, "%s", "error while emitting the program association section");
    }
    uint8_t pmt[TS_PACKET_SIZE];
    memset(pmt, 0xFF, sizeof pmt);
    // 13 is 5 bytes of program fields, 2 of PCR PID, 2 of descriptor length and 4 of CRC; each
    // stream adds 5, so two inputs give 23.
    int32_t section_length = 13 + 5 * n;
    tdu_bw w;
    tdu_bw_init(&w, pmt, sizeof pmt - 4); // the CRC follows
    const uint8_t head[4] = {0x47, 0x41, 0x00, 0x10};
    tdu_bw_bytes(&w, head, 4);
    tdu_bw_u8(&w, 0x00); // pointer field
    tdu_bw_u8(&w, 0x02); // table: program map
    tdu_bw_u16be(&w, 0xB000u | (uint32_t(section_length) & 0x0FFF));
    const uint8_t program[5] = {0x00, 0x01, 0xC1, 0x00, 0x00};
    tdu_bw_bytes(&w, program, 5);
    tdu_bw_u16be(&w, 0xE000u | (me->pcr_pid & 0x1FFFu));
    tdu_bw_u16be(&w, 0xF000); // no program descriptors
    for (int32_t i = 0; i < n; i++) {
        const ts_input_pes* in = _input(me, i);
        tdu_bw_u8(&w, in->stream_type);
        tdu_bw_u16be(&w, 0xE000u | (in->pid & 0x1FFFu));
        tdu_bw_u16be(&w, 0xF000); // no stream descriptors
    }
    const size_t off = w.pos;
    // Offset 8 is the first byte after the length field. With two inputs off is 27, and the 19
    // bytes between are 23 less the CRC. More than 33 inputs do not fit the packet and fail this
    // check.
    TDU_ASSERT(tdu_bw_ok(&w) && int32_t(off - 8) == section_length - 4);
    _put_crc(pmt + off, pmt + 5, off - 5);
    rv = me->emitter->write(pmt, TS_PACKET_SIZE);
    if (rv == 0) return 1;
    if (rv < 0) {
        rv = TDU_ERR_PASS(rv, "%s", "cannot emit program map section");
        return TDU_ERR_PASS(rv, "%s", "error while emitting the program map section");
    }
    // Inputs are started after both tables are out, so a busy emitter above cannot start them
    // twice.
    for (int32_t i = 0; i < n; i++) {
        rv = _input(me, i)->start_emitting();
        if (rv < 0) return TDU_ERR_PASS(rv, "cannot start emitting input %d", i);
    }
    return 0;
}

int32_t ts_mux_pump(ts_mux* me) {
    int32_t n = me->inputs->count;
    for (int32_t i = 0; i < n; i++) {
        const ts_input_pes* in = _input(me, i);
        if (_in_error(in))
            return TDU_ERR_PASS(in->error < 0 ? in->error : TDU_ERR_ILLEGAL_STATE, "input %d in error", i);
    }
    for (int32_t i = 0; i < n; i++) {
        ts_input_pes* in = _input(me, i);
        if (in->state != TS_INPUT_STATE_NEEDS_DATA && in->state != TS_INPUT_STATE_WAITING_FOR_DATA) continue;
        int32_t rv = in->feed();
        if (rv < 0) return _fail_all(me, TDU_ERR_PASS(rv, "cannot feed input %d", i));
        if (_is_avc(in) && in->_last_au == 1) {
            // The video's cut is known once its last access unit of the
            // segment is prepared: the other streams stop where the video
            // stops, in their own time units.
            for (int32_t k = 0; k < n; k++) {
                ts_input_pes* o = _input(me, k);
                if (o == in) continue;
                // end_position is in the video's track units: 1200 at time scale 600 becomes 88200
                // for a track at 44100. With a missing track or equal scales it is taken over as
                // it is.
                int64_t end = in->end_position;
                const qtf_track* from = in->_track.get();
                const qtf_track* to = o->_track.get();
                if (from && to && from->time_scale > 0 && to->time_scale > 0 &&
                    from->time_scale != to->time_scale)
                    end = _ts_rescale_round(end, to->time_scale, from->time_scale);
                o->window_end = end;
            }
        }
    }
    bool all_ended = true, all_ready_or_ended = true;
    ts_input_pes* next = nullptr;
    for (int32_t i = 0; i < n; i++) {
        ts_input_pes* in = _input(me, i);
        bool ended = (in->state & TS_INPUT_STATE_FLAG_END) != 0;
        bool ready = in->state == TS_INPUT_STATE_PACKET_READY || in->state == TS_INPUT_STATE_EMITTER_BUSY;
        if (!ended) all_ended = false;
        if (!ended && !ready) all_ready_or_ended = false;
        // With equal times the input added first goes.
        if (ready && (!next || in->next_dts < next->next_dts)) next = in;
    }
    if (all_ended) return 0;
    if (!all_ready_or_ended || !next) {
        // An input waits for data that a growing recording does not hold
        // yet: nothing can go out before it, so the caller waits instead
        // of pumping again at once.
        return 2;
    }
    int32_t rv = next->emit(me->emitter.get());
    if (rv < 0) return _fail_all(me, TDU_ERR_PASS(rv, "%s", "emitter error"));
    if (rv == 2) return 2;
    // The 0 for a last packet also counts as progress; a later pump answers 0 once every input is
    // in an end state.
    return 1;
}

bool ts_mux_restart_segment(ts_mux* me) {
    int32_t n = me->inputs->count;
    ts_input_pes* video = nullptr;
    for (int32_t i = 0; i < n && !video; i++)
        if (_is_avc(_input(me, i))) video = _input(me, i);
    if (!video) video = _input(me, 0);
    // A window of the same length starting where the video stopped; an open
    // start counts from the window's first sample.
    int64_t start = video->end_position;
    int64_t end = video->window_end;
    int64_t old_start = video->window_start == INT64_MIN ? video->window_first_dts : video->window_start;
    // A window from 0 to 6000 that stopped at 6300 is followed by one from 6300 to 12300. An open
    // end stays open, as adding to INT64_MAX could overflow.
    if (end != INT64_MAX) end = end + video->end_position - old_start;
    ts_input_pes_set_limits(video, start, end);
    for (int32_t i = 0; i < n; i++) {
        ts_input_pes* in = _input(me, i);
        // The other streams start where each of them stopped, with an open end until ts_mux_pump
        // learns the video's next cut.
        if (in != video) ts_input_pes_set_limits(in, in->end_position, INT64_MAX);
    }
    int32_t result = 0;
    for (int32_t i = 0; i < n; i++) {
        ts_input_pes* in = _input(me, i);
        int32_t rv = in->next_segment();
        // Every input is moved on, but the video's answer alone decides whether there is another
        // segment.
        if (in == video) result = rv;
    }
    return (result & 1) != 0;
}
