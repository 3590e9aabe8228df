/*
 * Encodes pushed PCM segments to AAC through the platform's audio converter and delivers the
 * access units on the output queue. The converter pulls: _encode asks it for one packet, and it
 * calls _encoder_input_proc, which answers with the pending segment, with silence for a gap, or
 * with no data. The input state (pending, _next_pos, _in_present, _eof) is worked on by the
 * pushing side, while _term_state is touched only in blocks on the output queue. The output must
 * be set before begin for it to see a whole stream, and each begin needs its end.
 */
#include "media/mflow/mflow_aenc_aac.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"
#include "media/aac/aac_util.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

const c3_class mflow_aenc_aac_class = {"mflow_aenc_aac", nullptr};

namespace {

// Results of one encode step.
constexpr int _PRODUCED = 0;
// The converter needs more input to complete a packet, which is normal between pushes.
constexpr int _EMPTY = 1;
// The pool gave no entry; the converter was not called, so no input was consumed.
constexpr int _NO_BUFFER = 2;
constexpr int _END_OF_DATA = 3;
constexpr int _FAILED = -1;

constexpr uint32_t _FLOAT_PLANAR =
    AUDIO_FORMAT_FLAG_IS_FLOAT | AUDIO_FORMAT_FLAG_IS_PACKED | AUDIO_FORMAT_FLAG_IS_NON_INTERLEAVED; // 41

mflow_aenc_aac* _me(mflow_pcm_pushable* p) {
    return static_cast<mflow_aenc_aac*>(p);
}

uint32_t _channels(const mflow_aenc_aac* me) {
    return me->_params.stereo ? 2 : 1;
}

// Runs fn on the output queue with the encoder retained.
template <typename F> void _on_output(mflow_aenc_aac* me, F&& fn) {
    auto keep = c3_ref<mflow_aenc_aac>::retain(me);
    dispatch_async(me->output_queue.get(), [keep, fn = std::forward<F>(fn)]() mutable { fn(keep.get()); });
}

const float* _silence(mflow_aenc_aac* me, int32_t slen) {
    TDU_ASSERT(slen > 0);
    TDU_ASSERT(slen <= UINT16_MAX);
    // The buffer only grows, so a shorter request reuses the zeros already there. Growing can move
    // the data and invalidate a pointer returned earlier; the input proc asks for the same length
    // for both channels, so its second request does not move the first.
    if (me->silence.size() < size_t(slen)) me->silence.assign(size_t(slen), 0.0f);
    return me->silence.data();
}

// The converter may read the samples it was given until it asks for input again. These references
// keep them alive that long, so they are dropped at the next input call or, in _end, after the
// last encode step.
void _release_proc(mflow_aenc_aac* me) {
    c3_release(me->_proc_left);
    c3_release(me->_proc_right);
    me->_proc_left = me->_proc_right = nullptr;
}

// The converter's input: the pending segment from the next position on, the
// silence before it, or nothing.
int32_t _encoder_input_proc(audio_converter*, uint32_t* io_packets, audio_buffer_list* io_data,
                            audio_stream_packet_description** descriptions, void* user) {
    auto* me = static_cast<mflow_aenc_aac*>(user);
    if (descriptions) *descriptions = nullptr;
    _release_proc(me);
    if (me->_eof) {
        *io_packets = 0;
        // Zero packets with status 0 tells the converter that the stream is over, and it flushes.
        // MFLOW_AENC_AAC_NO_DATA_NOW below means only that nothing is there yet, so encoding can
        // go on later.
        return 0;
    }
    if (me->_in_present) {
        mflow_aenc_aac_seg* seg = &me->pending;
        // Positive for a gap before the segment, negative for an overlap with what was already
        // given. With _next_pos 5000, a 512-sample segment at 4800 gives d = -200: 200 samples are
        // skipped, 312 are used and _next_pos becomes 5312. The same segment at 4400 gives -600
        // and is dropped whole.
        int64_t d = seg->pos - me->_next_pos;
        if (-d >= seg->slen) {
            me->_in_present = false; // wholly before what was encoded
        } else {
            TDU_ASSERT(io_data->number_buffers == _channels(me));
            int32_t n = 0;
            mflow_pcm_buf* bufs[2] = {seg->left, seg->right};
            const float* data[2] = {nullptr, nullptr};
            // _in_present stays set while a gap is filled, so the segment is offered again. A gap
            // of 2000 samples takes two calls, 1024 and then 976 zeros, before the segment itself
            // follows.
            if (d > 0) {
                n = int32_t(std::min<int64_t>(d, 1024));
                data[0] = data[1] = _silence(me, n);
            } else {
                int32_t skip = int32_t(-d);
                n = seg->slen - skip;
                me->_in_present = false;
                // A channel without a buffer counts as silence. In a mono encoder the second entry
                // is filled too, but the loop below uses only the first.
                for (int c = 0; c < 2; c++)
                    data[c] = bufs[c] ? bufs[c]->samples + seg->offset + skip : _silence(me, n);
                me->_proc_left = c3_retain(bufs[0]);
                me->_proc_right = c3_retain(bufs[1]);
            }
            for (uint32_t c = 0; c < io_data->number_buffers; c++)
                io_data->buffers[c] = {1, uint32_t(n) * 4, const_cast<float*>(data[c])};
            me->_next_pos += n;
            *io_packets = uint32_t(n);
            return 0;
        }
    }
    *io_packets = 0;
    return MFLOW_AENC_AAC_NO_DATA_NOW;
}

int _encode(mflow_aenc_aac* me) {
    // Creation only logs a failed setup, so an encoder may lack its converter or pool; each step
    // then fails here.
    if (!me->converter || !me->out_pool) return _FAILED;
    c3_ref<c3_pool_entry> e = _c3_pool_basic_get_entry(me->out_pool.get());
    if (!e) return _NO_BUFFER;
    c3_ref<mflow_aac_buf> buf = c3_ref<mflow_aac_buf>::adopt(static_cast<mflow_aac_buf*>(e.detach()));
    uint8_t list_storage[audio_buffer_list_size(1)] = {};
    auto* list = reinterpret_cast<audio_buffer_list*>(list_storage);
    list->number_buffers = 1;
    list->buffers[0] = {_channels(me), uint32_t(me->_max_out_packet_size), buf->data};
    audio_stream_packet_description description{};
    // One packet per call, so that each access unit gets a pool buffer of its own.
    uint32_t packets = 1;
    int32_t st = audio_converter_fill_complex_buffer(me->converter.get(), _encoder_input_proc, me, &packets,
                                                     list, &description);
    // MFLOW_AENC_AAC_NO_DATA_NOW is the input proc's own answer handed back by the converter, not
    // an error.
    if (st != 0 && st != MFLOW_AENC_AAC_NO_DATA_NOW) {
        TDU_LOG_LIMITED("mflow_aenc_aac", TDU_LOG_WARNING, "mflow_aenc_aac: WARNING: encode error %d", st);
        return _FAILED;
    }
    if (packets == 0) {
        if (st == MFLOW_AENC_AAC_NO_DATA_NOW) return _EMPTY;
        tdu_log("mflow_aenc_aac", TDU_LOG_INFO, "mflow_aenc_aac: encoder eof");
        return _END_OF_DATA;
    }
    buf->used = int32_t(list->buffers[0].data_byte_size);
    TDU_ASSERT(uint32_t(buf->used) == description.data_byte_size);
    if (me->output && me->output->push) {
        // The block holds its own references to the output and the buffer, so a later
        // mflow_aenc_aac_set_output does not redirect or free what is already queued.
        c3_ref<mflow_aac_pushable> output = me->output;
        _on_output(me, [output, buf](mflow_aenc_aac* me) {
            if (me->_term_state != MFLOW_AENC_AAC_TERMINATED) output->push(output.get(), buf.get());
        });
    }
    return _PRODUCED;
}

void _read_descriptor(mflow_aenc_aac* me) {
    // Cleared first, so that an early return leaves NULL and 0, which _begin passes on as a NULL
    // descriptor.
    free(me->_elementary_stream_descriptor_data);
    me->_elementary_stream_descriptor_data = nullptr;
    me->_elementary_stream_descriptor_size = 0;
    if (!me->converter) return;
    uint32_t size = 0;
    int32_t st = audio_converter_get_magic_cookie_size(me->converter.get(), &size);
    if (st != 0) {
        tdu_log("mflow_aenc_aac", TDU_LOG_ERROR, "mflow_aenc_aac: error getting audio cookie size (%d)", st);
        return;
    }
    std::vector<uint8_t> asc(size);
    // size goes in as the capacity and comes back as the bytes written, so the code below uses it
    // rather than asc.size().
    st = audio_converter_get_magic_cookie(me->converter.get(), asc.data(), &size);
    if (st != 0) {
        tdu_log("mflow_aenc_aac", TDU_LOG_ERROR, "mflow_aenc_aac: error getting audio cookie data (%d)", st);
        return;
    }
    uint32_t bitrate = 0;
    audio_converter_get_encode_bit_rate(me->converter.get(), &bitrate);
    st = aac_elementary_stream_descriptor_create(asc.data(), int32_t(size), me->_max_out_packet_size, bitrate,
                                                 bitrate, &me->_elementary_stream_descriptor_data,
                                                 &me->_elementary_stream_descriptor_size);
    if (st != 0)
        tdu_log("mflow_aenc_aac", TDU_LOG_ERROR, "mflow_aenc_aac: error getting audio cookie data (%d)", st);
}

void _begin(mflow_pcm_pushable* p, const mflow_pcm_def*, const mflow_atime_ref* ref, int64_t start_pos) {
    mflow_aenc_aac* me = _me(p);
    // Nothing here resamples, so the time base must run at the encoder's own rate.
    TDU_ASSERT(mflow_atime_get_sample_rate(ref) == me->_params.sample_rate);
    if (me->_streamed && me->converter) {
        // The previous stream flushed the encoder: this one starts afresh.
        int32_t st = audio_converter_reset(me->converter.get());
        if (st != 0)
            tdu_log("mflow_aenc_aac", TDU_LOG_ERROR,
                    "mflow_aenc_aac: ERROR: cannot restart the encoder: error=%d", st);
        me->_streamed = false;
    }
    _read_descriptor(me);
    me->time_ref = *ref;
    me->start_pos = start_pos;
    me->_eof = false;
    me->_in_present = false;
    // Input is aligned to this position: samples before it are skipped, and a first segment that
    // starts 500 samples later is preceded by 500 zeros.
    me->_next_pos = start_pos;
    if (!me->output || !me->output_queue) return;
    // Copied because _end frees the member on the pushing side, possibly before the block has run.
    std::vector<uint8_t> descriptor(me->_elementary_stream_descriptor_data,
                                    me->_elementary_stream_descriptor_data +
                                        me->_elementary_stream_descriptor_size);
    auto leading = int32_t(me->priming.leading_frames);
    int64_t start_us = mflow_atime_to_us(ref, start_pos);
    c3_ref<mflow_aac_pushable> output = me->output;
    _on_output(me, [output, descriptor, leading, start_us](mflow_aenc_aac* me) {
        if (me->_term_state == MFLOW_AENC_AAC_TERMINATED) return;
        // Only an idle encoder moves to streaming, so a termination already requested is not
        // overwritten.
        if (me->_term_state == MFLOW_AENC_AAC_IDLE) me->_term_state = MFLOW_AENC_AAC_STREAMING;
        if (output->begin)
            output->begin(output.get(), descriptor.empty() ? nullptr : descriptor.data(),
                          int(descriptor.size()), leading);
        if (output->start) output->start(output.get(), start_us);
    });
}

void _push_pcm(mflow_pcm_pushable* p, int64_t pos, const mflow_pcm_seg* seg) {
    mflow_aenc_aac* me = _me(p);
    if (seg->slen == 0) return;
    mflow_pcm_seg mixed{};
    bool seg_stereo = seg->flags & MFLOW_PCM_BUF_FLAG_STEREO;
    me->pending = {pos, seg->offset, seg->slen, seg->left, nullptr};
    if (!seg_stereo) {
        // A mono segment feeds both channels from the same buffer.
        if (me->_params.stereo) me->pending.right = seg->left;
    } else if (me->_params.stereo) {
        me->pending.right = seg->right;
    } else {
        // The downmix yields a buffer of its own, released at the end of this method. The length
        // stays that of the segment; only offset and buffer change.
        mflow_pcm_stereo_to_mono_convert(me->downmixer.get(), seg, &mixed);
        me->pending.offset = mixed.offset;
        me->pending.left = mixed.left;
    }
    // The input proc clears this when it has handed over or skipped the segment. The loop then
    // stops even if the converter still holds samples for further packets; those come out during
    // the next push, before its segment is asked for, or in _end.
    me->_in_present = true;
    // A failed step has printed its warning; what was left of the segment is
    // dropped and the stream goes on with the next one.
    while (_encode(me) == _PRODUCED && me->_in_present) {
    }
    // Samples that were not taken are dropped, but _next_pos still stands before them, so the next
    // segment finds a gap and silence takes their place on the time line.
    me->_in_present = false;
    // The converter may still be reading this buffer; _proc_left holds a separate reference for
    // that.
    c3_release(mixed.left);
    me->pending.left = me->pending.right = nullptr;
}

void _end(mflow_pcm_pushable* p) {
    mflow_aenc_aac* me = _me(p);
    // From here on the input proc reports the end of the stream, which makes the converter give
    // out what it still holds.
    me->_eof = true;
    // Until the converter has given everything, a step fails, or no output
    // buffer is free.
    while (_encode(me) == _PRODUCED) {
    }
    // The converter has seen an end of stream, so the next _begin must reset it before new input.
    me->_streamed = true;
    _release_proc(me);
    free(me->_elementary_stream_descriptor_data);
    me->_elementary_stream_descriptor_data = nullptr;
    me->_elementary_stream_descriptor_size = 0;
    if (!me->output_queue) return;
    c3_ref<mflow_aac_pushable> output = me->output;
    _on_output(me, [output](mflow_aenc_aac* me) {
        // A terminating encoder still delivers end, so the output sees its stream closed before
        // the termination callback runs.
        if (me->_term_state != MFLOW_AENC_AAC_TERMINATED && output && output->end) output->end(output.get());
        if (me->_term_state == MFLOW_AENC_AAC_TERMINATING) {
            me->_term_state = MFLOW_AENC_AAC_TERMINATED;
            me->termination_fct(me->termination_ctx);
        } else {
            me->_term_state = MFLOW_AENC_AAC_IDLE;
        }
    });
}

} // namespace

// The last reference may go only after _end: _begin allocates the descriptor and the input proc
// retains buffers, and _end gives up both.
mflow_aenc_aac::~mflow_aenc_aac() {
    TDU_ASSERT(!_proc_left);
    TDU_ASSERT(!_proc_right);
    TDU_ASSERT(!_elementary_stream_descriptor_size);
    TDU_ASSERT(!_elementary_stream_descriptor_data);
}

c3_ref<mflow_aenc_aac> mflow_aenc_aac_create(const mflow_aenc_aac_params* params) {
    auto* me = new (std::nothrow) mflow_aenc_aac();
    if (!me) TDU_FATAL(tdu_err_from_sys(ENOMEM), "%s", "cannot allocate an mflow_aenc_aac object");
    auto ref = c3_ref<mflow_aenc_aac>::adopt(me);
    me->begin = _begin;
    me->push_pcm = _push_pcm;
    me->end = _end;
    me->_params = *params;
    uint32_t channels = _channels(me);
    double rate = params->sample_rate;
    // With non-interleaved samples the byte counts describe one channel, so packet and frame are 4
    // bytes for stereo too.
    audio_stream_description in{rate, AUDIO_FORMAT_LINEAR_PCM, _FLOAT_PLANAR, 4, 1, 4, channels, 32};
    // The zero byte counts mark packets of varying size; each stands for 1024 samples per channel.
    audio_stream_description out{rate, AUDIO_FORMAT_MPEG4_AAC, AUDIO_FORMAT_FLAG_AAC_LC, 0, 1024, 0, channels,
                                 0};

    std::vector<audio_class_description> encoders;
    int32_t st = audio_format_get_encoders(AUDIO_FORMAT_MPEG4_AAC, &encoders);
    if (st != 0) tdu_log("mflow_aenc_aac", TDU_LOG_ERROR, "error getting audio format propery info: %d", st);
    auto chosen = std::find_if(encoders.begin(), encoders.end(), [](const audio_class_description& d) {
        return d.subtype == AUDIO_FORMAT_MPEG4_AAC;
    });
    // Takes the first listed AAC encoder, or leaves the choice to the system when the list has
    // none. A failure is logged and the object is still returned, without a converter.
    st = chosen == encoders.end() ? audio_converter_new(&in, &out, &me->converter)
                                  : audio_converter_new_specific(&in, &out, 1, &*chosen, &me->converter);
    if (st != 0)
        tdu_log("mflow_aenc_aac", TDU_LOG_ERROR, "mflow_aenc_aac: ERROR: cannot setup converter: error=%d",
                st);

    // Set before the packet size is queried, because the largest packet can depend on the bit
    // rate. A bitrate of 0 keeps the converter's default.
    if (me->converter && params->bitrate != 0) {
        st = audio_converter_set_encode_bit_rate(me->converter.get(), uint32_t(params->bitrate));
        if (st != 0)
            tdu_log("mflow_aenc_aac", TDU_LOG_ERROR, "mflow_aenc_aac: ERROR: cannot set bitrate: error=%d",
                    st);
    }
    uint32_t size = 0;
    st = me->converter ? audio_converter_get_maximum_output_packet_size(me->converter.get(), &size)
                       : TDU_ERR_ILLEGAL_STATE;
    if (st != 0)
        tdu_log("mflow_aenc_aac", TDU_LOG_ERROR,
                "mflow_aenc_aac: ERROR: cannot get out packet size: error=%d", st);
    me->_max_out_packet_size = int32_t(size);
    // Without a packet size there is no pool, and _encode then answers _FAILED.
    if (size) me->out_pool = mflow_aac_buf_pool_create(128, int32_t(size));
    st = me->converter ? audio_converter_get_prime_info(me->converter.get(), &me->priming)
                       : TDU_ERR_ILLEGAL_STATE;
    if (st != 0)
        tdu_log("mflow_aenc_aac", TDU_LOG_ERROR, "mflow_aenc_aac: ERROR: cannot get prime info: error=%d",
                st);
    me->downmixer = mflow_pcm_stereo_to_mono_create(1536, 16, true);
    return ref;
}

// Call it before begin: an output set in mid-stream would get push and end without begin and
// start.
void mflow_aenc_aac_set_output(mflow_aenc_aac* enc, mflow_aac_pushable* output, dispatch_queue* queue) {
    TDU_ASSERT(queue);
    enc->output = c3_ref<mflow_aac_pushable>::retain(output);
    enc->output_queue = c3_ref<dispatch_queue>::retain(queue);
}

// Calls fct on the output queue. The state is judged when the block runs, after the blocks queued
// earlier: if idle, fct runs at once; if a stream is open, it waits for the block posted by _end,
// so that stream must still be ended. A second request while terminating or terminated trips the
// assertion.
void mflow_aenc_aac_terminate(mflow_aenc_aac* enc, void* ctx, void (*fct)(void* ctx)) {
    TDU_ASSERT(enc->output_queue);
    TDU_ASSERT(fct);
    _on_output(enc, [ctx, fct](mflow_aenc_aac* me) {
        TDU_ASSERT(me->_term_state == MFLOW_AENC_AAC_IDLE || me->_term_state == MFLOW_AENC_AAC_STREAMING);
        if (me->_term_state == MFLOW_AENC_AAC_STREAMING) {
            me->termination_ctx = ctx;
            me->termination_fct = fct;
            me->_term_state = MFLOW_AENC_AAC_TERMINATING;
        } else {
            me->_term_state = MFLOW_AENC_AAC_TERMINATED;
            fct(ctx);
        }
    });
}
