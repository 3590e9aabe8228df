/*
 * Writes a QuickTime movie from pixel buffers and float audio: pictures go through an H.264
 * session, samples through an AAC encoder or straight into PCM packets, and libavformat muxes
 * both. Inputs, metadata and the fragment interval are set first, then come start_writing,
 * start_session, the appends and finish_writing, which works on its own thread. Encoded pictures
 * return through video_output and audio packets leave encode_audio or drain_aac; all meet in mux,
 * which holds them until the header can be written. One mutex guards the muxer, the status and the
 * queued audio.
 */
#include "platform/asset_writer.hpp"

#include "foundation/tdu_br.hpp"
#include "foundation/tdu_bw.hpp"
#include "foundation/tdu_err.hpp"
#include "platform/block_buffer.hpp"
#include "platform/format_description.hpp"
#include "platform/h264_compression_session.hpp"
#include "platform/media_time.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

const c3_class asset_writer_class = {"asset_writer", &c3_obj_class};

namespace {

// Frames handed to the encoder and not yet out before a real-time video input
// reports itself busy.
constexpr int kVideoInFlightLimit = 8;
constexpr AVRational kMicroseconds = {1, 1000000};

std::string _av_error(int rv) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(rv, buf, sizeof(buf));
    return buf;
}

// Converts to microseconds, rounding to the nearest: 1001 at timescale 30000 gives 33367. The
// timescale must be above 0, which is why video_output tests the decode time before it converts
// it.
int64_t _media_time_us(media_time t) {
    if (t.timescale == 1000000) return t.value;
    return av_rescale(t.value, 1000000, t.timescale);
}

} // namespace

struct _asset_writer_impl {
    std::string path;
    std::vector<std::pair<std::string, std::string>> metadata;
    // In seconds; 0 gives a plain movie with no fragments, and then cut_back closes the file
    // without shortening it.
    double fragment_interval = 0;
    bool has_video = false, has_audio = false;
    asset_writer_video_settings vs{};
    asset_writer_audio_settings as{};
    bool video_realtime = false, audio_realtime = false;

    // Guards everything below: video packets arrive on the encoder's thread.
    std::mutex lock;
    AVFormatContext* fmt = nullptr;
    AVStream* vst = nullptr;
    AVStream* ast = nullptr;
    bool header_written = false;
    std::deque<AVPacket*> pending;  // packets in microseconds until the header is out
    AVPacket* held_video = nullptr; // the last video packet, until the next gives its duration
    // Goes from UNKNOWN to WRITING in _start, and from there to COMPLETED or FAILED. Inputs can be
    // added only in the first state and media appended only in the second.
    int32_t status = ASSET_WRITER_STATUS_UNKNOWN;
    std::string error;
    bool session_started = false;
    // In microseconds. Subtracted from the times of both inputs, so that this moment becomes 0 in
    // the movie.
    int64_t session_start = 0;
    // Exclusive, in microseconds; INT64_MAX stands for a session with no end set.
    int64_t session_end = INT64_MAX;

    c3_ref<h264_compression_session> venc;
    // Atomic because the append raises it without holding the lock, while video_output lowers it
    // from the encoder's callback.
    std::atomic<int> video_in_flight{0};
    // Signalled (under lock) whenever the video input may have become ready.
    std::condition_variable video_ready_cv;
    int64_t last_video_duration = 0; // microseconds

    AVCodecContext* aenc = nullptr; // AAC only
    std::vector<float> abuf[2];     // samples not yet encoded
    // False until an audio buffer reaches into the session; that buffer's time fixes audio_pos,
    // which from then on advances by sample counts alone.
    bool audio_pos_known = false;
    int64_t audio_pos = 0; // position in the movie of abuf's first sample
    bool finishing = false;
    int64_t complete_size = 0; // fragmented: bytes on disk up to the last whole fragment

    // The encoder is shut down first because its callback holds this object as a raw pointer and
    // uses the lock, the held packet and the stream. The output file is closed by hand, since
    // avformat_free_context does not close pb.
    ~_asset_writer_impl() {
        if (venc) h264_compression_session_invalidate(venc.get());
        for (AVPacket* p : pending)
            av_packet_free(&p);
        av_packet_free(&held_video);
        if (aenc) avcodec_free_context(&aenc);
        if (fmt) {
            if (fmt->pb) avio_closep(&fmt->pb);
            avformat_free_context(fmt);
        }
    }

    // Needs the lock. Only the first reason is kept, so a follow-up error does not hide the cause.
    // The waiters are woken because a failed writer will not become ready again.
    void fail(const std::string& why) {
        if (status != ASSET_WRITER_STATUS_FAILED) {
            status = ASSET_WRITER_STATUS_FAILED;
            error = why;
        }
        video_ready_cv.notify_all();
    }

    // lock held
    int32_t write_header() {
        // Writes the header and then the packets that waited for it, in the order they arrived.
        // With video, mux calls this only once the avcC is in place; finish_writing calls it for a
        // movie whose header is still due at the end.
        AVDictionary* opts = nullptr;
        // Lets the mov muxer store metadata under freely chosen key names rather than just the
        // ones it knows.
        std::string flags = "use_metadata_tags";
        if (fragment_interval > 0) {
            // The header waits for the first fragment, which tells the edit
            // lists that hide the encoders' delays (reordering, AAC priming).
            flags += "+empty_moov+delay_moov";
            // The option counts microseconds: an interval of 2.5 seconds becomes 2500000.
            av_dict_set_int(&opts, "frag_duration", (int64_t)(fragment_interval * 1e6), 0);
        }
        av_dict_set(&opts, "movflags", flags.c_str(), 0);
        int rv = avformat_write_header(fmt, &opts);
        // avformat_write_header takes out the options it used and leaves the others in the
        // dictionary, so it has to be freed on success and on failure alike.
        av_dict_free(&opts);
        if (rv < 0) {
            fail("cannot write the movie header: " + _av_error(rv));
            cut_back();
            return TDU_ERR_IO;
        }
        header_written = true;
        while (!pending.empty()) {
            AVPacket* p = pending.front();
            pending.pop_front();
            write_packet(p);
            // av_interleaved_write_frame has already taken the data and left the packet blank, so
            // this frees just the shell. If write_packet returned early after a failure, it frees
            // the data too.
            av_packet_free(&p);
        }
        return 0;
    }

    // lock held; the packet's times are in its time_base field.
    void write_packet(AVPacket* p) {
        if (status == ASSET_WRITER_STATUS_FAILED) return;
        AVStream* st = fmt->streams[p->stream_index];
        // Video packets come in microseconds and audio packets in units of the sample rate, and
        // the muxer may replace a stream's time base when it writes the header. So the conversion
        // waits until here: 33333 microseconds become 3000 in a 1/90000 base.
        av_packet_rescale_ts(p, p->time_base, st->time_base);
        p->time_base = st->time_base;
        int rv = av_interleaved_write_frame(fmt, p);
        if (rv < 0) {
            fail("cannot write media: " + _av_error(rv));
            cut_back();
        } else if (fragment_interval > 0 && fmt->pb->error == 0) {
            // Each write is flushed: the file ends on a whole fragment.
            complete_size = avio_tell(fmt->pb);
        }
    }

    // lock held; a write failed (a full disk): the file is closed and keeps
    // only its whole fragments, so that a reader finds no broken one at its
    // end.
    void cut_back() {
        if (!fmt) return;
        // Closing comes before the truncation because it can still flush buffered bytes, which
        // would otherwise land behind the cut. It also sets pb to null, so a second call does not
        // close it again.
        if (fmt->pb) avio_closep(&fmt->pb);
        // complete_size is 0 until a packet has been written successfully, so a failure before
        // that leaves an empty file.
        if (fragment_interval > 0 && truncate(path.c_str(), complete_size) != 0)
            TDU_ERR(tdu_err_from_errno(), "asset_writer: cannot cut %s back to its last fragment",
                    path.c_str());
    }

    // lock held; takes the packet.
    void mux(AVPacket* p) {
        // The movie header needs the H.264 parameter sets, which arrive only with the first
        // encoded picture. Until then audio packets queue up in pending; without a video input the
        // first audio packet already brings the header out.
        if (!header_written) {
            pending.push_back(p);
            bool video_ready = !vst || vst->codecpar->extradata_size > 0;
            if (video_ready) write_header();
            return;
        }
        write_packet(p);
        av_packet_free(&p);
    }

    // Needs the lock. Only the first format description that yields an avcC counts; later calls
    // return at once.
    void set_avcc(format_description* fd) {
        if (vst->codecpar->extradata_size > 0 || !fd) return;
        std::vector<uint8_t> avcc;
        if (!format_description_make_h264_avcC(fd, &avcc)) return;
        // The codec parameters own this memory and release it with libavutil's allocator, so it
        // must come from av_malloc or a relative. The zeroed padding is what FFmpeg's bitstream
        // readers expect behind extradata.
        auto* data = (uint8_t*)av_mallocz(avcc.size() + AV_INPUT_BUFFER_PADDING_SIZE);
        memcpy(data, avcc.data(), avcc.size());
        vst->codecpar->extradata = data;
        vst->codecpar->extradata_size = (int)avcc.size();
    }

    // Receives each encoded picture from the compression session; refcon is the _asset_writer_impl
    // given at creation. It takes the lock itself, so code that calls into the encoder should not
    // hold the lock if the callback may run before that call returns.
    static void video_output(void* refcon, void*, int32_t status, uint32_t, sample_buffer* sample) {
        auto* me = (_asset_writer_impl*)refcon;
        {
            std::lock_guard<std::mutex> g(me->lock);
            // Counted down before the result is looked at, so a dropped or failed frame frees its
            // place too. Doing it under the lock keeps a waiter from testing the old count and
            // then sleeping through the wake-up.
            me->video_in_flight--;
        }
        me->video_ready_cv.notify_all();
        if (status < 0 || !sample) return;
        block_buffer* bb = sample_buffer_get_data_buffer(sample);
        size_t len = bb ? block_buffer_get_data_length(bb) : 0;
        if (len == 0) return;
        AVPacket* p = av_packet_alloc();
        if (!p || av_new_packet(p, (int)len) < 0) {
            av_packet_free(&p);
            return;
        }
        block_buffer_copy_data_bytes(bb, 0, len, p->data);
        // Key frames start with an IDR picture; the NAL units are 4-byte
        // length prefixed.
        for (size_t off = 0; off + 4 < len;) {
            uint32_t n = tdu_br_u32be_at(p->data + off);
            // The low five bits hold the NAL unit type, and 5 is a slice of an IDR picture.
            // Parameter sets or SEI may come before it, so the whole packet is searched.
            if ((p->data[off + 4] & 0x1f) == 5) p->flags |= AV_PKT_FLAG_KEY;
            off += 4 + (size_t)n;
        }
        std::lock_guard<std::mutex> g(me->lock);
        media_time pts = sample_buffer_get_presentation_time_stamp(sample);
        media_time dts = sample_buffer_get_decode_time_stamp(sample);
        // With a session start of 5000000, a picture at 5033333 is stored at 33333.
        p->pts = _media_time_us(pts) - me->session_start;
        p->dts = media_time_is_numeric(dts) ? _media_time_us(dts) - me->session_start : p->pts;
        p->time_base = kMicroseconds;
        p->stream_index = me->vst->index;
        // Must come before mux below: mux looks at the extradata to decide whether the header can
        // go out.
        me->set_avcc(sample_buffer_get_format_description(sample));
        // Packets leave one picture late, as a duration is the distance to the next decode time.
        // Decode times are used because presentation times can jump back when frames are
        // reordered.
        AVPacket* prev = std::exchange(me->held_video, p);
        if (prev) {
            prev->duration = p->dts - prev->dts;
            me->last_video_duration = prev->duration;
            me->mux(prev);
        }
    }

    // lock held
    void encode_audio(bool flush) {
        int channels = as.channels;
        size_t have = abuf[0].size();
        if (as.format == ASSET_WRITER_AUDIO_AAC) {
            size_t fs = (size_t)aenc->frame_size;
            size_t used = 0;
            // With a frame size of 1024 and 2500 samples queued, two frames go out and 452 samples
            // stay. On a flush a third frame carries those 452.
            while (have - used >= fs || (flush && have > used)) {
                size_t n = std::min(fs, have - used);
                AVFrame* f = av_frame_alloc();
                f->nb_samples = (int)n;
                f->format = AV_SAMPLE_FMT_FLTP;
                av_channel_layout_copy(&f->ch_layout, &aenc->ch_layout);
                f->sample_rate = as.sample_rate;
                av_frame_get_buffer(f, 0);
                for (int c = 0; c < channels; c++)
                    memcpy(f->data[c], abuf[c].data() + used, n * sizeof(float));
                // audio_pos moves on only after the loop, so the samples already used in this call
                // are added here.
                f->pts = audio_pos + (int64_t)used;
                avcodec_send_frame(aenc, f);
                av_frame_free(&f);
                used += n;
                // Emptied after each frame, so that the encoder has room to accept the next one.
                drain_aac();
            }
            for (int c = 0; c < channels; c++)
                abuf[c].erase(abuf[c].begin(), abuf[c].begin() + (long)used);
            audio_pos += (int64_t)used;
            if (flush) {
                // A null frame tells the encoder that the input is over, and it then gives out the
                // packets it still holds back. It takes no frames after that, so flush belongs
                // only at the very end.
                avcodec_send_frame(aenc, nullptr);
                drain_aac();
            }
            return;
        }
        if (have == 0) return;
        bool s16 = as.format == ASSET_WRITER_AUDIO_LPCM16;
        int bps = s16 ? 2 : 4;
        AVPacket* p = av_packet_alloc();
        av_new_packet(p, (int)(have * channels * bps));
        for (size_t i = 0; i < have; i++) {
            for (int c = 0; c < channels; c++) {
                float v = abuf[c][i];
                // Channels are interleaved here: in 16-bit stereo, sample 3 of channel 1 lies at
                // byte (3 * 2 + 1) * 2 = 14.
                uint8_t* d = p->data + (i * channels + c) * bps;
                if (s16) {
                    // Clamped first so that loud samples saturate instead of wrapping around: 1.5
                    // becomes 32767 and -1.0 becomes -32767.
                    int32_t x = (int32_t)lrintf(std::clamp(v, -1.0f, 1.0f) * 32767.0f);
                    tdu_bw_u16le_at(d, uint32_t(x));
                } else {
                    memcpy(d, &v, 4); // little-endian host
                }
            }
        }
        // PCM has no reordering or delay, so both times are simply the position of the first
        // sample.
        p->pts = p->dts = audio_pos;
        p->duration = (int64_t)have;
        p->time_base = AVRational{1, as.sample_rate};
        p->stream_index = ast->index;
        p->flags |= AV_PKT_FLAG_KEY;
        audio_pos += (int64_t)have;
        for (int c = 0; c < channels; c++)
            abuf[c].clear();
        mux(p);
    }

    // Needs the lock. Passes on the packets that are ready and stops at the first negative answer,
    // which is the normal result both when the encoder wants more input and when a flush is done.
    // Each round allocates a new packet because mux takes ownership of it.
    void drain_aac() {
        for (;;) {
            AVPacket* p = av_packet_alloc();
            if (avcodec_receive_packet(aenc, p) < 0) {
                av_packet_free(&p);
                return;
            }
            p->time_base = aenc->time_base;
            p->stream_index = ast->index;
            mux(p);
        }
    }
};

asset_writer::asset_writer() {
    clazz = &asset_writer_class;
}
asset_writer::~asset_writer() = default;

// Only records the path; the file itself is not opened until asset_writer_start_writing.
int32_t asset_writer_create(const char* path, c3_ref<asset_writer>* out) {
    if (!path || !out) return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "asset_writer: no path");
    auto w = c3_ref<asset_writer>::adopt(new asset_writer());
    w->impl = std::make_shared<_asset_writer_impl>();
    w->impl->path = path;
    *out = std::move(w);
    return 0;
}

// Must come before the start, which copies the items to the muxer.
void asset_writer_add_metadata_item(asset_writer* w, const char* key, const char* value) {
    w->impl->metadata.emplace_back(key, value);
}

// Must be set before the start: _start picks the flushing mode from it and write_header the
// fragment options.
void asset_writer_set_movie_fragment_interval(asset_writer* w, double seconds) {
    w->impl->fragment_interval = seconds;
}

int32_t asset_writer_add_video_input(asset_writer* w, const asset_writer_video_settings* s, bool realtime) {
    if (w->impl->status != ASSET_WRITER_STATUS_UNKNOWN || w->impl->has_video)
        return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "asset_writer: video input after start or twice");
    // The lower bound is 2 because _start rounds sizes down to even numbers, which would turn 1
    // into 0.
    if (s->width < 2 || s->height < 2 || s->width > 16384 || s->height > 16384)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "asset_writer: picture size %dx%d", s->width, s->height);
    w->impl->vs = *s;
    w->impl->video_realtime = realtime;
    w->impl->has_video = true;
    return 0;
}

int32_t asset_writer_add_audio_input(asset_writer* w, const asset_writer_audio_settings* s, bool realtime) {
    if (w->impl->status != ASSET_WRITER_STATUS_UNKNOWN || w->impl->has_audio)
        return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "asset_writer: audio input after start or twice");
    if (s->channels < 1 || s->channels > 2 || s->sample_rate < 1000 || s->sample_rate > 192000 ||
        s->format < ASSET_WRITER_AUDIO_AS_PUSHED || s->format > ASSET_WRITER_AUDIO_LPCM16)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "asset_writer: audio settings");
    w->impl->as = *s;
    w->impl->audio_realtime = realtime;
    w->impl->has_audio = true;
    return 0;
}

namespace {

// Called with the lock held. Sets up the muxer, the streams and the encoders and opens the file
// last, so a codec that cannot be set up does not leave an existing file at the path truncated. On
// failure, what was already created stays in the object for the destructor.
int32_t _start(_asset_writer_impl* me) {
    int rv = avformat_alloc_output_context2(&me->fmt, nullptr, "mov", me->path.c_str());
    if (rv < 0 || !me->fmt) {
        me->fail("no movie muxer: " + _av_error(rv));
        return TDU_ERR_NOT_SUPPORTED;
    }
    // Bit-exact output keeps the muxer from adding its own "encoder" item.
    me->fmt->flags |= AVFMT_FLAG_BITEXACT;
    // Has the muxer push its output to the file after each packet rather than leave it in a
    // buffer; the size kept for cut_back relies on this.
    if (me->fragment_interval > 0) me->fmt->flags |= AVFMT_FLAG_FLUSH_PACKETS;
    // Keys are compared with their case, so two that differ only in case both survive; adding the
    // same key again replaces its value.
    for (auto& [k, v] : me->metadata)
        av_dict_set(&me->fmt->metadata, k.c_str(), v.c_str(), AV_DICT_MATCH_CASE);

    if (me->has_video) {
        const asset_writer_video_settings& s = me->vs;
        me->vst = avformat_new_stream(me->fmt, nullptr);
        me->vst->time_base = {1, 90000};
        AVCodecParameters* par = me->vst->codecpar;
        par->codec_type = AVMEDIA_TYPE_VIDEO;
        par->codec_id = AV_CODEC_ID_H264;
        // 4:2:0 chroma has half the size in both directions, so an odd size is rounded down: 1921
        // becomes 1920.
        par->width = s.width & ~1;
        par->height = s.height & ~1;
        par->format = AV_PIX_FMT_YUV420P;
        if (s.par_h > 0 && s.par_v > 0) {
            par->sample_aspect_ratio = {s.par_h, s.par_v};
            me->vst->sample_aspect_ratio = par->sample_aspect_ratio;
        }
        if (s.has_transform) {
            auto* m =
                (int32_t*)av_stream_new_side_data(me->vst, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t));
            if (m) {
                // The first two columns of the display matrix are 16.16 fixed point and the third
                // is 2.30, hence 1 << 30 for its 1. A quarter turn of (0, 1, -1, 0) is stored as
                // 0, 65536, -65536, 0, and a shift of 1080 as 70778880.
                auto fx = [](double v) { return (int32_t)lrint(v * 65536.0); };
                m[0] = fx(s.transform[0]);
                m[1] = fx(s.transform[1]);
                m[2] = 0;
                m[3] = fx(s.transform[2]);
                m[4] = fx(s.transform[3]);
                m[5] = 0;
                m[6] = fx(s.transform[4]);
                m[7] = fx(s.transform[5]);
                m[8] = 1 << 30;
            }
        }
        rv = h264_compression_session_create(s.width, s.height, _asset_writer_impl::video_output, me,
                                             &me->venc);
        if (rv < 0) {
            me->fail("cannot create the video encoder");
            return rv;
        }
        h264_compression_session* e = me->venc.get();
        h264_compression_session_set_property(e, H264_PROPERTY_REAL_TIME, me->video_realtime ? 1 : 0);
        // Rates, key frame limits and profiles that are not given are not passed on, which leaves
        // the session's own choice in force.
        if (s.average_bit_rate > 0)
            h264_compression_session_set_property(e, H264_PROPERTY_AVERAGE_BIT_RATE, s.average_bit_rate);
        if (s.max_key_frame_interval > 0)
            h264_compression_session_set_property(e, H264_PROPERTY_MAX_KEY_FRAME_INTERVAL,
                                                  s.max_key_frame_interval);
        if (s.max_key_frame_interval_duration > 0)
            h264_compression_session_set_property(e, H264_PROPERTY_MAX_KEY_FRAME_INTERVAL_DURATION,
                                                  s.max_key_frame_interval_duration);
        h264_compression_session_set_property(e, H264_PROPERTY_ALLOW_FRAME_REORDERING,
                                              s.allow_frame_reordering ? 1 : 0);
        if (s.profile == 66 || s.profile == 77 || s.profile == 100)
            h264_compression_session_set_property(e, H264_PROPERTY_PROFILE_LEVEL, s.profile);
    }
    if (me->has_audio) {
        const asset_writer_audio_settings& s = me->as;
        me->ast = avformat_new_stream(me->fmt, nullptr);
        me->ast->time_base = {1, s.sample_rate};
        if (s.format == ASSET_WRITER_AUDIO_AAC) {
            const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
            me->aenc = codec ? avcodec_alloc_context3(codec) : nullptr;
            if (!me->aenc) {
                me->fail("no AAC encoder");
                return TDU_ERR_NOT_SUPPORTED;
            }
            me->aenc->sample_fmt = AV_SAMPLE_FMT_FLTP;
            me->aenc->sample_rate = s.sample_rate;
            me->aenc->bit_rate = s.bit_rate;
            // One tick per sample, so frame times are plain sample positions as encode_audio
            // counts them.
            me->aenc->time_base = {1, s.sample_rate};
            av_channel_layout_default(&me->aenc->ch_layout, s.channels);
            // The global header flag puts the AAC configuration into the extradata, where the
            // movie header needs it, instead of into the packets.
            me->aenc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER | AV_CODEC_FLAG_BITEXACT;
            rv = avcodec_open2(me->aenc, codec, nullptr);
            if (rv < 0) {
                me->fail("cannot open the AAC encoder: " + _av_error(rv));
                return TDU_ERR_NOT_SUPPORTED;
            }
            // Has to follow avcodec_open2, which fills in the extradata and the frame size.
            avcodec_parameters_from_context(me->ast->codecpar, me->aenc);
        } else {
            AVCodecParameters* par = me->ast->codecpar;
            par->codec_type = AVMEDIA_TYPE_AUDIO;
            bool s16 = s.format == ASSET_WRITER_AUDIO_LPCM16;
            par->codec_id = s16 ? AV_CODEC_ID_PCM_S16LE : AV_CODEC_ID_PCM_F32LE;
            par->sample_rate = s.sample_rate;
            av_channel_layout_default(&par->ch_layout, s.channels);
            par->bits_per_coded_sample = s16 ? 16 : 32;
            par->block_align = s.channels * (s16 ? 2 : 4);
        }
    }
    rv = avio_open(&me->fmt->pb, me->path.c_str(), AVIO_FLAG_WRITE);
    if (rv < 0) {
        me->fail(me->path + ": " + _av_error(rv));
        return TDU_ERR_IO;
    }
    me->status = ASSET_WRITER_STATUS_WRITING;
    return 0;
}

} // namespace

// Can be called once: a failed start leaves the status at FAILED, so another try is refused as
// well. A writer without inputs fails here with "no input".
int32_t asset_writer_start_writing(asset_writer* w, std::string* error) {
    _asset_writer_impl* me = w->impl.get();
    std::lock_guard<std::mutex> g(me->lock);
    if (me->status != ASSET_WRITER_STATUS_UNKNOWN) {
        if (error) *error = "already started";
        return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "asset_writer: started twice");
    }
    int32_t rv = me->has_video || me->has_audio ? _start(me) : TDU_ERR_ILLEGAL_STATE;
    if (rv < 0) {
        me->fail(me->error.empty() ? "no input" : me->error);
        if (error) *error = me->error;
    }
    return rv;
}

// Needed before the first append, which is refused without it. It should not move once media was
// added, since the times already written count from the old start.
void asset_writer_start_session(asset_writer* w, int64_t t_us) {
    std::lock_guard<std::mutex> g(w->impl->lock);
    w->impl->session_started = true;
    w->impl->session_start = t_us;
}

// Pictures at or after this time are dropped, and audio is cut at the matching sample.
void asset_writer_end_session(asset_writer* w, int64_t t_us) {
    std::lock_guard<std::mutex> g(w->impl->lock);
    w->impl->session_end = t_us;
}

int32_t asset_writer_get_status(asset_writer* w) {
    std::lock_guard<std::mutex> g(w->impl->lock);
    return w->impl->status;
}

std::string asset_writer_get_error(asset_writer* w) {
    std::lock_guard<std::mutex> g(w->impl->lock);
    return w->impl->error;
}

// A real-time input is ready with 7 frames in flight and busy with 8. An input that is not
// real-time has no such limit and is ready for as long as the writer is writing.
bool asset_writer_video_ready(asset_writer* w) {
    _asset_writer_impl* me = w->impl.get();
    std::lock_guard<std::mutex> g(me->lock);
    if (!me->has_video || me->status != ASSET_WRITER_STATUS_WRITING || me->finishing) return false;
    return !me->video_realtime || me->video_in_flight.load() < kVideoInFlightLimit;
}

// Blocks for at most timeout_ms and gives the lock up meanwhile, so the encoder's callback can get
// in. False means either that the time ran out or that the writer takes no more video; the status
// tells which.
bool asset_writer_wait_video_ready(asset_writer* w, int32_t timeout_ms) {
    _asset_writer_impl* me = w->impl.get();
    std::unique_lock<std::mutex> g(me->lock);
    auto ready = [me] {
        return me->has_video && me->status == ASSET_WRITER_STATUS_WRITING && !me->finishing &&
               (!me->video_realtime || me->video_in_flight.load() < kVideoInFlightLimit);
    };
    // A writer that can no longer take video ends the wait as well.
    auto settled = [&] { return ready() || me->status != ASSET_WRITER_STATUS_WRITING || me->finishing; };
    me->video_ready_cv.wait_for(g, std::chrono::milliseconds(timeout_ms), settled);
    return ready();
}

bool asset_writer_audio_ready(asset_writer* w) {
    _asset_writer_impl* me = w->impl.get();
    std::lock_guard<std::mutex> g(me->lock);
    return me->has_audio && me->status == ASSET_WRITER_STATUS_WRITING && !me->finishing;
}

// A picture outside the session is dropped and still answers 0, so the caller cannot tell it from
// an accepted one by the result.
int32_t asset_writer_append_pixel_buffer(asset_writer* w, pixel_buffer* pb, int64_t t_us) {
    _asset_writer_impl* me = w->impl.get();
    {
        std::lock_guard<std::mutex> g(me->lock);
        if (!me->has_video || me->status != ASSET_WRITER_STATUS_WRITING || me->finishing)
            return TDU_ERR_ILLEGAL_STATE;
        if (!me->session_started) return TDU_ERR_ILLEGAL_STATE;
        if (t_us < me->session_start || t_us >= me->session_end) return 0; // outside the session
    }
    // Raised before the call, because the callback may lower the count before encode_frame
    // returns. The lock is already released here, since that callback takes it too.
    me->video_in_flight++;
    int32_t rv = h264_compression_session_encode_frame(me->venc.get(), pb, media_time_make(t_us, 1000000),
                                                       media_time_invalid, nullptr, nullptr);
    if (rv < 0) me->video_in_flight--;
    return rv;
}

// Expects 32-bit float samples with one buffer per channel, at the rate of the input. Only the
// first buffer that reaches into the session is placed by its time stamp; later ones are joined
// directly behind it.
int32_t asset_writer_append_audio(asset_writer* w, sample_buffer* sb) {
    _asset_writer_impl* me = w->impl.get();
    std::lock_guard<std::mutex> g(me->lock);
    if (!me->has_audio || me->status != ASSET_WRITER_STATUS_WRITING || me->finishing || !me->session_started)
        return TDU_ERR_ILLEGAL_STATE;
    const audio_stream_description* asd =
        format_description_get_stream_basic_description(sample_buffer_get_format_description(sb));
    if (!asd || (int32_t)lrint(asd->sample_rate) != me->as.sample_rate)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "asset_writer: audio of another rate");
    alignas(16) uint8_t list_mem[audio_buffer_list_size(2)];
    auto* list = (audio_buffer_list*)list_mem;
    c3_ref<block_buffer> keep;
    int32_t rv = sample_buffer_get_audio_buffer_list_with_retained_block_buffer(sb, nullptr, list,
                                                                                sizeof(list_mem), 0, &keep);
    if (rv < 0) return rv;
    int64_t n = sample_buffer_get_num_samples(sb);
    int64_t skip = 0;
    if (!me->audio_pos_known) {
        int64_t t = _media_time_us(sample_buffer_get_presentation_time_stamp(sb));
        // At 48000 Hz, a first buffer starting 10000 microseconds before the session gets position
        // -480: 480 samples are skipped and the audio starts at 0.
        int64_t pos = av_rescale_rnd(t - me->session_start, me->as.sample_rate, 1000000, AV_ROUND_NEAR_INF);
        if (pos < 0) skip = -pos; // the head lies before the session
        // The buffer ends before the session begins. The position stays unknown, so the next
        // buffer is measured afresh.
        if (skip >= n) return 0;
        me->audio_pos = pos + skip;
        me->audio_pos_known = true;
    }
    int64_t end_pos = me->session_end == INT64_MAX
                          ? INT64_MAX
                          : av_rescale(me->session_end - me->session_start, me->as.sample_rate, 1000000);
    // Where the new samples will start in the movie: the position of the queue plus the samples
    // still waiting in it.
    int64_t queued = me->audio_pos + (int64_t)me->abuf[0].size();
    // From here n is the end index in the source, not a count. With an end at 48000, 47616 samples
    // placed so far and no skip, a buffer of 1024 is cut to 384; past the end n equals skip and
    // nothing is added.
    if (queued + (n - skip) > end_pos) n = std::max<int64_t>(skip, end_pos - queued + skip);
    for (int c = 0; c < me->as.channels; c++) {
        uint32_t b = std::min<uint32_t>((uint32_t)c, list->number_buffers - 1); // mono fills both channels
        const float* src = (const float*)list->buffers[b].data;
        me->abuf[c].insert(me->abuf[c].end(), src + skip, src + n);
    }
    me->encode_audio(false);
    return 0;
}

// Returns at once; the closing work runs on a detached thread that holds its own reference to the
// writer. The handler runs after a failure too, so the caller learns the outcome from the status.
void asset_writer_finish_writing(asset_writer* w, std::function<void()> handler) {
    auto keep = c3_ref<asset_writer>::retain(w);
    std::thread([keep = std::move(keep), handler = std::move(handler)]() mutable {
        _asset_writer_impl* me = keep->impl.get();
        {
            std::lock_guard<std::mutex> g(me->lock);
            // Set first so that new appends are refused and a waiting video producer gives up
            // before the encoder is emptied.
            me->finishing = true;
        }
        me->video_ready_cv.notify_all();
        // Called without the lock because the remaining pictures arrive through video_output,
        // which takes it. It must come before the held packet is taken below, or that would not be
        // the last one.
        if (me->venc) h264_compression_session_complete_frames(me->venc.get());
        {
            std::lock_guard<std::mutex> g(me->lock);
            if (AVPacket* last = std::exchange(me->held_video, nullptr)) {
                // The last picture lasts as long as the one before it.
                last->duration = me->last_video_duration;
                me->mux(last);
            }
            // A write that fails on the way cuts the file back and closes it.
            if (me->status == ASSET_WRITER_STATUS_WRITING && me->has_audio) me->encode_audio(true);
            // Reached when no packet has brought the header out yet, for instance when nothing was
            // appended.
            if (me->status == ASSET_WRITER_STATUS_WRITING && !me->header_written) me->write_header();
            if (me->status == ASSET_WRITER_STATUS_WRITING && me->header_written) {
                int rv = av_write_trailer(me->fmt);
                if (rv < 0) {
                    me->fail("cannot finish the movie: " + _av_error(rv));
                    me->cut_back();
                }
            }
            if (me->status == ASSET_WRITER_STATUS_WRITING) {
                // Closing writes out what is still buffered and so can fail on a full disk; the
                // movie counts as completed only after it succeeds.
                int rv = avio_closep(&me->fmt->pb);
                if (rv < 0) {
                    me->fail("cannot close the movie: " + _av_error(rv));
                    me->cut_back();
                } else {
                    me->status = ASSET_WRITER_STATUS_COMPLETED;
                }
            }
        }
        // The completion is the writer's end for whoever waits on it: the
        // caller may count or free what it made there. So this thread lets
        // go of the writer first; a caller that still uses the writer holds
        // a reference of its own.
        keep.reset();
        if (handler) handler();
    }).detach();
}
