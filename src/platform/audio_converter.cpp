/*
 * Converts audio on demand, through libswresample from PCM to PCM and through libavcodec's AAC
 * encoder from float PCM to AAC. Creation picks one of the two paths and turns away formats it
 * cannot serve. Each fill call pulls input through a scratch buffer list, then either converts it
 * straight into the caller's buffers or queues it in a FIFO until there is a frame for the
 * encoder. The encoder path carries queued samples, timestamps and end-of-stream flags from one
 * call to the next; reopening the encoder, on a reset or a bit rate change, starts them afresh.
 */
#include "platform/audio_converter.hpp"

#include "foundation/tdu_err.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cerrno>
#include <cstring>
#include <new>

const c3_class audio_converter_class = {"audio_converter", &c3_obj_class};

namespace {

// The encoder's own manufacturer code in its class description.
constexpr uint32_t _MANUFACTURER = pixel_fourcc("mrvo");
constexpr int _AAC_FRAMES = 1024;
// An AAC raw data block holds at most 6,144 bits per channel.
constexpr uint32_t _AAC_MAX_BYTES_PER_CHANNEL = 6144 / 8;
// Also the size of the pointer arrays on the stack in the fill functions, so a channel count must
// be checked against it before any of them is filled.
constexpr uint32_t _MAX_CHANNELS = 8;

// Turns a libav error into the project's codes, with the library's own text in the message. Out of
// memory becomes a system error, and other failures are reported as I/O errors.
int32_t _av_error(int av, const char* what) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(av, text, sizeof text);
    int32_t code = av == AVERROR(ENOMEM) ? TDU_ERR_SYSTEM : TDU_ERR_IO;
    return TDU_ERR(code, "audio_converter: %s: %s", what, text);
}

bool _planar(const audio_stream_description* d) {
    return (d->format_flags & AUDIO_FORMAT_FLAG_IS_NON_INTERLEAVED) != 0;
}

// The sample format of a linear PCM description, or AV_SAMPLE_FMT_NONE.
AVSampleFormat _pcm_format(const audio_stream_description* d) {
    // A channel count of zero or above the limit is refused here too, and linear PCM must have
    // exactly one frame per packet, which lets the rest of the code count frames and packets as
    // the same thing.
    if (d->format_id != AUDIO_FORMAT_LINEAR_PCM || (d->format_flags & AUDIO_FORMAT_FLAG_IS_BIG_ENDIAN) ||
        d->channels_per_frame == 0 || d->channels_per_frame > _MAX_CHANNELS || d->frames_per_packet != 1)
        return AV_SAMPLE_FMT_NONE;
    bool planar = _planar(d);
    uint32_t bytes = d->bits_per_channel / 8;
    // The sizes must agree with each other, so padded or packed samples are refused. Stereo 32-bit
    // float needs 8 bytes per frame when interleaved, but 4 when non-interleaved, where the figure
    // counts one channel's buffer.
    if (d->bits_per_channel % 8 || d->bytes_per_frame != (planar ? bytes : bytes * d->channels_per_frame) ||
        d->bytes_per_packet != d->bytes_per_frame)
        return AV_SAMPLE_FMT_NONE;
    AVSampleFormat f = AV_SAMPLE_FMT_NONE;
    if (d->format_flags & AUDIO_FORMAT_FLAG_IS_FLOAT) {
        f = d->bits_per_channel == 32 ? AV_SAMPLE_FMT_FLT : d->bits_per_channel == 64 ? AV_SAMPLE_FMT_DBL : f;
    } else if (d->format_flags & AUDIO_FORMAT_FLAG_IS_SIGNED_INTEGER) {
        f = d->bits_per_channel == 16 ? AV_SAMPLE_FMT_S16 : d->bits_per_channel == 32 ? AV_SAMPLE_FMT_S32 : f;
    } else if (d->bits_per_channel == 8) {
        // Reached only when neither the float nor the signed flag is set, so 8-bit samples are
        // taken as unsigned. Signed 8-bit input stays without a format and is refused.
        f = AV_SAMPLE_FMT_U8;
    }
    // The format chosen above is the interleaved one; non-interleaved data maps to its planar
    // twin, for example FLT to FLTP.
    return f == AV_SAMPLE_FMT_NONE || !planar ? f : av_get_planar_sample_fmt(f);
}

} // namespace

// State behind one converter. A converter is either PCM or AAC for its whole life, so the members
// of the other group keep their null or zero defaults.
struct _audio_converter_impl {
    bool encoder = false;
    uint32_t in_channels = 0;
    uint32_t out_channels = 0;
    // Scratch list handed to the input function.
    std::vector<uint8_t> in_list_storage;
    // Points into in_list_storage, so the two must be changed together: resizing the storage alone
    // would leave this dangling.
    audio_buffer_list* in_list = nullptr;

    // PCM
    SwrContext* swr = nullptr;
    size_t in_bytes_per_frame = 0; // per buffer
    size_t out_bytes_per_frame = 0;

    // AAC
    const AVCodec* codec = nullptr;
    AVCodecContext* ctx = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    AVAudioFifo* fifo = nullptr;
    // Timestamp of the next frame sent, counted in samples because the encoder's time base is one
    // over the sample rate.
    int64_t next_pts = 0;
    int64_t bit_rate = 0; // asked for; 0: the encoder's default
    // The end of a stream passes through these three flags in order: the input function has no
    // more data, the encoder has been told so, and the encoder has handed out its last packet.
    // Once the last is set, fill calls produce nothing until the encoder is reopened.
    bool input_ended = false;
    bool flush_sent = false;
    bool encoder_done = false;

    // The frame and packet are released here and not in _close_encoder, because they are reused
    // when the encoder is reopened. The libav free functions accept the null pointers of the path
    // that was not set up.
    ~_audio_converter_impl() {
        swr_free(&swr);
        _close_encoder();
        av_frame_free(&frame);
        av_packet_free(&packet);
    }

    void _close_encoder() {
        avcodec_free_context(&ctx);
        if (fifo) av_audio_fifo_free(fifo);
        fifo = nullptr;
    }

    // Starts a new stream: the old context and FIFO go first, along with any samples or packets
    // they still held, then a fresh context is configured from the stored bit rate and channel
    // count. The codec must have been looked up before.
    int32_t open_encoder(double rate) {
        _close_encoder();
        ctx = avcodec_alloc_context3(codec);
        // Four frames of room is only a starting size, since av_audio_fifo_write enlarges the
        // queue when more arrives.
        fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, int(out_channels), 4 * _AAC_FRAMES);
        if (!ctx || !fifo)
            return TDU_ERR(TDU_ERR_SYSTEM, "%s", "audio_converter: cannot allocate the encoder");
        ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
        ctx->sample_rate = int(rate);
        ctx->time_base = AVRational{1, ctx->sample_rate};
        ctx->profile = FF_PROFILE_AAC_LOW;
        ctx->bit_rate = bit_rate;
        // Makes the encoder put its AudioSpecificConfig in extradata instead of in the stream; the
        // magic cookie functions hand out exactly those bytes.
        ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        av_channel_layout_default(&ctx->ch_layout, int(out_channels));
        int av = avcodec_open2(ctx, codec, nullptr);
        if (av < 0) return _av_error(av, "cannot open the AAC encoder");
        // The fill loop cuts input into frames of 1,024 samples and the cookie comes from
        // extradata, so an encoder that differs on either point is refused at once.
        if (ctx->frame_size != _AAC_FRAMES || !ctx->extradata_size)
            return TDU_ERR(TDU_ERR_NOT_SUPPORTED, "audio_converter: unexpected encoder frame size %d",
                           ctx->frame_size);
        next_pts = 0;
        input_ended = flush_sent = encoder_done = false;
        return 0;
    }
};

audio_converter::audio_converter() {
    clazz = &audio_converter_class;
}

// Defined here, where _audio_converter_impl is a complete type, because the unique_ptr in the
// header cannot destroy an incomplete one.
audio_converter::~audio_converter() = default;

// Asks libavcodec at run time, so the list is also empty for AAC when the library was built
// without that encoder.
int32_t audio_format_get_encoders(uint32_t format_id, std::vector<audio_class_description>* out) {
    out->clear();
    if (format_id == AUDIO_FORMAT_MPEG4_AAC && avcodec_find_encoder_by_name("aac"))
        out->push_back({AUDIO_ENCODER_TYPE, AUDIO_FORMAT_MPEG4_AAC, _MANUFACTURER});
    return 0;
}

namespace {

int32_t _setup_pcm(audio_converter* c) {
    _audio_converter_impl* im = c->impl.get();
    AVSampleFormat in_fmt = _pcm_format(&c->in);
    AVSampleFormat out_fmt = _pcm_format(&c->out);
    if (in_fmt == AV_SAMPLE_FMT_NONE || out_fmt == AV_SAMPLE_FMT_NONE)
        return TDU_ERR(TDU_ERR_NOT_SUPPORTED, "%s", "audio_converter: unsupported linear PCM layout");
    if (c->in.sample_rate != c->out.sample_rate)
        return TDU_ERR(TDU_ERR_NOT_SUPPORTED, "audio_converter: no rate conversion (%g to %g Hz)",
                       c->in.sample_rate, c->out.sample_rate);
    AVChannelLayout in_layout{}, out_layout{};
    av_channel_layout_default(&in_layout, int(im->in_channels));
    av_channel_layout_default(&out_layout, int(im->out_channels));
    int rate = int(c->in.sample_rate);
    int av = swr_alloc_set_opts2(&im->swr, &out_layout, out_fmt, rate, &in_layout, in_fmt, rate, 0, nullptr);
    // The converter context holds its own copies of the layouts, so the local ones can be released
    // before the result is checked, on success and failure alike.
    av_channel_layout_uninit(&in_layout);
    av_channel_layout_uninit(&out_layout);
    if (av < 0) return _av_error(av, "cannot set up the sample converter");
    // Channels map in order: extra input channels are dropped, missing ones
    // silent, and a mono input feeds every output channel.
    std::vector<double> matrix(size_t(im->in_channels) * im->out_channels, 0.0);
    // The matrix has one row per output channel and one column per input channel. Mono to stereo
    // gives {1, 1}; stereo to mono gives {1, 0}, which keeps the first channel without mixing in
    // the second; stereo to four channels leaves the last two rows at zero.
    for (uint32_t o = 0; o < im->out_channels; o++) {
        uint32_t i = im->in_channels == 1 ? 0 : o;
        if (i < im->in_channels) matrix[size_t(o) * im->in_channels + i] = 1.0;
    }
    // The matrix has to be set between allocation and swr_init; without it the library would build
    // its own downmix from the channel layouts.
    av = swr_set_matrix(im->swr, matrix.data(), int(im->in_channels));
    if (av >= 0) av = swr_init(im->swr);
    if (av < 0) return _av_error(av, "cannot set up the sample converter");
    im->in_bytes_per_frame = c->in.bytes_per_frame;
    im->out_bytes_per_frame = c->out.bytes_per_frame;
    return 0;
}

int32_t _setup_aac(audio_converter* c, uint32_t count, const audio_class_description* classes) {
    _audio_converter_impl* im = c->impl.get();
    const audio_stream_description* in = &c->in;
    const audio_stream_description* out = &c->out;
    // Samples are copied plane by plane into a planar float FIFO and from there to the encoder
    // with no conversion on the way, so the input must already have that format, rate and channel
    // count.
    if (_pcm_format(in) != AV_SAMPLE_FMT_FLTP || in->sample_rate != out->sample_rate ||
        in->channels_per_frame != out->channels_per_frame ||
        out->frames_per_packet != uint32_t(_AAC_FRAMES) ||
        (out->format_flags != 0 && out->format_flags != AUDIO_FORMAT_FLAG_AAC_LC))
        return TDU_ERR(TDU_ERR_NOT_SUPPORTED, "%s",
                       "audio_converter: AAC-LC is made from float non-interleaved PCM of the same rate and "
                       "channels");
    // Every class listed must be the one installed encoder; a single foreign entry fails the
    // setup. An empty list passes and takes the default.
    for (uint32_t i = 0; i < count; i++) {
        if (classes[i].type != AUDIO_ENCODER_TYPE || classes[i].subtype != AUDIO_FORMAT_MPEG4_AAC ||
            classes[i].manufacturer != _MANUFACTURER)
            return TDU_ERR(TDU_ERR_NOT_SUPPORTED, "%s", "audio_converter: encoder class not installed");
    }
    im->encoder = true;
    im->codec = avcodec_find_encoder_by_name("aac");
    if (!im->codec) return TDU_ERR(TDU_ERR_NOT_SUPPORTED, "%s", "audio_converter: no AAC encoder");
    im->frame = av_frame_alloc();
    im->packet = av_packet_alloc();
    if (!im->frame || !im->packet)
        return TDU_ERR(TDU_ERR_SYSTEM, "%s", "audio_converter: cannot allocate the encoder");
    return im->open_encoder(in->sample_rate);
}

// Sized for one buffer per input channel, the largest list _pull_input builds; interleaved input
// uses just the first buffer.
void _point_input_list(_audio_converter_impl* im, uint32_t buffers) {
    im->in_list_storage.assign(audio_buffer_list_size(buffers), 0);
    im->in_list = reinterpret_cast<audio_buffer_list*>(im->in_list_storage.data());
}

// Asks the input function for `want` frames and checks what it gave.
int32_t _pull_input(audio_converter* c, audio_converter_input_proc input, void* user, uint32_t want,
                    uint32_t* given, bool planar, size_t bytes_per_frame) {
    _audio_converter_impl* im = c->impl.get();
    uint32_t buffers = planar ? im->in_channels : 1;
    audio_buffer_list* list = im->in_list;
    // Cleared before each request so that pointers and sizes left by the previous one cannot pass
    // the checks below if the input function fills in nothing.
    memset(list, 0, audio_buffer_list_size(buffers));
    list->number_buffers = buffers;
    for (uint32_t b = 0; b < buffers; b++)
        list->buffers[b].number_channels = planar ? 1 : im->in_channels;
    audio_stream_packet_description* descriptions = nullptr;
    uint32_t n = want;
    int32_t status = input(c, &n, list, &descriptions, user);
    *given = 0;
    // No frames: the input's status goes back unchanged, and the caller reads 0 as the end of the
    // data. The list is not checked, since the input function need not have touched it.
    if (n == 0) return status;
    if (list->number_buffers != buffers)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "audio_converter: input gave %u buffers, not %u",
                       list->number_buffers, buffers);
    // Each buffer must cover the frames claimed. With 32-bit non-interleaved samples, 1,024 frames
    // need 4,096 bytes in every buffer. On a failure *given stays 0, so nothing is read from the
    // list.
    for (uint32_t b = 0; b < buffers; b++) {
        if (!list->buffers[b].data || list->buffers[b].data_byte_size < size_t(n) * bytes_per_frame)
            return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT,
                           "audio_converter: input buffer %u holds fewer than %u frames", b, n);
    }
    *given = n;
    return status;
}

// Loops until the request is met, the data ends or a status stops it. The byte sizes in the output
// list are capacities on entry and bytes used on return, so a caller that reuses the list must
// restore them: after 400 float frames in a 4,096-byte planar buffer, the size reads 1,600.
int32_t _fill_pcm(audio_converter* c, audio_converter_input_proc input, void* user, uint32_t* io_packets,
                  audio_buffer_list* out) {
    _audio_converter_impl* im = c->impl.get();
    uint32_t wanted = *io_packets;
    *io_packets = 0;
    uint32_t out_buffers = _planar(&c->out) ? im->out_channels : 1;
    if (!out || out->number_buffers != out_buffers)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s",
                       "audio_converter: output list does not fit the format");
    for (uint32_t b = 0; b < out_buffers; b++) {
        if (!out->buffers[b].data ||
            out->buffers[b].data_byte_size < size_t(wanted) * im->out_bytes_per_frame)
            return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "audio_converter: output buffer too small");
    }
    uint32_t produced = 0;
    int32_t status = 0;
    while (produced < wanted) {
        uint32_t given = 0;
        status =
            _pull_input(c, input, user, wanted - produced, &given, _planar(&c->in), im->in_bytes_per_frame);
        if (given == 0) break; // the end of the data, or the input's status
        // PCM has no queue for a surplus. Passing more than the output can take would make
        // swr_convert hold the rest back inside the library, so this is an error here, unlike on
        // the AAC path.
        if (given > wanted - produced) {
            status = TDU_ERR(TDU_ERR_OVERFLOW, "audio_converter: input gave %u frames for %u", given,
                             wanted - produced);
            break;
        }
        {
            const uint8_t* in_ptrs[_MAX_CHANNELS] = {};
            uint8_t* out_ptrs[_MAX_CHANNELS] = {};
            for (uint32_t b = 0; b < im->in_list->number_buffers; b++)
                in_ptrs[b] = static_cast<const uint8_t*>(im->in_list->buffers[b].data);
            // Output continues after the frames already written: with 400 planar float frames
            // done, each pointer moves on 1,600 bytes.
            for (uint32_t b = 0; b < out_buffers; b++)
                out_ptrs[b] =
                    static_cast<uint8_t*>(out->buffers[b].data) + size_t(produced) * im->out_bytes_per_frame;
            int done = swr_convert(im->swr, out_ptrs, int(wanted - produced), in_ptrs, int(given));
            if (done < 0) {
                status = _av_error(done, "sample conversion failed");
                break;
            }
            produced += uint32_t(done);
        }
        // Tested after the conversion, so frames that came together with a non-zero status are
        // still delivered before that status is returned.
        if (status != 0) break;
    }
    // Runs on failure too, so the caller can use what was converted before the error.
    for (uint32_t b = 0; b < out_buffers; b++)
        out->buffers[b].data_byte_size = uint32_t(size_t(produced) * im->out_bytes_per_frame);
    *io_packets = produced;
    return status;
}

// Hands one frame of up to 1,024 samples from the FIFO to the encoder.
int32_t _send_frame(_audio_converter_impl* im, int samples) {
    // The frame object is reused; the encoder takes its own reference to the data when it needs to
    // keep it, so dropping ours here is allowed. Format, sample count and layout must be set
    // before av_frame_get_buffer, which sizes the planes from them.
    AVFrame* f = im->frame;
    av_frame_unref(f);
    f->nb_samples = samples;
    f->format = AV_SAMPLE_FMT_FLTP;
    f->sample_rate = im->ctx->sample_rate;
    int av = av_channel_layout_copy(&f->ch_layout, &im->ctx->ch_layout);
    if (av >= 0) av = av_frame_get_buffer(f, 0);
    if (av < 0) return _av_error(av, "cannot allocate an input frame");
    // An AVFrame's data array has eight entries, so the limit of eight channels is also what lets
    // planar audio be addressed here without extended_data.
    if (av_audio_fifo_read(im->fifo, reinterpret_cast<void**>(f->data), samples) != samples)
        return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "audio_converter: input queue read short");
    // Full frames are stamped 0, 1024, 2048 and so on; a short last frame advances the count by
    // its real length.
    f->pts = im->next_pts;
    im->next_pts += samples;
    av = avcodec_send_frame(im->ctx, f);
    if (av < 0) return _av_error(av, "encoding failed");
    return 0;
}

int32_t _fill_aac(audio_converter* c, audio_converter_input_proc input, void* user, uint32_t* io_packets,
                  audio_buffer_list* out, audio_stream_packet_description* descriptions) {
    _audio_converter_impl* im = c->impl.get();
    uint32_t wanted = *io_packets;
    *io_packets = 0;
    if (!out || out->number_buffers != 1 || !out->buffers[0].data)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "audio_converter: AAC output needs one buffer");
    if (!im->ctx) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "audio_converter: the encoder is not open");
    size_t capacity = out->buffers[0].data_byte_size;
    size_t used = 0;
    uint32_t produced = 0;
    int32_t status = 0;
    // Each pass takes the first step that applies: collect a finished packet, feed a full frame
    // from the FIFO, finish the stream, or ask for more input. Packets are drained first, so
    // frames are sent only when the encoder has said it needs input, and no input is pulled while
    // a packet is waiting.
    while (produced < wanted && !im->encoder_done) {
        int av = avcodec_receive_packet(im->ctx, im->packet);
        if (av == 0) {
            size_t size = size_t(im->packet->size);
            if (size > capacity - used) {
                av_packet_unref(im->packet);
                status =
                    TDU_ERR(TDU_ERR_OVERFLOW, "audio_converter: a packet of %zu bytes does not fit", size);
                break;
            }
            memcpy(static_cast<uint8_t*>(out->buffers[0].data) + used, im->packet->data, size);
            // Packets lie back to back: sizes of 300 and 200 bytes get offsets 0 and 300. The
            // array needs room for as many entries as packets were asked for.
            if (descriptions) descriptions[produced] = {int64_t(used), 0, uint32_t(size)};
            used += size;
            produced++;
            av_packet_unref(im->packet);
            continue;
        }
        if (av == AVERROR_EOF) {
            im->encoder_done = true;
            break;
        }
        if (av != AVERROR(EAGAIN)) {
            status = _av_error(av, "encoding failed");
            break;
        }
        int queued = av_audio_fifo_size(im->fifo);
        if (queued >= _AAC_FRAMES) {
            if ((status = _send_frame(im, _AAC_FRAMES)) < 0) break;
            continue;
        }
        // Fewer than 1,024 samples are left and no more will come, so they go out as one short
        // frame. The null frame then switches the encoder to draining, and flush_sent keeps it
        // from being sent twice; later passes collect packets until end of file.
        if (im->input_ended) {
            if (queued > 0 && (status = _send_frame(im, queued)) < 0) break;
            if (!im->flush_sent) {
                av = avcodec_send_frame(im->ctx, nullptr);
                if (av < 0) {
                    status = _av_error(av, "encoder flush failed");
                    break;
                }
                im->flush_sent = true;
            }
            continue;
        }
        uint32_t given = 0;
        // Asks just for what completes one frame, but takes more. With 300 samples queued it asks
        // for 724; if 4,096 arrive, the 4,396 queued make four frames and leave 300 for later.
        status = _pull_input(c, input, user, uint32_t(_AAC_FRAMES - queued), &given, true, sizeof(float));
        if (given) {
            void* planes[_MAX_CHANNELS] = {};
            for (uint32_t b = 0; b < im->in_channels; b++)
                planes[b] = im->in_list->buffers[b].data;
            int wrote = av_audio_fifo_write(im->fifo, planes, int(given));
            if (wrote < int(given)) {
                status = _av_error(wrote < 0 ? wrote : AVERROR(ENOMEM), "cannot queue input");
                break;
            }
        } else if (status == 0) {
            // Only no frames with status 0 ends the stream. Any other status leaves the flag
            // alone, so a later call can carry on with more input and the samples queued so far.
            im->input_ended = true;
        }
        if (status != 0) break;
    }
    out->buffers[0].data_byte_size = uint32_t(used);
    *io_packets = produced;
    return status;
}

} // namespace

int32_t audio_converter_new_specific(const audio_stream_description* in, const audio_stream_description* out,
                                     uint32_t count, const audio_class_description* classes,
                                     c3_ref<audio_converter>* converter) {
    if (!in || !out || !converter || (count && !classes))
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "audio_converter: missing description");
    auto* c = new (std::nothrow) audio_converter();
    if (!c) TDU_FATAL(tdu_err_from_sys(ENOMEM), "%s", "cannot alloc audio_converter object");
    auto ref = c3_ref<audio_converter>::adopt(c);
    // The reference taken above owns the object from here on, so the error returns below release
    // it, and the caller's *converter is written only on success.
    c->impl.reset(new (std::nothrow) _audio_converter_impl());
    if (!c->impl) TDU_FATAL(tdu_err_from_sys(ENOMEM), "%s", "cannot alloc audio_converter object");
    c->in = *in;
    c->out = *out;
    c->impl->in_channels = in->channels_per_frame;
    c->impl->out_channels = out->channels_per_frame;
    // Checked before the list is allocated from the channel count. Writing the rate test as !(rate
    // > 0) also turns away NaN, and the upper bound keeps the later conversion to int in range.
    if (in->channels_per_frame == 0 || in->channels_per_frame > _MAX_CHANNELS ||
        out->channels_per_frame == 0 || out->channels_per_frame > _MAX_CHANNELS || !(in->sample_rate > 0) ||
        in->sample_rate > INT32_MAX)
        return TDU_ERR(TDU_ERR_NOT_SUPPORTED, "%s", "audio_converter: unsupported channel count or rate");
    _point_input_list(c->impl.get(), in->channels_per_frame);
    int32_t rv = 0;
    if (out->format_id == AUDIO_FORMAT_MPEG4_AAC) {
        rv = _setup_aac(c, count, classes);
    } else if (count) {
        rv = TDU_ERR(TDU_ERR_NOT_SUPPORTED, "%s", "audio_converter: encoder classes given for PCM output");
    } else {
        rv = _setup_pcm(c);
    }
    if (rv < 0) return rv;
    *converter = std::move(ref);
    return 0;
}

int32_t audio_converter_new(const audio_stream_description* in, const audio_stream_description* out,
                            c3_ref<audio_converter>* converter) {
    return audio_converter_new_specific(in, out, 0, nullptr, converter);
}

int32_t audio_converter_fill_complex_buffer(audio_converter* c, audio_converter_input_proc input,
                                            void* user_data, uint32_t* io_output_packets,
                                            audio_buffer_list* out_data,
                                            audio_stream_packet_description* packet_descriptions) {
    if (!c || !input || !io_output_packets)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "audio_converter: missing argument");
    if (c->impl->encoder)
        return _fill_aac(c, input, user_data, io_output_packets, out_data, packet_descriptions);
    return _fill_pcm(c, input, user_data, io_output_packets, out_data);
}

int32_t audio_converter_reset(audio_converter* c) {
    _audio_converter_impl* im = c->impl.get();
    if (!im->encoder) {
        // Same rate: the sample converter holds nothing between calls.
        return 0;
    }
    // Reopening is how queued samples, undelivered packets and the end-of-stream flags are
    // dropped; after it a stream that had finished can take input again.
    return im->open_encoder(c->in.sample_rate);
}

int32_t audio_converter_set_encode_bit_rate(audio_converter* c, uint32_t bits_per_second) {
    _audio_converter_impl* im = c->impl.get();
    if (!im->encoder) return TDU_ERR(TDU_ERR_NOT_SUPPORTED, "%s", "audio_converter: not an encoder");
    // Stored first because open_encoder reads it. The encoder is reopened at once, so a call in
    // the middle of a stream discards what is queued and restarts the timestamps; set the rate
    // before the first fill.
    im->bit_rate = bits_per_second;
    return im->open_encoder(c->in.sample_rate);
}

int32_t audio_converter_get_encode_bit_rate(audio_converter* c, uint32_t* bits_per_second) {
    _audio_converter_impl* im = c->impl.get();
    // Reports the rate held by the open encoder's context, not the figure asked for, so it shows
    // any change the encoder made.
    if (!im->encoder || !im->ctx)
        return TDU_ERR(TDU_ERR_NOT_SUPPORTED, "%s", "audio_converter: not an encoder");
    *bits_per_second = uint32_t(im->ctx->bit_rate);
    return 0;
}

// Stereo AAC gives 2 * 768 = 1,536 bytes, which as the output buffer's size leaves room for one
// packet of any legal length. For non-interleaved PCM the figure is per channel buffer.
int32_t audio_converter_get_maximum_output_packet_size(audio_converter* c, uint32_t* size) {
    _audio_converter_impl* im = c->impl.get();
    *size = im->encoder ? _AAC_MAX_BYTES_PER_CHANNEL * im->out_channels : c->out.bytes_per_packet;
    return 0;
}

// The leading frames are the encoder's initial padding, which a player has to skip; PCM conversion
// adds no delay and reports zeros.
int32_t audio_converter_get_prime_info(audio_converter* c, audio_converter_prime_info* info) {
    _audio_converter_impl* im = c->impl.get();
    if (!im->encoder || !im->ctx) {
        *info = {0, 0};
        return 0;
    }
    *info = {uint32_t(im->ctx->initial_padding), 0};
    return 0;
}

int32_t audio_converter_get_magic_cookie_size(audio_converter* c, uint32_t* size) {
    _audio_converter_impl* im = c->impl.get();
    if (!im->encoder || !im->ctx)
        return TDU_ERR(TDU_ERR_NOT_SUPPORTED, "%s", "audio_converter: no magic cookie");
    *size = uint32_t(im->ctx->extradata_size);
    return 0;
}

int32_t audio_converter_get_magic_cookie(audio_converter* c, void* data, uint32_t* io_size) {
    uint32_t size = 0;
    int32_t rv = audio_converter_get_magic_cookie_size(c, &size);
    if (rv < 0) return rv;
    // A buffer that is too small gets a truncated cookie and no error, so ask for the size first.
    if (*io_size < size) size = *io_size;
    memcpy(data, c->impl->ctx->extradata, size);
    *io_size = size;
    return 0;
}
