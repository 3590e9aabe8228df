/*
 * Encodes native frames with a compression session and passes the resulting NAL units to an output
 * object, on the output queue when there is one. A stream runs from begin to end, and
 * _pending_count tells when it is over: begin counts as one, each pushed frame adds one, and the
 * session's callback, a refused push and end each take one off. At 0, _finish ends the output and
 * gives up the reference begin took. The state leaves IDLE with the first encoded sample, which
 * also announces the stream, and reaches TERMINATED either at once or, for a running stream,
 * through _finish.
 */
#include "media/mflow/mflow_venc_h264.hpp"

#include "foundation/tdu_br.hpp"
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"
#include "media/avc/avc.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

const c3_class mflow_venc_h264_class = {"mflow_venc_h264", nullptr};

namespace {

mflow_venc_h264* _me(mflow_vpushable* p) {
    return static_cast<mflow_venc_h264*>(p);
}

// Runs fn on the output queue, or here when there is none. The queued step
// keeps the encoder alive until it has run.
template <typename F> void _on_output(mflow_venc_h264* me, F&& fn) {
    if (!me->output_queue) {
        fn();
        return;
    }
    auto keep = c3_ref<mflow_venc_h264>::retain(me);
    dispatch_async(me->output_queue.get(), [keep, fn = std::forward<F>(fn)]() mutable { fn(); });
}

// Drops the reference `me` stands for, then calls the termination's handler
// when asked: whoever waits on it may take it as the encoder's end and count
// or free what it made, so nothing of the encoder is held while it runs.
void _release_then_report(mflow_venc_h264* me, bool terminated) {
    // Both fields are copied out first, because the release may free the encoder.
    void (*fct)(void*) = terminated ? me->_termination_fct : nullptr;
    void* user_data = me->termination_user_data;
    c3_release(me);
    if (fct) fct(user_data);
}

// The pending count reached 0: the stream ends. Ends the output, drops the
// reference begin took, and completes a requested termination.
void _finish(mflow_venc_h264* me) {
    // A normal stream goes back to IDLE and a terminating one to TERMINATED. If neither exchange
    // succeeds, no sample was ever announced, so the output saw no begin and gets no end.
    int32_t expected = MFLOW_VENC_H264_ENCODING;
    bool ended = me->state.compare_exchange_strong(expected, MFLOW_VENC_H264_IDLE);
    bool terminated = false;
    if (!ended) {
        expected = MFLOW_VENC_H264_TERMINATING;
        terminated = ended = me->state.compare_exchange_strong(expected, MFLOW_VENC_H264_TERMINATED);
    }
    // Does not use _on_output, whose extra reference would still be held while the handler runs.
    // Begin's reference keeps me alive until this step, and the step lets go of the output before
    // that reference.
    auto run = [me, ended, terminated, output = me->output]() mutable {
        if (ended && output && output->end) output->end(output.get());
        output = nullptr;
        _release_then_report(me, terminated); // begin's reference
    };
    if (me->output_queue) {
        dispatch_async(me->output_queue.get(), std::move(run));
    } else {
        run();
    }
}

void _release_pending(mflow_venc_h264* me) {
    // fetch_sub returns the value before the subtraction, so 1 means the count is now 0, and just
    // one caller sees that.
    int32_t before = me->_pending_count.fetch_sub(1);
    TDU_ASSERT(before > 0);
    if (before == 1) _finish(me);
}

// Announces the stream with the avcC record of the sample's parameter sets.
void _announce(mflow_venc_h264* me, sample_buffer* sample) {
    const format_description* fd = sample_buffer_get_format_description(sample);
    std::vector<const uint8_t*> sps, pps;
    std::vector<int32_t> sps_sizes, pps_sizes;
    size_t count = 0;
    int32_t nal_length = 4;
    // The first call asks only for the number of parameter sets and the size of the NAL length
    // fields.
    format_description_get_h264_parameter_set_at_index(fd, 0, nullptr, nullptr, &count, &nal_length);
    for (size_t i = 0; i < count; i++) {
        const uint8_t* set = nullptr;
        size_t size = 0;
        if (format_description_get_h264_parameter_set_at_index(fd, i, &set, &size, nullptr, nullptr) != 0 ||
            !size)
            continue;
        // Type 7 is an SPS, as 0x67 & 0x1F gives 7; whatever is not an SPS, such as 0x68 with type
        // 8, goes into the PPS list.
        bool is_sps = (set[0] & 0x1F) == 7;
        (is_sps ? sps : pps).push_back(set);
        (is_sps ? sps_sizes : pps_sizes).push_back(static_cast<int32_t>(size));
    }
    me->_nalu_header_size = nal_length;
    uint8_t* avcC = nullptr;
    int32_t avcC_size = 0;
    // If either list is empty or the record cannot be made, the stream is still announced, with a
    // null record of size 0.
    if (!sps.empty() && !pps.empty() &&
        avc_avcC_create(sps.data(), sps_sizes.data(), static_cast<int32_t>(sps.size()), pps.data(),
                        pps_sizes.data(), static_cast<int32_t>(pps.size()), nal_length, &avcC,
                        &avcC_size) != 0) {
        avcC = nullptr;
        avcC_size = 0;
    }
    c3_ref<mflow_nalu_pushable> output = me->output;
    // The record belongs to this step and is freed right after begin, so the output has to copy
    // what it wants to keep.
    _on_output(me, [output, avcC, avcC_size]() {
        if (output && output->begin) output->begin(output.get(), avcC, avcC_size);
        free(avcC);
    });
}

// Pushes the NAL units of one access unit, each preceded by a big-endian
// length of header_size bytes. Parameter sets and SEI are left out.
void _emit_nal_units(mflow_nalu_pushable* output, block_buffer* data, int32_t header_size) {
    // Walks from length to length: with 4-byte lengths and units of 10 and 20 bytes the total is
    // 38, and the lengths start at 0 and 14.
    size_t total = block_buffer_get_data_length(data);
    size_t at = 0;
    bool first = true;
    std::vector<uint8_t> copy;
    while (at < total) {
        uint8_t header[4];
        // The length is copied out because it may lie across two memory blocks. The array bounds
        // header_size at 4.
        if (block_buffer_copy_data_bytes(data, at, static_cast<size_t>(header_size), header) != 0) {
            TDU_LOG_LIMITED("mflow_venc_h264", TDU_LOG_ERROR,
                            "mflow_venc_h264: decoded data access error: no access to nalu header");
            return;
        }
        size_t n = size_t(tdu_br_be_at(header, size_t(header_size)));
        at += static_cast<size_t>(header_size);
        // at cannot exceed total here, so the subtraction does not wrap, whereas at + n might. A
        // zero length is refused because the type is read from the unit's first byte.
        if (n == 0 || n > total - at) {
            TDU_LOG_LIMITED("mflow_venc_h264", TDU_LOG_ERROR,
                            "mflow_venc_h264: unconsistent decoded data (nalu_size=%d)", static_cast<int>(n));
            return;
        }
        uint8_t* nal = nullptr;
        size_t contiguous = 0;
        int32_t st = block_buffer_get_data_pointer(data, at, &contiguous, nullptr, &nal);
        if (st != 0) {
            TDU_LOG_LIMITED("mflow_venc_h264", TDU_LOG_ERROR,
                            "mflow_venc_h264: unconsistent decoded data (st=%d, cont_size=%d)", st,
                            static_cast<int>(contiguous));
            return;
        }
        // A unit split over several blocks is joined in copy; otherwise the pointer leads straight
        // into the block buffer. Both hold only during push_nalu, as copy is reused for the next
        // split unit.
        if (contiguous < n) {
            copy.resize(n);
            st = block_buffer_copy_data_bytes(data, at, n, copy.data());
            if (st != 0) {
                TDU_LOG_LIMITED("mflow_venc_h264", TDU_LOG_ERROR,
                                "mflow_venc_h264: decoded data access error (st=%d, cont_size=%d)", st,
                                static_cast<int>(contiguous));
                return;
            }
            nal = copy.data();
        }
        at += n;
        int type = nal[0] & 0x1F;
        // Types 6, 7 and 8 are SEI, SPS and PPS. They are skipped before the flags are made, so
        // FIRST goes to the first unit really pushed.
        if (type == 6 || type == 7 || type == 8) continue;
        int flags = (first ? MFLOW_NALU_FLAG_FIRST : 0) | (at == total ? MFLOW_NALU_FLAG_LAST : 0);
        first = false;
        output->push_nalu(output, nal, static_cast<int>(n), flags);
    }
}

// The session's output, on its thread.
void _output_callback(void* refcon, void*, int32_t status, uint32_t info_flags, sample_buffer* sample) {
    auto* me = static_cast<mflow_venc_h264*>(refcon);
    // A failed or dropped frame delivers nothing, but it still goes on to the release at the end,
    // since its push was counted.
    bool have = status >= 0 && sample && !(info_flags & H264_ENCODE_INFO_FRAME_DROPPED);
    int32_t idle = MFLOW_VENC_H264_IDLE;
    // The exchange succeeds for one sample per stream, so there is one announcement, and it is
    // issued before that sample's own data.
    if (have && me->state.compare_exchange_strong(idle, MFLOW_VENC_H264_ENCODING)) _announce(me, sample);
    // TERMINATING still passes, so frames already in the session when termination was asked for
    // are delivered.
    if (have && me->state.load() != MFLOW_VENC_H264_TERMINATED) {
        media_time pts = sample_buffer_get_presentation_time_stamp(sample);
        media_time dts = sample_buffer_get_decode_time_stamp(sample);
        int64_t pts_us = tdu_media_cmtime_to_us(&me->time_conv, pts);
        // Without a usable decode time the two are taken as equal and d is 0. With pts 100000 and
        // dts 66000, d is 34000 microseconds.
        int64_t dts_us = media_time_is_numeric(dts) ? tdu_media_cmtime_to_us(&me->time_conv, dts) : pts_us;
        auto d = static_cast<int32_t>(pts_us - dts_us);
        int32_t time_base = me->time_base.load();
        // The step may run after this callback has returned, so it gets its own references and
        // copies rather than the sample.
        c3_ref<mflow_nalu_pushable> output = me->output;
        auto data = c3_ref<block_buffer>::retain(sample_buffer_get_data_buffer(sample));
        int32_t header_size = me->_nalu_header_size;
        if (output) {
            _on_output(me, [output, data, pts_us, d, time_base, header_size]() {
                if (output->frame_start) output->frame_start(output.get(), pts_us, d, time_base);
                if (output->push_frame) {
                    output->push_frame(output.get(), data.get());
                } else if (output->push_nalu) {
                    _emit_nal_units(output.get(), data.get(), header_size);
                }
            });
        }
    }
    // Comes last: it may finish the stream, and the output's end then has to be issued after this
    // frame's data.
    _release_pending(me);
}

void _begin(mflow_vpushable* p) {
    mflow_venc_h264* me = _me(p);
    TDU_ASSERT(!me->_pending_count);
    // The 1 stands for the open stream and is given back by end, so the count cannot reach 0
    // between two frames. The assertion above requires the previous stream to have finished
    // completely.
    me->_pending_count.store(1);
    c3_retain(me);
}

void _set_frame_info(mflow_vpushable*, int, float, float) {}

// Stored atomically because the callback reads it on the session's thread; a new value applies to
// samples that come out after it.
void _set_time_base(mflow_vpushable* p, int32_t value) {
    _me(p)->time_base.store(value);
}

void _push_raw_frame(mflow_vpushable*, int64_t, int, int, uint8_t*, uint8_t*, uint8_t*) {
    TDU_FATAL(TDU_ERR_NOT_IMPLEMENTED, "%s", "mflow_venc_h264: unsupported use of raw frame buffers");
}

void _push_native_frame(mflow_vpushable* p, int64_t pts_us, pixel_buffer* frame) {
    mflow_venc_h264* me = _me(p);
    // With the agreed uniform flag the session is opened at the input size; native frames are not
    // accepted under such a plan.
    TDU_ASSERT(!(me->plan.scaling && (me->flags & MFLOW_VENC_H264_FLAG_UNIFORM_AGREED)));
    // Counted before the encode call, because the callback may run before that call returns: with
    // only begin's 1 present, it would take the count to 0 and finish the stream early.
    me->_pending_count.fetch_add(1);
    // Stands when there is no session, so the frame is refused and its count given back below.
    int32_t st = TDU_ERR_ILLEGAL_STATE;
    if (me->session)
        st = h264_compression_session_encode_frame(me->session.get(), frame, media_time_make(pts_us, 1000000),
                                                   media_time_invalid, nullptr, nullptr);
    if (st < 0) {
        // The session will never report this frame: take it off the count
        // here, or end and termination would wait for it for ever.
        TDU_LOG_LIMITED("mflow_venc_h264", TDU_LOG_WARNING,
                        "mflow_venc_h264: WARNING: frame refused by the encoder (%d)", st);
        _release_pending(me);
    }
}

// The session is told to bring out the frames it still holds before begin's count is given back.
// Whoever takes the last count, this call or a late callback, finishes the stream.
void _end(mflow_vpushable* p) {
    mflow_venc_h264* me = _me(p);
    if (me->session) h264_compression_session_complete_frames(me->session.get());
    _release_pending(me);
}

void _set_control_value(mflow_venc*, int) {}

// The rate comes in thousandths: 29970 becomes 29.97. Zero, negative values and a missing session
// are ignored.
void _set_frame_rate(mflow_venc* e, int32_t milli_fps) {
    auto* me = static_cast<mflow_venc_h264*>(e);
    if (me->session && milli_fps > 0)
        h264_compression_session_set_property(me->session.get(), H264_PROPERTY_EXPECTED_FRAME_RATE,
                                              milli_fps / 1000.0);
}

void _set_property(h264_compression_session* s, h264_session_property key, double value) {
    // A value the session does not take leaves its default; the session
    // reports why.
    h264_compression_session_set_property(s, key, value);
}

} // namespace

// Scaling is planned only when both dimensions change and the target is 65 to 1920 wide and 49 to
// 1080 high. Otherwise the plan comes back with scaling off and the caller's flags unchanged.
mflow_scale_plan mflow_scale_plan_make(const mflow_venc_h264_params* params) {
    mflow_scale_plan plan{false, params->flags, 0, 0, 0};
    if (params->in_width == params->width || params->height < 49 || params->height > 1080 ||
        params->width < 65 || params->width > 1920 || params->in_height == params->height)
        return plan;
    plan.scaling = true;
    plan.rx = static_cast<float>(params->width) / static_cast<float>(params->in_width);
    plan.ry = static_cast<float>(params->height) / static_cast<float>(params->in_height);
    plan.scale = std::isnan(plan.rx) ? plan.ry : std::max(plan.rx, plan.ry);
    // Uniform scaling is agreed when the two ratios differ by at most 1 percent of their mean.
    // From 1920x1080 to 1280x720 both are 0.667 and it is agreed; from 1440x1080 they are 0.889
    // and 0.667, about 29 percent apart, and the request is cleared.
    if (plan.flags & MFLOW_VENC_H264_FLAG_UNIFORM) {
        if (std::fabs(plan.rx - plan.ry) * 2 / (plan.rx + plan.ry) <= 0.01f)
            plan.flags |= MFLOW_VENC_H264_FLAG_UNIFORM_AGREED;
        else
            plan.flags &= ~MFLOW_VENC_H264_FLAG_UNIFORM;
    }
    return plan;
}

c3_ref<mflow_venc_h264> _mflow_venc_h264_create_with(const mflow_venc_h264_params* params,
                                                     mflow_venc_h264_session_maker maker) {
    auto* me = new (std::nothrow) mflow_venc_h264();
    if (!me) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "cannot allocate an mflow_venc_h264 object");
    auto ref = c3_ref<mflow_venc_h264>::adopt(me);
    me->begin = _begin;
    me->set_frame_info = _set_frame_info;
    me->set_time_base = _set_time_base;
    me->push_raw_frame = _push_raw_frame;
    me->push_native_frame = _push_native_frame;
    me->end = _end;
    me->set_control_value = _set_control_value;
    me->set_frame_rate = _set_frame_rate;

    me->width = params->width;
    me->height = params->height;
    me->plan = mflow_scale_plan_make(params);
    // Taken from the plan, not from params, because the plan may have added the agreed flag or
    // removed the uniform one.
    me->flags = me->plan.flags;

    // With 1920x1080 scaled uniformly to 1280x720 the session is opened at 1920x1080; without the
    // agreed flag it is opened at 1280x720.
    bool at_input_size = me->flags & MFLOW_VENC_H264_FLAG_UNIFORM_AGREED;
    int32_t w = at_input_size ? params->in_width : params->width;
    int32_t h = at_input_size ? params->in_height : params->height;
    // The session gets me uncounted as its callback argument; the references held by begin and by
    // queued steps keep the encoder alive meanwhile.
    if (maker(w, h, _output_callback, me, &me->session) != 0) {
        // Every frame will be refused; begin and end still pair up.
        TDU_LOG_LIMITED("mflow_venc_h264", TDU_LOG_WARNING,
                        "mflow_venc_h264: WARNING: no compression session for %dx%d", w, h);
        return ref;
    }
    h264_compression_session* s = me->session.get();
    _set_property(s, H264_PROPERTY_ENTROPY_MODE, H264_ENTROPY_MODE_CABAC);
    _set_property(s, H264_PROPERTY_REAL_TIME, 1);
    _set_property(s, H264_PROPERTY_PROFILE_LEVEL, H264_PROFILE_MAIN_AUTO_LEVEL);
    // Zero leaves the session's own bit rate in place.
    if (params->bitrate) _set_property(s, H264_PROPERTY_AVERAGE_BIT_RATE, params->bitrate);
    // An interval of 1 makes each frame a key frame, so prediction between frames is switched off;
    // 0 sets neither property, and other values become the longest distance between key frames.
    if (params->key_frame_interval == 1) {
        _set_property(s, H264_PROPERTY_ALLOW_TEMPORAL_COMPRESSION, 0);
    } else if (params->key_frame_interval != 0) {
        _set_property(s, H264_PROPERTY_ALLOW_TEMPORAL_COMPRESSION, 1);
        _set_property(s, H264_PROPERTY_MAX_KEY_FRAME_INTERVAL, params->key_frame_interval);
    }
    if (params->key_frame_interval_duration != 0)
        _set_property(s, H264_PROPERTY_MAX_KEY_FRAME_INTERVAL_DURATION, params->key_frame_interval_duration);
    // No delay allowed means no reordering, so frames come out in the order they went in; other
    // values limit how many frames the session may hold back.
    if (params->max_frame_delay == 0) {
        _set_property(s, H264_PROPERTY_ALLOW_FRAME_REORDERING, 0);
    } else {
        _set_property(s, H264_PROPERTY_ALLOW_FRAME_REORDERING, 1);
        _set_property(s, H264_PROPERTY_MAX_FRAME_DELAY_COUNT, params->max_frame_delay);
    }
    return ref;
}

c3_ref<mflow_venc_h264> mflow_venc_h264_create(const mflow_venc_h264_params* params) {
    return _mflow_venc_h264_create_with(params, h264_compression_session_create);
}

// Neither field is guarded and the callback reads both on the session's thread, so set them before
// begin and not during a stream.
void mflow_venc_h264_set_output(mflow_venc_h264* enc, mflow_nalu_pushable* output, dispatch_queue* queue) {
    enc->output = c3_ref<mflow_nalu_pushable>::retain(output);
    enc->output_queue = c3_ref<dispatch_queue>::retain(queue);
}

// Returns 1 when a stream is running and the handler will be called once it has finished, and 0
// when the encoder was idle; then the handler is queued, or has already run if there is no output
// queue.
int32_t mflow_venc_h264_terminate(mflow_venc_h264* me, void* user_data, void (*fct)(void* user_data)) {
    TDU_ASSERT(!me->_termination_fct);
    // The handler is stored before the state changes: once TERMINATING is visible, _finish may
    // pick it up on another thread.
    me->termination_user_data = user_data;
    me->_termination_fct = fct;
    int32_t expected = MFLOW_VENC_H264_ENCODING;
    if (me->state.compare_exchange_strong(expected, MFLOW_VENC_H264_TERMINATING)) return 1;
    expected = MFLOW_VENC_H264_IDLE;
    bool idle = me->state.compare_exchange_strong(expected, MFLOW_VENC_H264_TERMINATED);
    TDU_ASSERT(idle);
    c3_retain(me); // the step's, let go of before the handler runs
    auto step = [me] { _release_then_report(me, true); };
    if (me->output_queue)
        dispatch_async(me->output_queue.get(), step);
    else
        step();
    return 0;
}
