/*
 * Serves a file's decoded audio by stream position: each asked position is turned into a file
 * position, and segments are read forward until one covers it. Begin fixes that translation, pull
 * tries the remainder kept from the last segment before it reads on, and end drops the remainder.
 * The reader is never moved back here, so a position behind it that the remainder does not cover
 * gets silence.
 */
#include "source/mio/mio_areader_pullable.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"

#include <algorithm>
#include <cerrno>
#include <new>

const c3_class mio_areader_pullable_class = {"mio_areader_pullable", nullptr};

namespace {

mio_areader_pullable* _me(mflow_pcm_pullable* p) {
    TDU_ASSERT(p->clazz == &mio_areader_pullable_class);
    return static_cast<mio_areader_pullable*>(p);
}

void _drop_held(mio_areader_pullable* me) {
    c3_release(me->_held.left);
    c3_release(me->_held.right);
    me->_held = {};
}

int32_t _begin(mflow_pcm_pullable* p, const mflow_atime_ref* ref) {
    mio_areader_pullable* me = _me(p);
    me->ref = *ref;
    _drop_held(me);
    // If the reference puts start_time_us at position 96000, the offset is -96000 and a pull at
    // 96000 reads file position 0.
    me->position_offset = -mflow_atime_from_us(ref, me->start_time_us);
    me->_running = true;
    mio_areader* r = me->_reader.get();
    // Stream and file positions differ by an offset alone, which holds only while both count
    // samples at one rate.
    TDU_ASSERT(r->get_sample_rate(r) == mflow_atime_get_sample_rate(ref));
    return 0;
}

void _silence(mflow_pcm_seg* seg, int64_t n, bool stereo) {
    *seg = {};
    seg->slen = uint16_t(n);
    seg->flags = stereo ? MFLOW_PCM_BUF_FLAG_STEREO : 0;
}

// Answers up to n samples of s (whose first sample is at file position at);
// the rest is held for the next pull. Takes over the caller's references.
void _answer(mio_areader_pullable* me, mflow_pcm_seg s, int64_t at, int32_t n, mflow_pcm_seg* seg) {
    *seg = s;
    if (s.slen <= n) return;
    seg->slen = uint16_t(n);
    // The caller's part and the held part share the same buffers and are released separately, so a
    // second pair of references is needed. With slen 1024 and n 480, the caller gets 480 and 544
    // stay held, starting at at + 480.
    c3_retain(s.left);
    c3_retain(s.right);
    me->_held = s;
    me->_held.offset = uint16_t(s.offset + n);
    me->_held.slen = uint16_t(s.slen - n);
    me->_held_pos = at + n;
}

int32_t _pull(mflow_pcm_pullable* p, int64_t pos, int32_t n, mflow_pcm_seg* seg) {
    mio_areader_pullable* me = _me(p);
    TDU_ASSERT(n >= 0 && n <= UINT16_MAX);
    *seg = {};
    mio_areader* r = me->_reader.get();
    int64_t f = pos + me->position_offset;
    if (me->_held.slen) {
        mflow_pcm_seg h = me->_held;
        int64_t at = me->_held_pos;
        // Cleared first, since h now carries the references and _answer may store a new remainder.
        me->_held = {};
        if (f >= at && f < at + h.slen) {
            h.offset = uint16_t(h.offset + (f - at));
            h.slen = uint16_t(h.slen - (f - at));
            _answer(me, h, f, n, seg);
            return 0;
        }
        c3_release(h.left);
        c3_release(h.right);
    }
    int64_t i = r->get_sample_index(r);
    int64_t c = r->get_sample_count(r);
    if (f < i) {
        // Stops at i, so that the next contiguous pull meets the reader's first unread sample.
        _silence(seg, std::min<int64_t>(i - f, n), r->stereo);
        return 0;
    }
    if (f >= c) {
        _silence(seg, n, r->stereo);
        return 0;
    }
    for (;;) {
        mflow_pcm_seg s{};
        int32_t rv = r->read_pcm_segment(r, &s);
        // The end of the data (1) gives silence as an error does, but logs nothing.
        if (rv != 0) {
            if (rv < 0)
                tdu_log("mio_areader", TDU_LOG_WARNING,
                        "mio_areader: read error %d at file position %lld, silence", rv, (long long)f);
            _silence(seg, n, r->stereo);
            return 0;
        }
        // The segment ends at or before f, so it is released and the index is fetched again as the
        // start of the next one.
        if (i + s.slen <= f) {
            c3_release(s.left);
            c3_release(s.right);
            i = r->get_sample_index(r);
            continue;
        }
        int64_t skip = f - i;
        s.offset = uint16_t(s.offset + skip);
        s.slen = uint16_t(s.slen - skip);
        _answer(me, s, f, n, seg);
        return 0;
    }
}

void _end(mflow_pcm_pullable* p) {
    mio_areader_pullable* me = _me(p);
    _drop_held(me);
    me->_running = false;
}

} // namespace

mio_areader_pullable::mio_areader_pullable() {
    clazz = &mio_areader_pullable_class;
    begin = _begin;
    pull = _pull;
    end = _end;
}

mio_areader_pullable::~mio_areader_pullable() {
    _drop_held(this);
}

c3_ref<mio_areader_pullable> mio_areader_pullable_create(mio_areader* reader) {
    auto* p = new (std::nothrow) mio_areader_pullable();
    if (!p) TDU_FATAL(tdu_err_from_sys(ENOMEM), "%s", "cannot alloc mio_areader_pullable object");
    p->_reader = c3_ref<mio_areader>::retain(reader);
    return c3_ref<mio_areader_pullable>::adopt(p);
}

void mio_areader_pullable_start_time_us(mio_areader_pullable* p, int64_t start_time_us) {
    // Begin alone turns this time into position_offset, so a change during a run would have no
    // effect on it.
    TDU_ASSERT(!p->_running);
    p->start_time_us = start_time_us;
}
