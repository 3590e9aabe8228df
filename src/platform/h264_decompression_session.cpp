/*
 * Decodes H.264 and HEVC samples with libavcodec and hands the pictures to a callback as pixel
 * buffers that share the decoder's memory. Creation turns the format description into decoder
 * configuration and opens the codec; a decode call then gathers one access unit, notes its times
 * and refcon in a pending list, sends it and drains what is ready. The callback therefore runs
 * inside the decode and finish calls, on the caller's thread, and one call may yield no picture or
 * several. No lock guards this state, so calls on one session must not overlap. Finishing leaves
 * the session usable; invalidating ends it.
 */
#include "platform/h264_decompression_session.hpp"

#include "foundation/tdu_err.hpp"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

const c3_class h264_decompression_session_class = {"h264_decompression_session", &c3_obj_class};

namespace {

// What a sample brought in, found again by its presentation time when the
// decoder releases the picture (libavcodec hands the packet's pts back).
struct _pending {
    // The lookup key: the bare value of pts without its time scale, the same number that goes into
    // the packet.
    int64_t pts_value;
    media_time pts;
    media_time duration;
    void* refcon;
};

// A decode rarely runs more than a few frames ahead of the output; anything
// older than this many entries will never come out.
constexpr size_t kMaxPending = 64;

} // namespace

struct h264_decompression_session::_impl {
    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
    std::vector<uint8_t> packet_bytes; // the access unit made contiguous, with the decoder's padding
    std::deque<_pending> pending;
    bool invalid = false;

    // The libav free functions accept a pointer to null, so a session abandoned halfway through
    // creation can be destroyed too.
    ~_impl() {
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
    }
};

h264_decompression_session::~h264_decompression_session() {
    delete impl;
}

namespace {

void _release_frame(void* ctx) {
    // av_frame_free clears the pointer it is given, so it gets a local copy; the planes go back to
    // the decoder once no other reference holds them.
    auto* f = static_cast<AVFrame*>(ctx);
    av_frame_free(&f);
}

// One picture the decoder released: wrapped and handed to the callback.
void _output(h264_decompression_session* s, AVFrame* frame) {
    auto* me = s->impl;
    // Stands when no entry matches: the callback then gets invalid times and a null refcon.
    _pending info{frame->pts, media_time_invalid, media_time_invalid, nullptr};
    // Pictures come out in display order but entries are queued in decode order, so the match may
    // lie anywhere in the list. With equal times the oldest entry wins.
    for (auto it = me->pending.begin(); it != me->pending.end(); ++it) {
        if (it->pts_value == frame->pts) {
            info = *it;
            me->pending.erase(it);
            break;
        }
    }
    // Only 8-bit planar 4:2:0 can be wrapped. Another layout, such as 10-bit HEVC, is reported
    // with its refcon and times, and draining goes on with the next picture.
    if (frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P) {
        s->output_callback(s->output_refcon, info.refcon, H264_DECOMPRESSION_ERR_UNSUPPORTED_PICTURE, nullptr,
                           info.pts, info.duration);
        return;
    }
    AVFrame* ref = av_frame_alloc();
    if (!ref) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "h264_decompression_session: out of memory");
    // A second reference to the same planes, not a copy: it keeps them alive after _drain
    // unreferences the decoder's frame, for as long as the image exists.
    int st = av_frame_ref(ref, frame);
    if (st < 0) {
        av_frame_free(&ref);
        s->output_callback(s->output_refcon, info.refcon, st, nullptr, info.pts, info.duration);
        return;
    }
    void* bases[3] = {ref->data[0], ref->data[1], ref->data[2]};
    size_t rows[3] = {size_t(ref->linesize[0]), size_t(ref->linesize[1]), size_t(ref->linesize[2])};
    c3_ref<pixel_buffer> image;
    // libavcodec may use negative strides for bottom-up pictures, which the casts to size_t would
    // turn into huge numbers; rows is used only when all three are positive.
    int32_t made = ref->linesize[0] > 0 && ref->linesize[1] > 0 && ref->linesize[2] > 0
                       ? pixel_buffer_create_with_planar_bytes(PIXEL_FORMAT_Y420, ref->width, ref->height, 3,
                                                               bases, rows, _release_frame, ref, &image)
                       : TDU_ERR_BAD_FORMAT;
    // Without an image nothing else would free the reference, so it is freed here; on success
    // _release_frame does it.
    if (made != 0) {
        av_frame_free(&ref);
        s->output_callback(s->output_refcon, info.refcon, made, nullptr, info.pts, info.duration);
        return;
    }
    if (frame->color_range == AVCOL_RANGE_JPEG || frame->format == AV_PIX_FMT_YUVJ420P)
        pixel_buffer_set_attachment(image.get(), PIXEL_BUFFER_ATTACHMENT_YCBCR_FULL_RANGE, int64_t(1),
                                    PIXEL_BUFFER_ATTACHMENT_SHOULD_PROPAGATE);
    AVRational sar = frame->sample_aspect_ratio;
    // libavcodec gives 0 as numerator when the aspect ratio is unknown. That and square pixels
    // such as 1:1 get no attachment, while 4:3 does.
    if (sar.num > 0 && sar.den > 0 && sar.num != sar.den)
        pixel_buffer_set_attachment(image.get(), PIXEL_BUFFER_ATTACHMENT_PIXEL_ASPECT_RATIO,
                                    pixel_aspect_ratio{sar.num, sar.den},
                                    PIXEL_BUFFER_ATTACHMENT_SHOULD_PROPAGATE);
    s->output_callback(s->output_refcon, info.refcon, 0, image.get(), info.pts, info.duration);
}

// Hands every picture the decoder has ready to the callback.
int32_t _drain(h264_decompression_session* s) {
    auto* me = s->impl;
    for (;;) {
        int st = avcodec_receive_frame(me->ctx, me->frame);
        // EAGAIN means the decoder wants more input, EOF that it has been drained to the end.
        // Reading up to this point also makes room for the next packet.
        if (st == AVERROR(EAGAIN) || st == AVERROR_EOF) return 0;
        if (st < 0) return st;
        _output(s, me->frame);
        av_frame_unref(me->frame);
    }
}

} // namespace

int32_t h264_decompression_session_create(format_description* format,
                                          h264_decompression_output_callback callback, void* output_refcon,
                                          c3_ref<h264_decompression_session>* out) {
    const bool hevc = format && format->media_subtype == VIDEO_CODEC_TYPE_HEVC;
    if (!format || !callback || !out || format->media_type != MEDIA_TYPE_VIDEO ||
        (format->media_subtype != VIDEO_CODEC_TYPE_H264 && !hevc) || format->nal_unit_header_length < 1 ||
        format->nal_unit_header_length > 4 || format->nal_unit_header_length == 3)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "not an H.264 or HEVC description of a stream");
    // For HEVC this holds the description's cookie as it stands; for H.264 the record is built
    // from the parameter sets.
    std::vector<uint8_t> avcC;
    if (hevc)
        avcC = format->magic_cookie;
    else if (!format_description_make_h264_avcC(format, &avcC))
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "the description lacks usable parameter sets");
    if (avcC.empty() || avcC.size() > size_t(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "the description lacks a decoder configuration");

    auto s = c3_ref<h264_decompression_session>::adopt(new h264_decompression_session());
    s->output_callback = callback;
    s->output_refcon = output_refcon;
    s->impl = new h264_decompression_session::_impl();
    auto* me = s->impl;
    const char* name = hevc ? "hevc" : "h264";
    const AVCodec* codec = avcodec_find_decoder_by_name(name);
    if (!codec) return TDU_ERR(TDU_ERR_NOT_SUPPORTED, "libavcodec has no %s decoder", name);
    me->ctx = avcodec_alloc_context3(codec);
    me->pkt = av_packet_alloc();
    me->frame = av_frame_alloc();
    if (!me->ctx || !me->pkt || !me->frame)
        TDU_FATAL(TDU_ERR_SYSTEM, "%s", "h264_decompression_session: out of memory");
    // The context owns this block and avcodec_free_context frees it, so it must come from libav's
    // allocator. The zeroed tail is the padding the parsers may read past the end.
    me->ctx->extradata = static_cast<uint8_t*>(av_mallocz(avcC.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!me->ctx->extradata) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "h264_decompression_session: out of memory");
    memcpy(me->ctx->extradata, avcC.data(), avcC.size());
    me->ctx->extradata_size = int(avcC.size());
    // Frame threads would hold pictures back by one frame per thread; slice
    // threads keep the decode synchronous.
    me->ctx->thread_type = FF_THREAD_SLICE;
    me->ctx->thread_count = 0;
    me->ctx->pkt_timebase = AVRational{1, 1000000};
    int st = avcodec_open2(me->ctx, codec, nullptr);
    // libavcodec's code is returned unchanged, for h264_decompression_status_text to explain; *out
    // is written only after the codec has opened.
    if (st < 0) return st;
    *out = std::move(s);
    return 0;
}

int32_t h264_decompression_session_decode_frame(h264_decompression_session* s, sample_buffer* sample,
                                                void* source_frame_refcon) {
    if (!s || !sample || !sample->data || sample->data->length == 0 ||
        !media_time_is_numeric(sample->timing.presentation_time_stamp))
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s",
                       "a sample with data and a presentation time is needed");
    auto* me = s->impl;
    if (me->invalid) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "the session was invalidated");
    block_buffer* data = sample->data.get();
    const size_t n = data->length;
    if (n > size_t(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "access unit too large");
    // libavcodec reads packets from one contiguous piece of memory with
    // padding behind it: the pieces are gathered here once.
    me->packet_bytes.resize(n + AV_INPUT_BUFFER_PADDING_SIZE);
    block_buffer_copy_data_bytes(data, 0, n, me->packet_bytes.data());
    // Shrinking the vector leaves old bytes behind: after a unit of 5000 bytes, one of 3000 would
    // have leftovers of the first as its padding.
    memset(me->packet_bytes.data() + n, 0, AV_INPUT_BUFFER_PADDING_SIZE);

    const media_time pts = sample->timing.presentation_time_stamp;
    // Queued before the packet is sent, because the drain in this same call may already release
    // this picture.
    me->pending.push_back({pts.value, pts, sample->timing.duration, source_frame_refcon});
    // With 64 entries waiting, the 65th pushes out the oldest.
    if (me->pending.size() > kMaxPending) me->pending.pop_front();

    av_packet_unref(me->pkt);
    me->pkt->data = me->packet_bytes.data();
    me->pkt->size = int(n);
    me->pkt->pts = pts.value;
    me->pkt->dts = AV_NOPTS_VALUE;
    int st = avcodec_send_packet(me->ctx, me->pkt);
    // The packet has no buffer reference of its own, so libavcodec copied the bytes when it
    // accepted it. Clearing the pointer keeps it from dangling when the vector next grows.
    me->pkt->data = nullptr;
    me->pkt->size = 0;
    if (st < 0) {
        // Pictures from earlier samples are still delivered, but the caller gets the error of the
        // send, not that of the drain.
        int32_t drained = _drain(s);
        (void)drained;
        return st;
    }
    return _drain(s);
}

int32_t h264_decompression_session_finish_delayed_frames(h264_decompression_session* s) {
    if (!s) return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "no session");
    auto* me = s->impl;
    if (me->invalid) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "the session was invalidated");
    // A null packet puts the decoder in draining mode, where it releases the pictures it holds
    // back for reordering.
    int st = avcodec_send_packet(me->ctx, nullptr);
    int32_t drained = st < 0 ? st : _drain(s);
    // A drained decoder takes no more packets until it is flushed. The flush also forgets the
    // reference pictures, so the next sample should be a key frame.
    avcodec_flush_buffers(me->ctx);
    me->pending.clear();
    return drained;
}

void h264_decompression_session_invalidate(h264_decompression_session* s) {
    if (!s || s->impl->invalid) return;
    s->impl->invalid = true;
    // Pictures still held are discarded without a callback. Images already handed out keep their
    // own references, and the context itself lives until the session is destroyed.
    avcodec_flush_buffers(s->impl->ctx);
    s->impl->pending.clear();
}

std::string h264_decompression_status_text(int32_t status) {
    if (status >= 0) return "ok";
    // libavcodec's codes are errno values and four-character tags; whatever
    // it does not know is one of the error ring's.
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    // av_strerror returns 0 only for a code it knows; otherwise it fills buf with a generic text,
    // which is ignored here.
    if (av_strerror(status, buf, sizeof buf) == 0) return buf;
    // The message is ours to free, so it is copied into the string first; a null one becomes "?".
    char* m = tdu_err_message(status);
    std::string text = m ? m : "?";
    free(m);
    return text;
}
