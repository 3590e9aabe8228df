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

int32_t _begin(mflow_pcm_pullable* p, const mflow_atime_ref* ref) {
    mio_areader_pullable* me = _me(p);
    me->ref = *ref;
    me->position_offset = -mflow_atime_from_us(ref, me->start_time_us);
    me->_running = true;
    mio_areader* r = me->_reader.get();
    TDU_ASSERT(r->get_sample_rate(r) == mflow_atime_get_sample_rate(ref));
    return 0;
}

void _silence(mflow_pcm_seg* seg, int64_t n, bool stereo) {
    *seg = {};
    seg->slen = uint16_t(n);
    seg->flags = stereo ? MFLOW_PCM_BUF_FLAG_STEREO : 0;
}

int32_t _pull(mflow_pcm_pullable* p, int64_t pos, int32_t n, mflow_pcm_seg* seg) {
    mio_areader_pullable* me = _me(p);
    TDU_ASSERT(n >= 0 && n <= UINT16_MAX);
    *seg = {};
    mio_areader* r = me->_reader.get();
    int64_t f = pos + me->position_offset;
    int64_t i = r->get_sample_index(r);
    int64_t c = r->get_sample_count(r);
    if (f < i) {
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
        if (rv != 0) {
            if (rv < 0)
                tdu_log("mio_areader", TDU_LOG_WARNING,
                        "mio_areader: read error %d at file position %lld, silence", rv, (long long)f);
            _silence(seg, n, r->stereo);
            return 0;
        }
        if (i + s.slen <= f) {
            c3_release(s.left);
            c3_release(s.right);
            i = r->get_sample_index(r);
            continue;
        }
        int64_t skip = f - i;
        s.offset = uint16_t(s.offset + skip);
        s.slen = uint16_t(s.slen - skip);
        *seg = s;
        return 0;
    }
}

void _end(mflow_pcm_pullable* p) {
    _me(p)->_running = false;
}

} // namespace

mio_areader_pullable::mio_areader_pullable() {
    clazz = &mio_areader_pullable_class;
    begin = _begin;
    pull = _pull;
    end = _end;
}

c3_ref<mio_areader_pullable> mio_areader_pullable_create(mio_areader* reader) {
    auto* p = new (std::nothrow) mio_areader_pullable();
    if (!p) TDU_FATAL(tdu_err_from_sys(ENOMEM), "%s", "cannot alloc mio_areader_pullable object");
    p->_reader = c3_ref<mio_areader>::retain(reader);
    return c3_ref<mio_areader_pullable>::adopt(p);
}

void mio_areader_pullable_start_time_us(mio_areader_pullable* p, int64_t start_time_us) {
    TDU_ASSERT(!p->_running);
    p->start_time_us = start_time_us;
}
