/*
 * Decodes the first audio track of a media file into sample buffers of 32-bit float PCM, one plane
 * per channel, using FFmpeg to demux, decode and resample. A reader is created from a path, given
 * its output, started, and then asked for one buffer at a time. Each request pulls packets through
 * the decoder and the converter until the ready queue holds something or the track ends. Nothing
 * here locks, so calls on one reader must not overlap.
 */
#include "platform/asset_reader.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"
#include "platform/block_buffer.hpp"
#include "platform/format_description.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <cstdlib>
#include <cstring>
#include <deque>

const c3_class asset_reader_class = {"asset_reader", nullptr};

namespace {

std::string _av_text(int av) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(av, text, sizeof text);
    return text;
}

int32_t _av_error(int av, const char* what) {
    // Only running out of memory counts as a system error; other FFmpeg failures are reported as
    // I/O errors, with FFmpeg's own text in the message.
    int32_t code = av == AVERROR(ENOMEM) ? TDU_ERR_SYSTEM : TDU_ERR_IO;
    return TDU_ERR(code, "asset_reader: %s: %s", what, _av_text(av).c_str());
}

// Releases the memory from aligned_alloc in convert once the block buffer that wraps it lets go;
// free needs no size.
void _free_keeper(void*, void* memory, size_t) {
    free(memory);
}

} // namespace

// Holds the decoding pipeline and its position. The end of a track is reached in stages:
// demux_ended, then decoder_drained, then finished, because the decoder and the converter can each
// still hold samples after the last packet was read.
struct _asset_reader_impl {
    AVFormatContext* fmt = nullptr;
    int stream = -1; // the first audio track, -1 when none
    AVCodecContext* dec = nullptr;
    SwrContext* swr = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    // What the converter was set up for.
    int in_rate = 0;
    int in_format = -1;
    AVChannelLayout in_layout{};
    int out_rate = 0; // 0 until the first frame when the track's rate is used
    int out_channels = 0;
    c3_ref<format_description> out_format;
    int64_t next_pts = 0; // in output samples
    bool started = false;
    bool demux_ended = false;
    bool decoder_drained = false;
    bool finished = false;
    std::deque<c3_ref<sample_buffer>> ready;

    // Also runs for a reader that was only partly set up; these FFmpeg calls accept pointers that
    // are still null.
    ~_asset_reader_impl() {
        swr_free(&swr);
        avcodec_free_context(&dec);
        av_packet_free(&packet);
        av_frame_free(&frame);
        av_channel_layout_uninit(&in_layout);
        avformat_close_input(&fmt);
    }

    // Converts n input samples (NULL input flushes the converter) into one
    // sample buffer queued on ready.
    int32_t convert(const uint8_t** in, int n) {
        // An upper bound that counts the samples the converter still holds from earlier calls, so
        // the real output may be shorter. Zero means there is nothing to convert or flush.
        int cap = swr_get_out_samples(swr, n);
        if (cap < 0) return _av_error(cap, "cannot size the converted samples");
        if (cap == 0) return 0;
        size_t plane = size_t(cap) * sizeof(float);
        size_t bytes = plane * size_t(out_channels);
        // aligned_alloc wants a size that is a multiple of the alignment. For 1025 stereo samples,
        // bytes is 8200 and 8208 are allocated.
        auto* mem = static_cast<uint8_t*>(aligned_alloc(16, (bytes + 15) / 16 * 16));
        if (!mem) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "cannot alloc decoded samples");
        // Two planes are enough because setup_converter never picks more than two output channels.
        // For mono the second pointer is not used.
        uint8_t* planes[2] = {mem, mem + plane};
        int got = swr_convert(swr, planes, cap, in, n);
        // No output is not an error: the converter may keep a short input for the next call or
        // have nothing left to flush.
        if (got <= 0) {
            free(mem);
            return got < 0 ? _av_error(got, "cannot convert the decoded samples") : 0;
        }
        // The channels lie one after the other, each got samples long.
        if (out_channels > 1 && got < cap)
            memmove(mem + size_t(got) * sizeof(float), planes[1], size_t(got) * 4);
        size_t used = size_t(got) * sizeof(float) * size_t(out_channels);
        block_buffer_keeper keeper{_free_keeper, nullptr};
        c3_ref<block_buffer> block;
        // On success the block owns mem through the keeper, so the later error return must not
        // free it; on failure it is still ours to free.
        int32_t rv = block_buffer_create_with_memory_block(mem, bytes, &keeper, 0, used, &block);
        if (rv < 0) {
            free(mem);
            return TDU_ERR_PASS(rv, "%s", "asset_reader: cannot wrap the decoded samples");
        }
        // Times count output samples from zero and do not use the container's timestamps. At 48000
        // Hz a first buffer of 1024 samples starts at 0 and the next one at 1024/48000, so buffers
        // follow each other without gaps.
        sample_timing_info timing{media_time_make(got, out_rate), media_time_make(next_pts, out_rate),
                                  media_time_invalid};
        c3_ref<sample_buffer> sb;
        rv = sample_buffer_create(block.get(), out_format.get(), got, &timing, &sb);
        if (rv < 0) return TDU_ERR_PASS(rv, "%s", "asset_reader: cannot make a sample buffer");
        next_pts += got;
        ready.push_back(std::move(sb));
        return 0;
    }

    // (Re)builds the converter for the frame's layout, draining the old one.
    int32_t setup_converter(const AVFrame* f) {
        // The usual case: the input is unchanged and the converter is kept, along with the samples
        // it holds between frames.
        if (swr && f->sample_rate == in_rate && f->format == in_format &&
            !av_channel_layout_compare(&f->ch_layout, &in_layout))
            return 0;
        if (f->sample_rate <= 0 || f->ch_layout.nb_channels <= 0)
            return TDU_ERR(TDU_ERR_BAD_FORMAT, "asset_reader: decoded audio without rate or channels (%d Hz)",
                           f->sample_rate);
        int32_t rv = 0;
        // The old converter's last samples are queued before it is freed. Otherwise they would be
        // lost at the change of input, and here they also come out ahead of the new frame's
        // samples.
        if (swr) rv = convert(nullptr, 0);
        swr_free(&swr);
        if (rv < 0) return rv;
        // Without a requested rate the first decoded frame decides. Later frames with another rate
        // are resampled to this one, since next_pts and the output description are both based on
        // it.
        if (!out_rate) out_rate = f->sample_rate;
        // Described once and shared by all buffers, so the output format stays fixed even when the
        // input changes. Mono stays mono, and anything wider, such as 5.1, is mixed to stereo.
        if (!out_format) {
            out_channels = f->ch_layout.nb_channels > 1 ? 2 : 1;
            audio_stream_description d{};
            d.sample_rate = out_rate;
            d.format_id = AUDIO_FORMAT_LINEAR_PCM;
            d.format_flags = AUDIO_FORMAT_FLAG_IS_FLOAT | AUDIO_FORMAT_FLAG_IS_PACKED |
                             AUDIO_FORMAT_FLAG_IS_NON_INTERLEAVED;
            // Counted per plane: in non-interleaved PCM a frame is one 4-byte float in each
            // channel's plane, whatever the channel count.
            d.bytes_per_packet = d.bytes_per_frame = sizeof(float);
            d.frames_per_packet = 1;
            d.channels_per_frame = uint32_t(out_channels);
            d.bits_per_channel = 32;
            rv = format_description_create_audio(&d, nullptr, 0, &out_format);
            if (rv < 0) return TDU_ERR_PASS(rv, "%s", "asset_reader: cannot describe the output");
        }
        AVChannelLayout out_layout{}, frame_layout{};
        av_channel_layout_default(&out_layout, out_channels);
        int av = av_channel_layout_copy(&frame_layout, &f->ch_layout);
        if (av >= 0)
            av = swr_alloc_set_opts2(&swr, &out_layout, AV_SAMPLE_FMT_FLTP, out_rate, &frame_layout,
                                     AVSampleFormat(f->format), f->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&out_layout);
        av_channel_layout_uninit(&frame_layout);
        if (av >= 0) av = swr_init(swr);
        if (av < 0) {
            // Leaves swr null, so the next frame tries a full setup instead of using a converter
            // that was never initialised.
            swr_free(&swr);
            return _av_error(av, "cannot set up the sample converter");
        }
        in_rate = f->sample_rate;
        in_format = f->format;
        av_channel_layout_uninit(&in_layout);
        av_channel_layout_copy(&in_layout, &f->ch_layout);
        return 0;
    }

    // Takes every frame the decoder has ready.
    int32_t receive_frames() {
        for (;;) {
            int av = avcodec_receive_frame(dec, frame);
            // The decoder wants another packet before it can give more, which is the normal way
            // out of this loop.
            if (av == AVERROR(EAGAIN)) return 0;
            if (av == AVERROR_EOF) {
                decoder_drained = true;
                return 0;
            }
            if (av < 0) {
                // A decoding error is logged and passed over, so damaged audio does not end the
                // reading; conversion errors below do.
                TDU_LOG_LIMITED("asset_reader", TDU_LOG_WARNING, "asset_reader: decoding error: %s",
                                _av_text(av).c_str());
                continue;
            }
            int32_t rv = setup_converter(frame);
            // extended_data rather than data, because planar audio with more than eight channels
            // does not fit in the frame's fixed pointer array.
            if (rv >= 0) rv = convert(const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
            av_frame_unref(frame);
            if (rv < 0) return rv;
        }
    }

    // Feeds the decoder until a sample buffer is ready or the track ends.
    int32_t fill() {
        // One packet may yield no buffer or several, so the loop runs on the state of the queue
        // and not on packets. It stops at the first buffer, which keeps little decoded audio in
        // memory; the later stages at the end of the track run on following calls.
        while (ready.empty() && !finished) {
            if (decoder_drained) {
                // No converter exists when no frame was ever decoded, and then there is nothing to
                // flush. A buffer made by this flush is still delivered, because the caller looks
                // at ready and not at finished.
                if (swr) {
                    int32_t rv = convert(nullptr, 0);
                    if (rv < 0) return rv;
                }
                finished = true;
                break;
            }
            if (demux_ended) {
                // A null packet puts the decoder into draining, so that it gives out the frames it
                // was holding back. AVERROR_EOF only says that draining had already begun.
                int av = avcodec_send_packet(dec, nullptr);
                if (av < 0 && av != AVERROR_EOF) return _av_error(av, "cannot drain the decoder");
                int32_t rv = receive_frames();
                if (rv < 0) return rv;
                decoder_drained = true;
                continue;
            }
            int av = av_read_frame(fmt, packet);
            if (av == AVERROR_EOF) {
                demux_ended = true;
                continue;
            }
            if (av < 0) return _av_error(av, "read error");
            if (packet->stream_index != stream) {
                av_packet_unref(packet);
                continue;
            }
            av = avcodec_send_packet(dec, packet);
            // The reference is dropped whether or not the decoder took the packet, as
            // av_read_frame needs an empty packet for the next read.
            av_packet_unref(packet);
            if (av < 0 && av != AVERROR(EAGAIN))
                TDU_LOG_LIMITED("asset_reader", TDU_LOG_WARNING, "asset_reader: packet skipped: %s",
                                _av_text(av).c_str());
            int32_t rv = receive_frames();
            if (rv < 0) return rv;
        }
        return 0;
    }
};

asset_reader::asset_reader() {
    clazz = &asset_reader_class;
}

asset_reader::~asset_reader() = default;

// Opens the file and picks the track, but decodes nothing for the caller yet. A file without audio
// still succeeds, with stream left at -1, so that its duration can be asked for. The error text is
// optional and is set only when opening or probing fails.
int32_t asset_reader_create(const char* path, c3_ref<asset_reader>* out, std::string* error) {
    *out = nullptr;
    if (!path) return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "asset_reader: no path");
    // Every early return releases what was opened so far through this object's destructor.
    auto im = std::make_shared<_asset_reader_impl>();
    int av = avformat_open_input(&im->fmt, path, nullptr, nullptr);
    if (av >= 0) av = avformat_find_stream_info(im->fmt, nullptr);
    if (av < 0) {
        if (error) *error = _av_text(av);
        return _av_error(av, "cannot open the file");
    }
    for (unsigned i = 0; i < im->fmt->nb_streams; i++) {
        if (im->fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            im->stream = int(i);
            break;
        }
    }
    auto r = c3_ref<asset_reader>::adopt(new asset_reader());
    r->impl = std::move(im);
    *out = std::move(r);
    return 0;
}

bool asset_reader_has_audio_track(asset_reader* r) {
    return r->impl->stream >= 0;
}

namespace {

// The sample count of a PCM track whose container counts its frames (as CAF
// does from its data size) while the demuxer only estimates its duration.
int64_t _counted_pcm_frames(const _asset_reader_impl* im) {
    // Only a duration estimated from the bit rate needs this count. The -1 sends the callers to
    // the durations FFmpeg gives.
    if (im->stream < 0 || im->fmt->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) return -1;
    const AVStream* st = im->fmt->streams[im->stream];
    if (av_get_exact_bits_per_sample(st->codecpar->codec_id) <= 0 || st->codecpar->sample_rate <= 0 ||
        st->nb_frames <= 0)
        return -1;
    return st->nb_frames;
}

} // namespace

// Tries the most exact source first: counted PCM frames, then the track's duration, then the whole
// file's in microseconds. 441000 frames at 44100 Hz give 10 seconds. The result is invalid when
// none of them is known.
media_time asset_reader_get_duration(asset_reader* r) {
    _asset_reader_impl* im = r->impl.get();
    int64_t frames = _counted_pcm_frames(im);
    if (frames > 0) return media_time_make(frames, im->fmt->streams[im->stream]->codecpar->sample_rate);
    if (im->stream >= 0) {
        const AVStream* st = im->fmt->streams[im->stream];
        // Dividing by den alone gives seconds only when num is 1: 96000 in units of 1/48000 is 2
        // seconds. Other time bases fall through to the file's duration.
        if (st->duration != AV_NOPTS_VALUE && st->duration >= 0 && st->time_base.num == 1 &&
            st->time_base.den > 0)
            return media_time_make(st->duration, st->time_base.den);
    }
    if (im->fmt->duration != AV_NOPTS_VALUE && im->fmt->duration >= 0)
        return media_time_make(im->fmt->duration, AV_TIME_BASE);
    return media_time_invalid;
}

bool asset_reader_provides_precise_duration(asset_reader* r) {
    return r->impl->fmt->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE ||
           _counted_pcm_frames(r->impl.get()) > 0;
}

int32_t asset_reader_add_audio_output(asset_reader* r, const asset_reader_audio_settings* s) {
    _asset_reader_impl* im = r->impl.get();
    if (im->stream < 0) return TDU_ERR(TDU_ERR_NOT_SUPPORTED, "%s", "asset_reader: no audio track");
    // dec doubles as the mark that an output exists; asset_reader_start_reading tests it too.
    if (im->dec) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "asset_reader: the output was already added");
    if (s->sample_rate < 0)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "asset_reader: bad output rate %d", s->sample_rate);
    const AVCodecParameters* par = im->fmt->streams[im->stream]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec)
        return TDU_ERR(TDU_ERR_NOT_SUPPORTED, "asset_reader: no decoder for codec %s",
                       avcodec_get_name(par->codec_id));
    im->dec = avcodec_alloc_context3(codec);
    im->packet = av_packet_alloc();
    im->frame = av_frame_alloc();
    if (!im->dec || !im->packet || !im->frame)
        TDU_FATAL(TDU_ERR_SYSTEM, "%s", "cannot alloc the audio decoder");
    int av = avcodec_parameters_to_context(im->dec, par);
    if (av >= 0) {
        // Tells the decoder the unit of the packets' timestamps, which the codec parameters do not
        // carry.
        im->dec->pkt_timebase = im->fmt->streams[im->stream]->time_base;
        av = avcodec_open2(im->dec, codec, nullptr);
    }
    if (av < 0) {
        avcodec_free_context(&im->dec);
        return _av_error(av, "cannot open the audio decoder");
    }
    // Zero is kept as it is and means the track's own rate, filled in by setup_converter at the
    // first frame.
    im->out_rate = s->sample_rate;
    // Only the audio track's packets are wanted.
    for (unsigned i = 0; i < im->fmt->nb_streams; i++)
        if (int(i) != im->stream) im->fmt->streams[i]->discard = AVDISCARD_ALL;
    return 0;
}

int32_t asset_reader_start_reading(asset_reader* r) {
    _asset_reader_impl* im = r->impl.get();
    if (!im->dec || im->started)
        return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "asset_reader: no output, or reading already started");
    im->started = true;
    return 0;
}

// Returns 1 with a buffer, 0 at the end of the track or after cancelling, and a negative error
// otherwise. The buffer is moved out of the queue, so the caller holds that reference from then
// on.
int32_t asset_reader_copy_next_sample_buffer(asset_reader* r, c3_ref<sample_buffer>* out) {
    _asset_reader_impl* im = r->impl.get();
    *out = nullptr;
    if (!im->started) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "asset_reader: reading has not started");
    int32_t rv = im->fill();
    if (rv < 0) return rv;
    if (im->ready.empty()) return 0;
    *out = std::move(im->ready.front());
    im->ready.pop_front();
    return 1;
}

// With the queue empty and finished set, fill has nothing to do, so later requests on a started
// reader return 0 as at a normal end. The file and the decoder stay open until the reader is
// destroyed.
void asset_reader_cancel_reading(asset_reader* r) {
    _asset_reader_impl* im = r->impl.get();
    im->ready.clear();
    im->finished = true;
}
