/*
 * Converts PCM between the forms used along the audio path: stereo segments to mono, segments to
 * platform sample buffers, and captured interleaved buffers to planar float segments. The
 * downmixer and the capture path write into pooled buffers and give up on a segment's samples when
 * the pool is empty. The way to a sample buffer copies nothing: it references the segment's own
 * memory, keeps it alive through a release callback, and fills absent channels from a block of
 * zeros shared by the process. Captured audio sets up its converter on the first buffer, then runs
 * each buffer through it and on to the push_pcm callback.
 */
#include "media/mflow/mflow_pcm_conv.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"
#include "foundation/tdu_runtime.hpp"
#include "foundation/tdu_thread.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

const c3_class mflow_pcm_stereo_to_mono_class = {"mflow_pcm_stereo_to_mono", nullptr};
const c3_class mflow_push_ain_class = {"mflow_push_ain", nullptr};

namespace {

constexpr uint32_t _FLOAT_PLANAR =
    AUDIO_FORMAT_FLAG_IS_FLOAT | AUDIO_FORMAT_FLAG_IS_PACKED | AUDIO_FORMAT_FLAG_IS_NON_INTERLEAVED; // 41

// In a non-interleaved format the byte counts describe one channel, so they stay at 4 bytes per
// frame for stereo too; only the channel count changes.
audio_stream_description _float_planar(double rate, uint32_t channels) {
    return {rate, AUDIO_FORMAT_LINEAR_PCM, _FLOAT_PLANAR, 4, 1, 4, channels, 32};
}

} // namespace

// ---- downmixer ----------------------------------------------------------------
c3_ref<mflow_pcm_stereo_to_mono> mflow_pcm_stereo_to_mono_create(int32_t entry_slen, int32_t entry_count,
                                                                 bool lazy) {
    auto* me = new (std::nothrow) mflow_pcm_stereo_to_mono();
    if (!me) TDU_FATAL(tdu_err_from_sys(ENOMEM), "%s", "cannot alloc mflow_pcm_stereo_to_mono object");
    me->_entry_slen = entry_slen;
    me->_entry_count = entry_count;
    // A lazy downmixer gets its pool at the first stereo segment that has samples, so a stream
    // that stays mono never allocates one.
    if (!lazy) me->_pool = mflow_pcm_buf_pool_create(entry_count, entry_slen);
    return c3_ref<mflow_pcm_stereo_to_mono>::adopt(me);
}

// The output carries the input's length in every case, even when left stays null, so the caller
// can still advance its position and treat the span as silence. A non-null left holds a reference
// that the caller must release.
void mflow_pcm_stereo_to_mono_convert(mflow_pcm_stereo_to_mono* c, const mflow_pcm_seg* in,
                                      mflow_pcm_seg* out) {
    *out = {};
    out->slen = in->slen;
    // Mono input is passed on without copying: the output shares the buffer under a new reference
    // and therefore needs the input's offset as well.
    if (!(in->flags & MFLOW_PCM_BUF_FLAG_STEREO)) {
        if (in->left) {
            out->offset = in->offset;
            out->left = c3_retain(in->left);
        }
        return;
    }
    if (!in->left && !in->right) return;
    if (!c->_pool) c->_pool = mflow_pcm_buf_pool_create(c->_entry_count, c->_entry_slen);
    mflow_pcm_buf_pool* pool = c->_pool.get();
    // Rounds the new entry size up to a multiple of 512: 1,000 samples give (999 / 512) * 512 +
    // 512 = 1,024, and exactly 1,024 stays 1,024. The size only grows, which keeps small changes
    // in segment length from causing a resize each time.
    if (pool->_entry_slen < in->slen) pool->_entry_slen = ((in->slen - 1) / 512) * 512 + 512;
    c3_ref<c3_pool_entry> e = _c3_pool_basic_get_entry(pool);
    if (!e) {
        TDU_LOG_LIMITED("mflow_pcm_stereo_to_mono", TDU_LOG_WARNING,
                        "mflow_pcm_stereo_to_mono: WARNING: pool is empty");
        return;
    }
    auto* mix = static_cast<mflow_pcm_buf*>(e.get());
    // An entry made before the size was raised is still short and is reallocated here. Its old
    // contents are lost, which does no harm as the mix overwrites the samples in use.
    if (mix->max < pool->_entry_slen) mflow_pcm_buf_resize(mix, pool->_entry_slen);
    float* d = mix->samples;
    int n = in->slen;
    // The input offset is applied here and the mix is written from index 0, so the output's offset
    // stays 0.
    const float* l = in->left ? in->left->samples + in->offset : nullptr;
    const float* r = in->right ? in->right->samples + in->offset : nullptr;
    if (l && r) {
        for (int i = 0; i < n; i++)
            d[i] = 0.5f * l[i] + 0.5f * r[i];
    } else {
        // A missing channel counts as silence, so the other is still halved: a sample of 0.8
        // becomes 0.4, the same as mixing it with zeros.
        const float* s = l ? l : r;
        for (int i = 0; i < n; i++)
            d[i] = 0.5f * s[i];
    }
    out->left = static_cast<mflow_pcm_buf*>(e.detach());
}

// ---- segment to sample buffer ---------------------------------------------------
namespace {

tdu_once _zero_once;
// Held through a plain pointer, so the reference is dropped by the service's stop and not by
// static destruction at exit.
c3_ref<block_buffer>* _zero_block = nullptr;
std::atomic<bool> _big_zero_warned{false};

block_buffer* _shared_zero_block() {
    tdu_once_run(_zero_once, [] {
        c3_ref<block_buffer> b;
        int32_t st = block_buffer_create_with_memory_block(nullptr, MFLOW_PCM_ZERO_BLOCK_SIZE, nullptr, 0,
                                                           MFLOW_PCM_ZERO_BLOCK_SIZE, &b);
        TDU_ASSERT(st == 0);
        std::vector<uint8_t> zeros(MFLOW_PCM_ZERO_BLOCK_SIZE, 0);
        st = block_buffer_replace_data_bytes(b.get(), zeros.data(), 0, zeros.size());
        TDU_ASSERT(st == 0);
        _zero_block = new c3_ref<block_buffer>(std::move(b));
    });
    return _zero_block->get();
}

// The shared block goes with the process runtime's stop; buffers that still
// reference it keep it alive.
bool _zero_block_stop() {
    // If no zeros were ever needed there is nothing to free. Otherwise the once flag is reset
    // after the pointer is cleared, so that a later request builds a new block. No conversion may
    // be using the block's pointer during the stop.
    if (!_zero_once.done.load()) return true;
    delete _zero_block;
    _zero_block = nullptr;
    tdu_once_reset(_zero_once);
    return true;
}

tdu_runtime_service _zero_block_service = {"mflow shared zero block", TDU_RUNTIME_RANK_MEDIA, nullptr,
                                           _zero_block_stop};
tdu_runtime_registration _zero_block_registration(&_zero_block_service);

// Appends size bytes of zeros: a reference into the shared block, or a block
// of their own when more are needed.
int32_t _append_zeros(block_buffer* bb, size_t size) {
    // The reference covers just the first size bytes of the shared block, so any number of sample
    // buffers can use it at once without copying, as long as nobody writes to it.
    if (size <= MFLOW_PCM_ZERO_BLOCK_SIZE)
        return block_buffer_append_buffer_reference(bb, _shared_zero_block(), 0, size);
    // The exchange lets only the first caller see false, so the warning appears once per process
    // even with several threads here.
    if (!_big_zero_warned.exchange(true))
        tdu_log("mflow_pcm_to_cm", TDU_LOG_WARNING,
                "mflow_pcm_to_cm: warning: creating a surprisingly big zero buffer");
    c3_ref<block_buffer> big;
    int32_t st = block_buffer_create_with_memory_block(nullptr, size, nullptr, 0, size, &big);
    TDU_ASSERT(st == 0);
    std::vector<uint8_t> zeros(size, 0);
    st = block_buffer_replace_data_bytes(big.get(), zeros.data(), 0, size);
    TDU_ASSERT(st == 0);
    return block_buffer_append_buffer_reference(bb, big.get(), 0, size);
}

// Called when the block buffer lets go of the memory; gives back the reference taken in
// _append_channel. The assertion demands that the buffer was not resized meanwhile, which would
// have freed the samples under their reader.
void _release_pcm_buf(void* ctx, void* memory, size_t) {
    auto* buf = static_cast<mflow_pcm_buf*>(ctx);
    TDU_ASSERT(buf->samples == memory);
    c3_release(buf);
}

int32_t _append_channel(block_buffer* bb, mflow_pcm_buf* buf, const mflow_pcm_seg* seg) {
    size_t bytes = size_t(seg->slen) * 4;
    if (!buf) return _append_zeros(bb, bytes);
    // Borrowed samples have a max of 0, so the block must at least reach the segment's end. With
    // max 0, offset 100 and 500 samples, the block is 2,400 bytes, of which 2,000 are used from
    // byte 400 on.
    size_t block = size_t(std::max<int32_t>(buf->max, seg->offset + seg->slen)) * 4;
    block_buffer_keeper keeper{_release_pcm_buf, buf};
    // The reference is taken before the append, so the block buffer never holds memory whose owner
    // could already be gone.
    c3_retain(buf);
    int32_t st =
        block_buffer_append_memory_block(bb, buf->samples, block, &keeper, size_t(seg->offset) * 4, bytes);
    if (st != 0) c3_release(buf); // the keeper is not called for a refused block
    return st;
}

} // namespace

// Returns null for an empty segment or when a platform call refuses. Blocks already appended then
// go with the local block buffer, whose release gives the sample references back.
c3_ref<sample_buffer> mflow_pcm_to_cm_convert(const mflow_atime_ref* ref, int64_t pos,
                                              const mflow_pcm_seg* seg) {
    int32_t rate = mflow_atime_get_sample_rate(ref);
    bool stereo = seg->flags & MFLOW_PCM_BUF_FLAG_STEREO;
    audio_stream_description asbd = _float_planar(rate, stereo ? 2 : 1);
    // With the base set to 0, the conversion turns the stream's start time into a plain sample
    // count. At 48,000 Hz a base of 500,000 us is 24,000 samples, so position 1,024 is stamped
    // 25,024 / 48,000. The time thus stays a whole number of samples.
    mflow_atime_ref origin = *ref;
    origin.base_us = 0;
    int64_t base_samples = mflow_atime_from_us(&origin, ref->base_us);
    sample_timing_info timing{media_time_make(seg->slen, rate), media_time_make(pos + base_samples, rate),
                              media_time_invalid};
    c3_ref<format_description> format;
    if (format_description_create_audio(&asbd, nullptr, 0, &format) != 0) return nullptr;
    c3_ref<block_buffer> block = block_buffer_create_empty(2);
    if (!seg->slen) return nullptr;
    // The planes follow each other in the block buffer, all of left and then all of right, as the
    // non-interleaved format expects. Each plane must have its full length, which is why a null
    // channel is filled with zeros.
    if (_append_channel(block.get(), seg->left, seg) != 0) return nullptr;
    if (stereo && _append_channel(block.get(), seg->right, seg) != 0) return nullptr;
    c3_ref<sample_buffer> sb;
    if (sample_buffer_create(block.get(), format.get(), seg->slen, &timing, &sb) != 0) return nullptr;
    return sb;
}

// ---- captured audio -----------------------------------------------------------------
c3_ref<mflow_push_ain> mflow_push_ain_create() {
    auto* me = new (std::nothrow) mflow_push_ain();
    if (!me) TDU_FATAL(tdu_err_from_sys(ENOMEM), "%s", "cannot alloc mflow_push_ain object");
    return c3_ref<mflow_push_ain>::adopt(me);
}

namespace {

// Passed through the converter to its input function. It lives on the caller's stack, which is
// enough because the converter calls back only during the fill call.
struct _ain_input {
    const audio_buffer_list* buffer; // the captured data
    uint32_t frame_count;
    bool given;
};

// Hands over the captured buffer by pointer, without copying, so its memory must stay valid until
// the fill call returns. A second request within the same call gets zero packets, which tells the
// converter that there is no more input.
int32_t _ain_input_proc(audio_converter*, uint32_t* io_packets, audio_buffer_list* io_data,
                        audio_stream_packet_description** descriptions, void* user) {
    auto* in = static_cast<_ain_input*>(user);
    if (descriptions) *descriptions = nullptr;
    if (in->given) {
        *io_packets = 0;
        return 0;
    }
    // The converter asks for exactly the frames it was asked to produce.
    TDU_ASSERT(*io_packets == in->frame_count);
    TDU_ASSERT(io_data->number_buffers == in->buffer->number_buffers);
    TDU_ASSERT(io_data->buffers[0].number_channels == in->buffer->buffers[0].number_channels);
    for (uint32_t b = 0; b < io_data->number_buffers; b++)
        io_data->buffers[b] = in->buffer->buffers[b];
    in->given = true;
    return 0;
}

// Marks the object as failed and passes the error through. Later pushes return
// TDU_ERR_ILLEGAL_STATE before touching their buffer, so the set-up is not retried with each
// captured buffer.
int32_t _ain_refuse(mflow_push_ain* me, int32_t err, const char* why) {
    if (!me->_failed)
        TDU_LOG_LIMITED("mflow_push_ain", TDU_LOG_ERROR,
                        "mflow_push_ain: ERROR: %s (%d); captured audio is dropped", why, err);
    me->_failed = true;
    return err;
}

// First buffer: the converter from the captured format to float PCM.
int32_t _ain_setup(mflow_push_ain* me, sample_buffer* sb, uint32_t frame_count) {
    // The format is taken from this first buffer alone; later ones are converted on the assumption
    // that they share it.
    const audio_stream_description* desc =
        format_description_get_stream_basic_description(sample_buffer_get_format_description(sb));
    if (!desc || desc->format_id != AUDIO_FORMAT_LINEAR_PCM)
        return _ain_refuse(me, TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "mflow_push_ain: not linear PCM"),
                           "captured audio is not linear PCM");
    if (desc->format_flags & AUDIO_FORMAT_FLAG_IS_NON_INTERLEAVED)
        return _ain_refuse(me, TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "mflow_push_ain: non-interleaved input"),
                           "captured audio is not interleaved");
    // Any channel count above one gives a two-channel output, so the rest of the path deals with
    // one or two planes only.
    me->_stereo = desc->channels_per_frame > 1;
    me->_output = _float_planar(desc->sample_rate, me->_stereo ? 2 : 1);
    int32_t st = audio_converter_new(desc, &me->_output, &me->_converter);
    if (st < 0) return _ain_refuse(me, st, "AudioConverterNew failed");
    uint32_t channels = me->_stereo ? 2 : 1;
    me->_conv_buf.assign(audio_buffer_list_size(channels), 0);
    me->_conv_buf_frame_count = int32_t(frame_count);
    // Entries hold at least 1,536 samples: a first buffer of 512 frames still gets 1,536, one of
    // 4,096 gets 4,096. Larger buffers later on are handled in _ain_entry.
    if (!me->_pool) me->_pool = mflow_pcm_buf_pool_create(16, std::max<int32_t>(int32_t(frame_count), 1536));
    return 0;
}

// A pool entry of at least slen samples, or NULL when none is free.
mflow_pcm_buf* _ain_entry(mflow_pcm_buf_pool* pool, int32_t slen) {
    if (pool->_entry_slen < slen) pool->_entry_slen = slen;
    c3_ref<c3_pool_entry> e = _c3_pool_basic_get_entry(pool);
    if (!e) return nullptr;
    auto* b = static_cast<mflow_pcm_buf*>(e.detach());
    // Grows an entry made before the pool's size was raised. It goes to the pool's size, not just
    // slen, so the entry also suits later buffers up to that size. The caller owns the reference
    // returned.
    if (b->max < slen) mflow_pcm_buf_resize(b, pool->_entry_slen);
    return b;
}

} // namespace

// Converts one captured buffer and delivers it synchronously through push_pcm. A return of 0 does
// not prove delivery: an empty buffer, an exhausted pool and an unset callback return 0 as well.
int32_t _mflow_push_ain_push_pcm_from_cm_buffer(mflow_push_ain* me, int32_t tag, sample_buffer* sb) {
    if (me->_failed) return TDU_ERR_ILLEGAL_STATE;
    int64_t frames = sample_buffer_get_num_samples(sb);
    if (frames <= 0) return 0;
    // The segment's length has 16 bits; a larger count would be cut off, 65,536 frames becoming 0.
    if (frames > UINT16_MAX) {
        TDU_LOG_LIMITED("mflow_push_ain", TDU_LOG_WARNING,
                        "mflow_push_ain: WARNING: buffer of %lld frames dropped",
                        static_cast<long long>(frames));
        return TDU_ERR(TDU_ERR_OVERFLOW, "mflow_push_ain: %lld frames in one buffer",
                       static_cast<long long>(frames));
    }
    auto frame_count = uint32_t(frames);
    media_time t = sample_buffer_get_presentation_time_stamp(sb);
    // A time stamp that is invalid, indefinite or infinite has no value to convert, so the buffer
    // is delivered with time 0.
    int64_t pts = media_time_is_numeric(t) ? tdu_media_cmtime_to_us(&me->time_conv, t) : 0;
    if (!me->_converter) {
        int32_t st = _ain_setup(me, sb, frame_count);
        if (st < 0) return st;
    }
    // The captured data as one interleaved buffer.
    uint8_t list_storage[audio_buffer_list_size(1)] = {};
    auto* in_list = reinterpret_cast<audio_buffer_list*>(list_storage);
    // Holds the captured memory that in_list points into; it must outlive the conversion below.
    c3_ref<block_buffer> keep;
    int32_t st = sample_buffer_get_audio_buffer_list_with_retained_block_buffer(
        sb, nullptr, in_list, sizeof list_storage, 0, &keep);
    if (st != 0 || in_list->number_buffers != 1) {
        TDU_LOG_LIMITED("mflow_push_ain", TDU_LOG_WARNING,
                        "mflow_push_ain: WARNING: unreadable captured buffer dropped (%d)", st);
        return st ? st : TDU_ERR_BAD_FORMAT;
    }
    mflow_pcm_seg seg{
        0, uint16_t(frame_count), uint16_t(me->_stereo ? MFLOW_PCM_BUF_FLAG_STEREO : 0), 0, nullptr, nullptr};
    seg.left = _ain_entry(me->_pool.get(), int32_t(frame_count));
    if (!seg.left) return 0; // no free buffer: the captured buffer is dropped
    if (me->_stereo) {
        seg.right = _ain_entry(me->_pool.get(), int32_t(frame_count));
        if (!seg.right) {
            // The left entry was already taken and goes back to the pool here, or each failure
            // would cost the pool one buffer.
            c3_release(seg.left);
            return 0;
        }
    }
    auto* out = reinterpret_cast<audio_buffer_list*>(me->_conv_buf.data());
    // The list is filled anew for every buffer, as the converter writes the produced sizes into it
    // and the pool entries differ each time.
    out->number_buffers = me->_stereo ? 2 : 1;
    mflow_pcm_buf* bufs[2] = {seg.left, seg.right};
    for (uint32_t c = 0; c < out->number_buffers; c++)
        out->buffers[c] = {1, frame_count * 4, bufs[c]->samples};
    _ain_input input{in_list, frame_count, false};
    uint32_t packets = frame_count;
    st = audio_converter_fill_complex_buffer(me->_converter.get(), _ain_input_proc, &input, &packets, out,
                                             nullptr);
    // Input and output run at the same rate, so each frame in must give one frame out. A short
    // result counts as an error, since the rest of the entry would hold old samples.
    if (st == 0 && packets != frame_count)
        st = TDU_ERR(TDU_ERR_IO, "mflow_push_ain: %u of %u frames converted", packets, frame_count);
    // The segment is only lent to the callback: the references are released right after it
    // returns, so a receiver that keeps the samples must retain the buffers itself.
    if (st == 0 && me->push_pcm) me->push_pcm(me, pts, tag, &seg);
    if (st != 0)
        TDU_LOG_LIMITED("mflow_push_ain", TDU_LOG_WARNING,
                        "mflow_push_ain: WARNING: conversion failed (%d), buffer dropped", st);
    c3_release(seg.left);
    c3_release(seg.right);
    return st;
}
