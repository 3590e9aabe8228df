/*
 * Writes linear PCM into a CAF file: start lays down a header with the data size left open, pushes
 * turn positioned segments into one contiguous stream, and closing seeks back to fill in the size.
 * The positions and the start time are kept on the caller's side, while sample conversion and
 * data_bytes belong to tasks posted to _queue, which run in the order posted. A non-null _queue
 * marks a started writer: begin, push, end and both closes return at once without it. The order is
 * the setters, start, begin, pushes, end, then one close, which gives back the reference that
 * start took.
 */
#include "source/mio/mio_mwriter_eaf.hpp"
#include "foundation/tdu_log.hpp"

#include "foundation/dispatch.hpp"
#include "foundation/tdu_bw.hpp"
#include "foundation/tdu_err.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

namespace {

// The low 16 bits of a layout tag are its channel count, so they have to agree with the channel
// count in the "desc" chunk.
constexpr uint32_t kChannelLayoutStereo = (101u << 16) | 2;
constexpr uint32_t kChannelLayoutMono = (100u << 16) | 1;
constexpr uint32_t kCafFlagFloat = 1;
constexpr uint32_t kCafFlagLittleEndian = 2;
// Must stay within the 2048 floats that silence starts with (8192 / 4), because _write_silence
// reads this many without growing the vector.
constexpr int32_t kSilencePiece = 1024; // frames per silence write

mio_mwriter_eaf* _me(mio_mwriter* w) {
    return static_cast<mio_mwriter_eaf*>(w);
}

// A chunk's header: its type and the size of what follows (-1: unknown).
void _chunk(tdu_bw* w, const char* type, int64_t size) {
    tdu_bw_fourcc(w, type);
    tdu_bw_u64be(w, uint64_t(size));
}

// Keeps the first failure. Later writes are still attempted after an error.
void _file_error(mio_mwriter_eaf* me) {
    if (me->status == 0) me->status = -1;
}

// Runs fn on the writer's queue.
void _post(mio_mwriter_eaf* me, std::function<void()> fn) {
    // The queue takes a plain function and a context pointer, so the closure travels on the heap
    // and the task deletes it after the call. Closures capture me without retaining it; the
    // reference taken in _start keeps it alive until the file is closed.
    auto* task = new std::function<void()>(std::move(fn));
    c3_dq_async_f(me->_queue.get(), task, [](void* ctx) {
        auto* t = static_cast<std::function<void()>*>(ctx);
        (*t)();
        delete t;
    });
}

// Writer's queue: n frames, one float array per file channel.
void _write_frames(mio_mwriter_eaf* me, const float* const* ch, int32_t n) {
    if (!me->file) return;
    int channels = me->stereo ? 2 : 1;
    bool f32 = me->sample_format == 1;
    // Sized exactly, so that the assertion below can require every byte to be filled: 1024 stereo
    // frames of 16 bits take 1024 x 2 x 2 = 4096 bytes.
    std::vector<uint8_t> out((size_t)n * channels * (f32 ? 4 : 2));
    tdu_bw w;
    tdu_bw_init(&w, out.data(), out.size());
    for (int32_t i = 0; i < n; i++) {
        for (int c = 0; c < channels; c++) {
            // Integer samples are clamped before scaling, because 1.5 x 32767 does not fit 16 bits
            // and would wrap into noise; 1.0 becomes 32767 and -1.0 becomes -32767. Float samples
            // go out unclamped.
            float v = ch[c][i];
            if (f32)
                tdu_bw_f32le(&w, v);
            else
                tdu_bw_u16le(&w, (uint16_t)(int16_t)lrintf(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
        }
    }
    TDU_ASSERT(tdu_bw_ok(&w) && w.pos == out.size());
    // A short write leaves data_bytes alone, so the size filled in at closing counts the pieces
    // that were written whole.
    if (fwrite(out.data(), 1, out.size(), me->file) != out.size())
        _file_error(me);
    else
        me->data_bytes += (int64_t)out.size();
}

// A missing buffer, or one without samples, stands for silence and reads the shared zeros from
// their start, whatever the offset. The caller has to make sure that silence holds as many floats
// as it will read.
const float* _samples(mio_mwriter_eaf* me, mflow_pcm_buf* b, int32_t offset) {
    return b && b->samples ? b->samples + offset : me->silence.data();
}

// Writer's queue: one segment; its buffers were retained when it was queued.
void _write_segment(mio_mwriter_eaf* me, mflow_pcm_seg seg) {
    // Grown before any pointer into it is taken; a resize further down could leave ch pointing at
    // freed memory.
    if (me->silence.size() < seg.slen) me->silence.resize(seg.slen);
    mflow_pcm_seg mono{};
    const float* ch[2];
    bool seg_stereo = (seg.flags & MFLOW_PCM_BUF_FLAG_STEREO) != 0;
    // A stereo file gets a mono segment on both channels. A mono file gets a downmix of a stereo
    // segment; without a left buffer there is nothing to mix and silence is written.
    if (me->stereo) {
        ch[0] = _samples(me, seg.left, seg.offset);
        ch[1] = seg_stereo ? _samples(me, seg.right, seg.offset) : ch[0];
    } else if (seg_stereo && seg.left) {
        mflow_pcm_stereo_to_mono_convert(me->stereo_to_mono.get(), &seg, &mono);
        ch[0] = _samples(me, mono.left, mono.offset);
    } else {
        ch[0] = _samples(me, seg.left, seg.offset);
    }
    _write_frames(me, ch, seg.slen);
    // Gives back the downmix and the references taken in _queue_segment. This has to follow the
    // write, as ch points into these buffers.
    c3_release(mono.left);
    c3_release(seg.left);
    c3_release(seg.right);
}

// Splits the gap so that the byte buffer stays small: 2500 frames go out as 1024, 1024 and 452.
void _write_silence(mio_mwriter_eaf* me, int64_t n) {
    const float* ch[2] = {me->silence.data(), me->silence.data()};
    while (n > 0) {
        int32_t piece = (int32_t)std::min<int64_t>(n, kSilencePiece);
        _write_frames(me, ch, piece);
        n -= piece;
    }
}

// Writer's queue: completes the data chunk's size and closes the file.
void _close_file(mio_mwriter_eaf* me) {
    if (!me->file) return;
    // Flushing first brings out errors of buffered sample writes before the position moves back
    // into the header.
    if (fflush(me->file) != 0) _file_error(me);
    uint8_t size[8];
    tdu_bw w;
    tdu_bw_init(&w, size, sizeof size);
    tdu_bw_u64be(&w, (uint64_t)(me->data_bytes + 4)); // the edit count and the samples
    // Replaces the -1 that _start wrote as the data chunk's size; the offset was noted while the
    // header was built.
    if (fseeko(me->file, me->data_size_offset, SEEK_SET) != 0 || fwrite(size, 1, 8, me->file) != 8)
        _file_error(me);
    if (fclose(me->file) != 0) _file_error(me);
    me->file = nullptr;
}

// Creates the file, writes the header and then makes the queue. Each failure returns false with
// _queue still empty, so the other slots stay inactive. Audio must have been enabled before.
bool _start(mio_mwriter* w) {
    mio_mwriter_eaf* me = _me(w);
    TDU_ASSERT(me->_audio);
    bool f32 = me->sample_format == 1;
    uint32_t channels = me->stereo ? 2 : 1;
    uint32_t bytes_per_frame = channels * (f32 ? 4 : 2);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& e : me->metadata)
        if (e.type == MIO_MWRITER_METADATA_TEXT) pairs.emplace_back(e.key, e.value);
    std::vector<uint8_t> info_body;
    if (!pairs.empty()) {
        MIOCAFInformationChunk info;
        info.setValuesForKeysWithDictionary(pairs);
        info_body = info.encode();
    }
    // The header up to the first sample, counted and then written.
    auto write_head = [&](tdu_bw* out) {
        tdu_bw_fourcc(out, "caff");
        tdu_bw_u16be(out, 1); // file version
        tdu_bw_u16be(out, 0); // file flags
        _chunk(out, "desc", 32);
        tdu_bw_f64be(out, me->sample_rate);
        tdu_bw_fourcc(out, "lpcm");
        // The format's own flags: bit 0 floating point, bit 1 little-endian.
        // The samples are packed little-endian, float or signed integer.
        tdu_bw_u32be(out, (f32 ? kCafFlagFloat : 0) | kCafFlagLittleEndian);
        tdu_bw_u32be(out, bytes_per_frame);
        tdu_bw_u32be(out, 1); // frames per packet
        tdu_bw_u32be(out, channels);
        tdu_bw_u32be(out, f32 ? 32 : 16); // bits per channel
        _chunk(out, "chan", 12);
        tdu_bw_u32be(out, me->stereo ? kChannelLayoutStereo : kChannelLayoutMono);
        tdu_bw_u32be(out, 0); // channel bitmap
        tdu_bw_u32be(out, 0); // channel descriptions
        if (!info_body.empty()) {
            _chunk(out, "info", (int64_t)info_body.size());
            tdu_bw_bytes(out, info_body.data(), info_body.size());
        }
        // The size field follows the four bytes of the chunk's type. Without metadata the chunk
        // begins at 8 + 44 + 24 = 76, so the offset is 80. Both passes compute the same value.
        me->data_size_offset = (int64_t)out->pos + 4;
        _chunk(out, "data", -1); // unknown until the file is closed
        tdu_bw_u32be(out, 0);    // edit count
    };
    // The first pass has no buffer and just counts, the second fills a vector of that size.
    // write_head therefore has to produce the same bytes both times, which the assertion checks.
    tdu_bw counter;
    tdu_bw_init(&counter, nullptr, 0);
    write_head(&counter);
    std::vector<uint8_t> head(counter.pos);
    tdu_bw out;
    tdu_bw_init(&out, head.data(), head.size());
    write_head(&out);
    TDU_ASSERT(tdu_bw_ok(&out) && out.pos == head.size());
    FILE* f = fopen(me->path.c_str(), "wb");
    if (!f) {
        tdu_log("mio_mwriter_eaf", TDU_LOG_ERROR, "mio_mwriter_eaf: ERROR: AudioFileCreateWithURL");
        _file_error(me);
        return false;
    }
    if (fwrite(head.data(), 1, head.size(), f) != head.size()) {
        tdu_log("mio_mwriter_eaf", TDU_LOG_ERROR, "mio_mwriter_eaf: ERROR: ExtAudioFileSetProperty");
        _file_error(me);
        fclose(f);
        return false;
    }
    me->file = f;
    me->data_bytes = 0;
    // Made after the header is on its way to the file, so the tasks have nothing to do but append
    // samples.
    me->_queue = _queue_init("mio_mwriter_eaf");
    if (!me->_queue) {
        fclose(f);
        me->file = nullptr;
        _file_error(me);
        return false;
    }
    c3_retain(me); // given back when the file is closed
    return true;
}

// The start time is fixed once, by set_start_time or by the first audio begin; a second attempt
// trips the assertion.
void _fix_start(mio_mwriter_eaf* me, int64_t t) {
    TDU_ASSERT(!me->_startMTSDefined);
    me->_startMTSDefined = true;
    me->start_time = t;
}

void _audio_begin(mflow_pcm_pushable* p, const mflow_pcm_def* def, const mflow_atime_ref* ref, int64_t p0) {
    mio_mwriter_eaf* me = _me((mio_mwriter*)p->owner.get());
    if (!me->_queue) return;
    TDU_ASSERT(!me->_active_audio_pushable);
    me->_active_audio_pushable = p;
    me->audio_def = *def;
    me->audio_ref = *ref;
    me->begin_pos = p0;
    // A start time that is already known is converted to a sample position. Otherwise the first
    // position becomes the start, and the listener is told before this call returns. With neither,
    // the start stays undefined and _audio_push drops what comes.
    if (me->_startMTSDefined) {
        me->start_pos = mflow_atime_from_us(ref, me->start_time);
    } else if (me->start_on_audio) {
        me->start_pos = p0;
        _fix_start(me, mflow_atime_to_us(ref, p0));
        if (me->start_listener) me->start_listener(me->start_listener_ctx, me->start_time);
    }
    me->next_pos = me->start_pos;
}

// Retained on the caller's side, before the task is posted, because the pusher may let go of the
// buffers as soon as the push returns. _write_segment releases them.
void _queue_segment(mio_mwriter_eaf* me, const mflow_pcm_seg& s) {
    mflow_pcm_seg seg = s;
    c3_retain(seg.left);
    c3_retain(seg.right);
    _post(me, [me, seg]() { _write_segment(me, seg); });
}

void _audio_push(mflow_pcm_pushable* p, int64_t pos, const mflow_pcm_seg* in) {
    mio_mwriter_eaf* me = _me((mio_mwriter*)p->owner.get());
    if (!me->_queue || !me->_startMTSDefined) return;
    mflow_pcm_seg s = *in;
    int64_t e = me->next_pos;
    int64_t n = s.slen;
    // Audio before next_pos is cut. With next_pos 1000, a segment of 256 frames at 900 loses 100,
    // is written as 156, and next_pos becomes 1156. One that ends at or before next_pos is dropped
    // whole.
    if (pos < e) {
        if (e - pos >= n) return;
        s.offset = (uint16_t)(s.offset + (e - pos));
        s.slen = (uint16_t)(n - (e - pos));
        _queue_segment(me, s);
        me->next_pos = e + s.slen;
        return;
    }
    if (pos > e) {
        int64_t gap = pos - e;
        tdu_log("mio_mwriter_eaf", TDU_LOG_WARNING,
                "mio_mwriter_eaf: WARNING: gap of %lld samples in audio data", (long long)gap);
        // At 44100 Hz the limit is 441000 frames. A larger gap is not filled, yet next_pos still
        // moves to pos, so the file becomes shorter than the timeline by the gap. Silence is
        // posted ahead of the segment to keep the order.
        if (gap > 10LL * me->sample_rate)
            tdu_log("mio_mwriter_eaf", TDU_LOG_WARNING, "mio_mwriter_eaf: WARNING: gap too big, ingored");
        else
            _post(me, [me, gap]() { _write_silence(me, gap); });
    }
    me->next_pos = pos;
    _queue_segment(me, s);
    me->next_pos += n;
}

void _audio_end(mflow_pcm_pushable* p) {
    mio_mwriter_eaf* me = _me((mio_mwriter*)p->owner.get());
    if (!me->_queue) return;
    TDU_ASSERT(me->_active_audio_pushable);
    // The pointer is not retained, so it is cleared here; the destructor asserts that this has
    // happened.
    me->_active_audio_pushable = nullptr;
}

c3_ref<mflow_pcm_pushable> _new_audio_pushable(mio_mwriter* w) {
    c3_ref<mflow_pcm_pushable> p = mflow_pcm_pushable_create();
    if (!p) return p;
    p->begin = _audio_begin;
    p->push_pcm = _audio_push;
    p->end = _audio_end;
    mflow_pcm_pushable_set_owner(p.get(), w);
    return p;
}

void _close(mio_mwriter* w) {
    mio_mwriter_eaf* me = _me(w);
    if (!me->_queue) return;
    // The empty task is a barrier: when it returns, the writes posted before it are done and this
    // thread may close the file.
    c3_dq_sync_f(me->_queue.get(), nullptr, [](void*) {});
    _close_file(me);
    // Cleared before the release, which may run the destructor, and that asserts an empty _queue.
    me->_queue = nullptr;
    c3_release(me);
}

void _close_async(mio_mwriter* w, dispatch_queue* queue, void* ctx, void (*fn)(void*)) {
    mio_mwriter_eaf* me = _me(w);
    if (!me->_queue) return;
    auto q = c3_ref<dispatch_queue>::retain(queue);
    // Posted behind the pending writes, so the file is closed after the last sample without the
    // caller waiting. The caller's queue was retained above because it has to outlive this task.
    _post(me, [me, q, ctx, fn]() mutable {
        _close_file(me);
        // The completion may count or free what the caller made: the writer
        // lets go of itself before it can run, and the reference to the
        // caller's queue goes with the completion.
        c3_release(me);
        if (!q || !fn) return;
        // Read before q is moved into the block, since the order in which the call's arguments are
        // evaluated is not fixed.
        dispatch_queue* target = q.get();
        dispatch_async(target, [q = std::move(q), ctx, fn] { fn(ctx); });
    });
    me->_queue = nullptr; // the posted tasks keep the queue alive until they have run
}

} // namespace

// A key that is already there gets the new value and keeps its place; a new key goes to the end.
void MIOCAFInformationChunk::setValueForKey(const std::string& value, const std::string& key) {
    for (auto& [k, v] : _pairs) {
        if (k == key) {
            v = value;
            return;
        }
    }
    _pairs.emplace_back(key, value);
}

void MIOCAFInformationChunk::setValuesForKeysWithDictionary(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
    for (const auto& [k, v] : pairs)
        setValueForKey(v, k);
}

std::vector<uint8_t> MIOCAFInformationChunk::encode() const {
    // Four bytes for the count, then each string with its closing zero: the pair "title" and
    // "Song" gives 4 + 6 + 5 = 15.
    size_t size = 4;
    for (const auto& [k, v] : _pairs)
        size += k.size() + 1 + v.size() + 1;
    std::vector<uint8_t> out(size);
    tdu_bw w;
    tdu_bw_init(&w, out.data(), out.size());
    tdu_bw_u32be(&w, (uint32_t)_pairs.size());
    for (const auto& [k, v] : _pairs) {
        tdu_bw_bytes(&w, k.c_str(), k.size() + 1); // with its terminator
        tdu_bw_bytes(&w, v.c_str(), v.size() + 1);
    }
    TDU_ASSERT(tdu_bw_ok(&w) && w.pos == size);
    return out;
}

mio_mwriter_eaf::mio_mwriter_eaf() {
    clazz = &mio_mwriter_eaf_class;
}

mio_mwriter_eaf::~mio_mwriter_eaf() {
    TDU_ASSERT(!_active_audio_pushable);
    TDU_ASSERT(!_queue);
}

c3_ref<mio_mwriter> mio_mwriter_eaf_create(const char* path) {
    auto me = c3_ref<mio_mwriter_eaf>::adopt(new (std::nothrow) mio_mwriter_eaf());
    if (!me) return {};
    me->path = path;
    me->silence.assign(8192 / sizeof(float), 0.0f);
    // The setters just store. The header is built from these values in _start, and the writing
    // tasks read the same fields later, so rate, channels and sample format must not change after
    // start.
    me->set_size = [](mio_mwriter*, int32_t, int32_t) {};
    me->set_realtime = [](mio_mwriter* w, bool v) { _me(w)->realtime = v; };
    me->set_fragment_interval = [](mio_mwriter* w, float v) { _me(w)->fragment_interval = v; };
    me->set_audio_enabled = [](mio_mwriter* w, bool v) { _me(w)->_audio = v; };
    me->set_audio_encoder = [](mio_mwriter* w, int32_t v) { _me(w)->audio_encoder = v; };
    me->set_audio_bitrate = [](mio_mwriter* w, int32_t v) { _me(w)->audio_bitrate = v; };
    me->set_audio_sample_rate = [](mio_mwriter* w, int32_t v) { _me(w)->sample_rate = v; };
    me->set_audio_stereo = [](mio_mwriter* w, bool v) { _me(w)->stereo = v; };
    me->set_audio_sample_format = [](mio_mwriter* w, int32_t v) { _me(w)->sample_format = v; };
    me->set_video_enabled = [](mio_mwriter*, bool enabled) { TDU_ASSERT(!enabled); };
    me->set_video_bitrate = [](mio_mwriter*, int32_t) {};
    me->set_video_gop_length = [](mio_mwriter*, int32_t) {};
    me->set_video_gop_duration = [](mio_mwriter*, float) {};
    me->set_start_time = [](mio_mwriter* w, int64_t t) { _fix_start(_me(w), t); };
    // The video argument is ignored, as audio alone can fix the start here.
    me->set_auto_start_time = [](mio_mwriter* w, bool on_audio, bool) {
        TDU_ASSERT(!_me(w)->_startMTSDefined);
        _me(w)->start_on_audio = on_audio;
    };
    me->set_start_listener = [](mio_mwriter* w, void* ctx, mio_mwriter_start_listener fn) {
        _me(w)->start_listener_ctx = ctx;
        _me(w)->start_listener = fn;
    };
    me->new_audio_pushable = _new_audio_pushable;
    me->new_video_pushable = [](mio_mwriter*) -> c3_ref<mflow_vpushable> {
        TDU_ASSERT(false); // audio only
        return {};
    };
    me->start = _start;
    me->close = _close;
    me->close_async = _close_async;
    me->stereo_to_mono = mflow_pcm_stereo_to_mono_create(1536, 16, true);
    return me;
}
