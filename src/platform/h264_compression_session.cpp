#include "platform/h264_compression_session.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"
#include "foundation/tdu_thread.hpp"
#include "platform/pixel_transfer_session.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <numeric>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <stdint.h>
extern "C" {
#include <x264.h>
}

const c3_class h264_compression_session_class = {"h264_compression_session", &c3_obj_class};

namespace {

// What the properties set; read by the encoding thread when a run starts.
struct _settings {
    int32_t entropy_mode = H264_ENTROPY_MODE_CABAC;
    bool real_time = false;
    int32_t profile = H264_PROFILE_MAIN_AUTO_LEVEL;
    int32_t average_bit_rate = 0; // 0: quality-driven
    bool temporal_compression = true;
    int32_t max_key_frame_interval = H264_DEFAULT_MAX_KEY_FRAME_INTERVAL;
    double max_key_frame_interval_duration = 0;
    bool frame_reordering = false;
    int32_t max_frame_delay_count = 0; // 0: the encoder's own choice
    double expected_frame_rate = H264_DEFAULT_EXPECTED_FRAME_RATE;
};

struct _job {
    bool flush = false;
    c3_ref<pixel_buffer> image;
    int64_t pts_us = 0;
    media_time duration = media_time_invalid;
    void* refcon = nullptr;
    double frame_rate = H264_DEFAULT_EXPECTED_FRAME_RATE; // expected when the frame was queued
};

// One frame inside the encoder, found again through the picture's opaque
// pointer when its sample comes out.
struct _frame_info {
    void* refcon;
    media_time duration;
};

// Shared by the session object and its thread; the thread keeps it alive
// when the session goes away while a callback runs on the thread.
struct _core {
    std::mutex m;
    std::condition_variable work_cv; // jobs added or stopping
    std::condition_variable done_cv; // a flush finished or stopping
    std::condition_variable room_cv; // a waiting job was taken or stopping
    std::deque<_job> jobs;
    bool stopping = false;
    uint64_t flushes_requested = 0, flushes_done = 0;
    _settings settings; // guarded by m
    bool run_open = false;
    int64_t last_pts_us = 0;

    // Encoding thread only.
    int32_t width = 0, height = 0;
    h264_compression_output_callback callback = nullptr;
    void* output_refcon = nullptr;
    std::thread::id thread_id;
    x264_t* enc = nullptr;
    _settings run; // the settings of the open run (its frame rate: the one the encoder was opened with)
    double frame_rate = 0; // the rate the encoder's rate control works at now
    c3_ref<format_description> format;
    c3_ref<pixel_transfer_session> transfer;
    c3_ref<pixel_buffer> scratch;
    std::vector<std::unique_ptr<_frame_info>> in_flight;
    int64_t frames_since_key = 0, last_key_pts_us = 0;
    bool first_of_run = true;
    // The encoder counts time from the run's first picture: it takes any time
    // at or below -1 for one that goes backwards, and capture clocks may
    // give negative times.
    int64_t pts_origin_us = 0;
};

const char* _profile_name(int32_t profile) {
    switch (profile) {
    case H264_PROFILE_BASELINE_AUTO_LEVEL:
        return "baseline";
    case H264_PROFILE_HIGH_AUTO_LEVEL:
        return "high";
    default:
        return "main";
    }
}

int _kbit(double bits_per_second) {
    return std::max(1, static_cast<int>(std::lround(bits_per_second / 1000)));
}

// The rate as a fraction in thousandths of a frame, reduced.
void _fps_fraction(double rate, uint32_t* num, uint32_t* den) {
    uint32_t n = static_cast<uint32_t>(std::max(1L, std::lround(rate * 1000))), d = 1000;
    uint32_t g = std::gcd(n, d);
    *num = n / g;
    *den = d / g;
}

void _fill_params(const _core* c, x264_param_t* p) {
    const _settings& s = c->run;
    // Real time: the fastest presets that still compress well, and no
    // look-ahead, so that a frame comes out as soon as it is encoded.
    x264_param_default_preset(p, s.real_time ? "veryfast" : "medium", s.real_time ? "zerolatency" : nullptr);
    p->i_log_level = X264_LOG_WARNING;
    p->i_width = c->width;
    p->i_height = c->height;
    p->i_csp = X264_CSP_I420;
    p->b_annexb = 0;         // 4-byte length prefixes instead of start codes
    p->b_repeat_headers = 0; // parameter sets travel in the format description
    p->b_cabac = s.entropy_mode == H264_ENTROPY_MODE_CABAC;
    // In real time, a constant frame rate: with a variable one the encoder
    // learns how long a frame lasts from the next one's time and so holds
    // every frame back until the next arrives. Otherwise the rate follows
    // the presentation times. The times pass through unchanged either way.
    _fps_fraction(s.expected_frame_rate, &p->i_fps_num, &p->i_fps_den);
    if (s.real_time) {
        p->b_vfr_input = 0;
    } else {
        p->b_vfr_input = 1;
        p->i_timebase_num = 1;
        p->i_timebase_den = 1000000;
    }
    p->i_keyint_max = s.temporal_compression ? s.max_key_frame_interval : 1;
    p->i_scenecut_threshold = 0;
    p->b_open_gop = 0;
    if (s.frame_reordering) {
        // The encoder holds back as many frames as it looks ahead or may put
        // between two references, whichever is more.
        if (s.max_frame_delay_count > 0) {
            p->i_bframe = s.max_frame_delay_count;
            p->rc.i_lookahead = std::min(p->rc.i_lookahead, s.max_frame_delay_count);
            p->rc.i_lookahead = std::max(p->rc.i_lookahead, p->i_bframe);
        }
        // Without look-ahead the encoder cannot judge where B-frames pay;
        // in real time it uses them at every allowed place.
        if (s.real_time) p->i_bframe_adaptive = X264_B_ADAPT_NONE;
    } else {
        p->i_bframe = 0;
    }
    if (s.average_bit_rate > 0) {
        p->rc.i_rc_method = X264_RC_ABR;
        p->rc.i_bitrate = _kbit(s.average_bit_rate);
        // In real time, the buffer limit (one second at the average rate) is
        // what lets the rate change while the encoder runs, when the frame
        // rate does.
        if (s.real_time) {
            p->rc.i_vbv_max_bitrate = p->rc.i_bitrate;
            p->rc.i_vbv_buffer_size = p->rc.i_bitrate;
        }
    }
    // What the stream says its pictures are; _encodable converts into it.
    p->vui.i_colorprim = 1; // BT.709
    p->vui.i_transfer = 1;
    p->vui.i_colmatrix = 1;
    p->vui.b_fullrange = 0;
    x264_param_apply_profile(p, _profile_name(s.profile));
}

// Opens the encoder of a new run and makes the format description of its
// parameter sets. False when the encoder cannot be made.
bool _open(_core* c, double frame_rate) {
    {
        std::lock_guard<std::mutex> lock(c->m);
        c->run = c->settings;
    }
    c->run.expected_frame_rate = c->frame_rate = frame_rate;
    x264_param_t p;
    _fill_params(c, &p);
    c->enc = x264_encoder_open(&p);
    if (!c->enc) {
        TDU_ERR(TDU_ERR_NOT_SUPPORTED, "h264_compression_session: cannot open the encoder at %dx%d", c->width,
                c->height);
        return false;
    }
    x264_nal_t* nals = nullptr;
    int n = 0;
    if (x264_encoder_headers(c->enc, &nals, &n) < 0) n = 0;
    const uint8_t* sets[2] = {};
    size_t sizes[2] = {};
    for (int i = 0; i < n; i++) {
        int slot = nals[i].i_type == NAL_SPS ? 0 : nals[i].i_type == NAL_PPS ? 1 : -1;
        if (slot < 0 || sets[slot]) continue;
        sets[slot] = nals[i].p_payload + 4;
        sizes[slot] = static_cast<size_t>(nals[i].i_payload - 4);
    }
    c->format.reset();
    if (sets[0] && sets[1]) format_description_create_from_h264_parameter_sets(2, sets, sizes, 4, &c->format);
    c->first_of_run = true;
    return true;
}

_frame_info* _take_info(_core* c, void* opaque) {
    for (auto it = c->in_flight.begin(); it != c->in_flight.end(); ++it) {
        if (it->get() == opaque) {
            _frame_info* info = it->release();
            c->in_flight.erase(it);
            return info;
        }
    }
    return nullptr;
}

// Hands the sample of one encoded frame to the callback.
void _emit(_core* c, x264_nal_t* nals, int size, const x264_picture_t* out) {
    std::unique_ptr<_frame_info> info(_take_info(c, out->opaque));
    void* refcon = info ? info->refcon : nullptr;
    if (size <= 0 || !c->format) {
        c->callback(c->output_refcon, refcon,
                    TDU_ERR(TDU_ERR_IO, "%s", "h264_compression_session: empty frame"),
                    H264_ENCODE_INFO_ASYNCHRONOUS | H264_ENCODE_INFO_FRAME_DROPPED, nullptr);
        return;
    }
    // The payloads of one frame lie back to back; copy them out of the
    // encoder, whose memory is reused at the next call.
    c3_ref<block_buffer> data;
    size_t n = static_cast<size_t>(size);
    block_buffer_create_with_memory_block(nullptr, n, nullptr, 0, n, &data);
    block_buffer_replace_data_bytes(data.get(), nals[0].p_payload, 0, n);
    sample_timing_info timing{info ? info->duration : media_time_invalid,
                              media_time_make(out->i_pts + c->pts_origin_us, 1000000),
                              media_time_make(out->i_dts + c->pts_origin_us, 1000000)};
    c3_ref<sample_buffer> sample;
    sample_buffer_create(data.get(), c->format.get(), 1, &timing, &sample);
    c->callback(c->output_refcon, refcon, 0, H264_ENCODE_INFO_ASYNCHRONOUS, sample.get());
}

void _drop(_core* c, void* refcon, int32_t status) {
    c->callback(c->output_refcon, refcon, status,
                H264_ENCODE_INFO_ASYNCHRONOUS | H264_ENCODE_INFO_FRAME_DROPPED, nullptr);
}

// The picture as the encoder takes it: NV12 or I420 at the session's size
// and in video range as it is, anything else converted into the scratch
// buffer in the matrix and range the stream's parameter sets give (BT.709,
// video range).
pixel_buffer* _encodable(_core* c, pixel_buffer* image) {
    uint32_t f = image->format;
    if (image->width == c->width && image->height == c->height &&
        (f == PIXEL_FORMAT_420V || f == PIXEL_FORMAT_Y420))
        return image;
    if (!c->transfer) {
        if (pixel_transfer_session_create(PIXEL_TRANSFER_FILTER_BICUBIC, &c->transfer) != 0) return nullptr;
        pixel_transfer_session_set_ycbcr_matrix(c->transfer.get(), PIXEL_TRANSFER_YCBCR_MATRIX_ITU_R_709_2);
    }
    if (!c->scratch && pixel_buffer_create(PIXEL_FORMAT_420V, c->width, c->height, &c->scratch) != 0)
        return nullptr;
    if (pixel_transfer_session_transfer_image(c->transfer.get(), image, c->scratch.get()) != 0)
        return nullptr;
    return c->scratch.get();
}

// The frame rate changed while the encoder runs. Its rate control keeps
// the frame rate it was opened with, so the bit rate it aims at is scaled
// instead: the bits of one frame come out as the average rate over the new
// frame rate. The buffer stays one second at the real rate.
void _change_frame_rate(_core* c, double frame_rate) {
    c->frame_rate = frame_rate;
    if (c->run.average_bit_rate <= 0 || !c->run.real_time) return; // else the times give the rate
    x264_param_t p;
    x264_encoder_parameters(c->enc, &p);
    double scaled = c->run.average_bit_rate * c->run.expected_frame_rate / frame_rate;
    p.rc.i_bitrate = p.rc.i_vbv_max_bitrate = _kbit(scaled);
    p.rc.i_vbv_buffer_size = _kbit(c->run.average_bit_rate);
    if (x264_encoder_reconfig(c->enc, &p) < 0)
        tdu_log("h264_compression_session", TDU_LOG_WARNING,
                "h264_compression_session: WARNING: the encoder kept its rate at %g frames per second",
                c->run.expected_frame_rate);
}

void _encode(_core* c, _job& job) {
    if (!c->enc && !_open(c, job.frame_rate)) {
        _drop(c, job.refcon, TDU_ERR_NOT_SUPPORTED);
        return;
    }
    if (job.frame_rate != c->frame_rate) _change_frame_rate(c, job.frame_rate);
    pixel_buffer* image = _encodable(c, job.image.get());
    if (!image) {
        _drop(c, job.refcon, TDU_ERR_NOT_SUPPORTED);
        return;
    }
    x264_picture_t pic, out;
    x264_picture_init(&pic);
    if (c->first_of_run) c->pts_origin_us = job.pts_us;
    pic.i_pts = job.pts_us - c->pts_origin_us;
    // Key frames: the encoder places them at the frame interval itself; the
    // duration limit is ours to enforce.
    const _settings& s = c->run;
    bool key =
        c->first_of_run || c->frames_since_key >= (s.temporal_compression ? s.max_key_frame_interval : 1);
    if (!key && s.max_key_frame_interval_duration > 0 &&
        static_cast<double>(job.pts_us - c->last_key_pts_us) >= s.max_key_frame_interval_duration * 1e6) {
        key = true;
        pic.i_type = X264_TYPE_IDR;
    }
    if (key) {
        c->frames_since_key = 0;
        c->last_key_pts_us = job.pts_us;
    }
    c->frames_since_key++;
    c->first_of_run = false;

    pixel_buffer_lock_base_address(image, PIXEL_BUFFER_LOCK_READ_ONLY);
    pic.img.i_csp = image->format == PIXEL_FORMAT_Y420 ? X264_CSP_I420 : X264_CSP_NV12;
    pic.img.i_plane = image->plane_count;
    for (int32_t i = 0; i < image->plane_count; i++) {
        pic.img.plane[i] = image->planes[i].base;
        pic.img.i_stride[i] = static_cast<int>(image->planes[i].bytes_per_row);
    }
    auto info = std::make_unique<_frame_info>(_frame_info{job.refcon, job.duration});
    pic.opaque = info.get();
    c->in_flight.push_back(std::move(info));
    x264_nal_t* nals = nullptr;
    int n = 0;
    int size = x264_encoder_encode(c->enc, &nals, &n, &pic, &out);
    pixel_buffer_unlock_base_address(image, PIXEL_BUFFER_LOCK_READ_ONLY);
    job.image.reset();
    if (size < 0) {
        std::unique_ptr<_frame_info> lost(_take_info(c, pic.opaque));
        _drop(c, job.refcon,
              TDU_ERR(TDU_ERR_IO, "%s", "h264_compression_session: the encoder refused a frame"));
        return;
    }
    if (size > 0) _emit(c, nals, size, &out);
}

// Drains the frames the encoder holds back and closes it.
void _flush(_core* c) {
    if (!c->enc) return;
    while (x264_encoder_delayed_frames(c->enc) > 0) {
        x264_picture_t out;
        x264_nal_t* nals = nullptr;
        int n = 0;
        int size = x264_encoder_encode(c->enc, &nals, &n, nullptr, &out);
        if (size < 0) break;
        if (size > 0) _emit(c, nals, size, &out);
    }
    // Whatever did not come out is reported as dropped.
    while (!c->in_flight.empty()) {
        std::unique_ptr<_frame_info> info(std::move(c->in_flight.front()));
        c->in_flight.erase(c->in_flight.begin());
        _drop(c, info->refcon, TDU_ERR_IO);
    }
    x264_encoder_close(c->enc);
    c->enc = nullptr;
}

void _thread_main(std::shared_ptr<_core> c) {
    tdu_thread_set_os_name("h264 encoder");
    for (;;) {
        _job job;
        {
            std::unique_lock<std::mutex> lock(c->m);
            c->work_cv.wait(lock, [&] { return c->stopping || !c->jobs.empty(); });
            if (c->stopping) break;
            job = std::move(c->jobs.front());
            c->jobs.pop_front();
            c->room_cv.notify_all();
        }
        if (!job.flush) {
            _encode(c.get(), job);
            continue;
        }
        _flush(c.get());
        std::lock_guard<std::mutex> lock(c->m);
        c->flushes_done++;
        c->done_cv.notify_all();
    }
    if (c->enc) x264_encoder_close(c->enc);
    c->enc = nullptr;
}

struct _x264_session final : h264_compression_session {
    std::shared_ptr<_core> core;
    std::thread thread;

    ~_x264_session() override { invalidate(); }

    int32_t set_property(h264_session_property key, double v) override {
        std::lock_guard<std::mutex> lock(core->m);
        if (core->stopping || (core->run_open && key != H264_PROPERTY_EXPECTED_FRAME_RATE))
            return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "h264_compression_session: property %d set while encoding",
                           static_cast<int>(key));
        _settings& s = core->settings;
        bool integral = std::isfinite(v) && v == std::floor(v);
        bool flag = v == 0 || v == 1;
        auto bad = [&] {
            return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "h264_compression_session: bad value %g for property %d",
                           v, static_cast<int>(key));
        };
        switch (key) {
        case H264_PROPERTY_ENTROPY_MODE:
            if (!flag) return bad();
            s.entropy_mode = static_cast<int32_t>(v);
            return 0;
        case H264_PROPERTY_REAL_TIME:
            if (!flag) return bad();
            s.real_time = v != 0;
            return 0;
        case H264_PROPERTY_PROFILE_LEVEL:
            if (v != H264_PROFILE_BASELINE_AUTO_LEVEL && v != H264_PROFILE_MAIN_AUTO_LEVEL &&
                v != H264_PROFILE_HIGH_AUTO_LEVEL)
                return bad();
            s.profile = static_cast<int32_t>(v);
            return 0;
        case H264_PROPERTY_AVERAGE_BIT_RATE:
            if (!integral || v < 1000 || v > INT32_MAX) return bad();
            s.average_bit_rate = static_cast<int32_t>(v);
            return 0;
        case H264_PROPERTY_ALLOW_TEMPORAL_COMPRESSION:
            if (!flag) return bad();
            s.temporal_compression = v != 0;
            return 0;
        case H264_PROPERTY_MAX_KEY_FRAME_INTERVAL:
            if (!integral || v < 1 || v > 100000) return bad();
            s.max_key_frame_interval = static_cast<int32_t>(v);
            return 0;
        case H264_PROPERTY_MAX_KEY_FRAME_INTERVAL_DURATION:
            if (!std::isfinite(v) || v < 0) return bad();
            s.max_key_frame_interval_duration = v;
            return 0;
        case H264_PROPERTY_ALLOW_FRAME_REORDERING:
            if (!flag) return bad();
            s.frame_reordering = v != 0;
            return 0;
        case H264_PROPERTY_MAX_FRAME_DELAY_COUNT:
            if (!integral || v < 1 || v > 16) return bad();
            s.max_frame_delay_count = static_cast<int32_t>(v);
            return 0;
        case H264_PROPERTY_EXPECTED_FRAME_RATE:
            if (!std::isfinite(v) || v <= 0 || v > 1000) return bad();
            s.expected_frame_rate = v;
            return 0;
        }
        return bad();
    }

    int32_t encode_frame(pixel_buffer* image, media_time pts, media_time duration, void* refcon,
                         uint32_t* info_flags) override {
        if (info_flags) *info_flags = 0;
        if (!image || !media_time_is_numeric(pts) || pts.timescale <= 0)
            return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s",
                           "h264_compression_session: frame without picture or time");
        tdu_media_cmtime_to_us_helper conv;
        tdu_media_cmtime_to_us_helper_init(&conv);
        int64_t pts_us = tdu_media_cmtime_to_us(&conv, pts);
        std::unique_lock<std::mutex> lock(core->m);
        // A live source gives frames at its own pace: when the encoder falls
        // behind, the caller waits here, so its queue stays busy and the
        // frames it cannot take are dropped before they reach us instead of
        // piling up (memory and delay without bound).
        core->room_cv.wait(lock, [&] { return core->stopping || core->jobs.size() < H264_MAX_WAITING_JOBS; });
        if (core->stopping)
            return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "h264_compression_session: invalidated");
        if (core->run_open && pts_us <= core->last_pts_us)
            return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT,
                           "h264_compression_session: presentation time %lld us does not follow %lld us",
                           static_cast<long long>(pts_us), static_cast<long long>(core->last_pts_us));
        core->run_open = true;
        core->last_pts_us = pts_us;
        core->jobs.push_back(_job{false, c3_ref<pixel_buffer>::retain(image), pts_us, duration, refcon,
                                  core->settings.expected_frame_rate});
        core->work_cv.notify_one();
        if (info_flags) *info_flags = H264_ENCODE_INFO_ASYNCHRONOUS;
        return 0;
    }

    int32_t complete_frames() override {
        TDU_ASSERT(std::this_thread::get_id() != core->thread_id);
        std::unique_lock<std::mutex> lock(core->m);
        if (core->stopping)
            return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "h264_compression_session: invalidated");
        _job flush;
        flush.flush = true;
        core->jobs.push_back(std::move(flush));
        uint64_t target = ++core->flushes_requested;
        core->work_cv.notify_one();
        core->done_cv.wait(lock, [&] { return core->stopping || core->flushes_done >= target; });
        core->run_open = false;
        return core->flushes_done >= target
                   ? 0
                   : TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "h264_compression_session: invalidated");
    }

    void invalidate() override {
        std::deque<_job> dropped;
        {
            std::lock_guard<std::mutex> lock(core->m);
            core->stopping = true;
            dropped.swap(core->jobs);
            core->work_cv.notify_all();
            core->done_cv.notify_all();
            core->room_cv.notify_all();
        }
        if (!thread.joinable()) return;
        // From the session's own thread (the last reference went in a
        // callback) the thread ends by itself after the callback.
        if (std::this_thread::get_id() == thread.get_id())
            thread.detach();
        else
            thread.join();
    }
};

int32_t _even(int32_t v, const char* what) {
    if (v % 2 == 0) return v;
    tdu_log("h264_compression_session", TDU_LOG_WARNING,
            "h264_compression_session: WARNING: odd %s %d rounded down to %d", what, v, v - 1);
    return v - 1;
}

} // namespace

int32_t h264_compression_session_create(int32_t width, int32_t height,
                                        h264_compression_output_callback callback, void* output_refcon,
                                        c3_ref<h264_compression_session>* out) {
    if (width < 2 || height < 2 || width > 16384 || height > 16384 || !callback)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "h264_compression_session: bad size %dx%d or no callback",
                       width, height);
    auto* s = new (std::nothrow) _x264_session();
    auto core = std::shared_ptr<_core>(new (std::nothrow) _core());
    if (!s || !core)
        TDU_FATAL(tdu_err_from_sys(ENOMEM), "%s", "cannot alloc h264_compression_session object");
    s->width = core->width = _even(width, "width");
    s->height = core->height = _even(height, "height");
    s->output_callback = core->callback = callback;
    s->output_refcon = core->output_refcon = output_refcon;
    s->core = core;
    s->thread = std::thread(_thread_main, core);
    core->thread_id = s->thread.get_id();
    *out = c3_ref<h264_compression_session>::adopt(s);
    return 0;
}

int32_t h264_compression_session_set_property(h264_compression_session* s, h264_session_property key,
                                              double value) {
    return s->set_property(key, value);
}

int32_t h264_compression_session_encode_frame(h264_compression_session* s, pixel_buffer* image,
                                              media_time pts, media_time duration, void* source_frame_refcon,
                                              uint32_t* info_flags) {
    return s->encode_frame(image, pts, duration, source_frame_refcon, info_flags);
}

int32_t h264_compression_session_complete_frames(h264_compression_session* s) {
    return s->complete_frames();
}

void h264_compression_session_invalidate(h264_compression_session* s) {
    s->invalidate();
}
