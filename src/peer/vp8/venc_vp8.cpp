/*
 * Turns incoming pictures into VP8 partitions and sends them as RTP packets. A pushed frame first
 * takes up a pending quality index and makes sure the codec runs, is then wrapped directly or
 * converted into the reusable picture, and goes through _encode, which hands each output partition
 * to venc_vp8_packetise. The libvpx configuration outlives the codec: _setup and _apply_quality
 * edit it, _open starts from it, and _close leaves it in place for a restart. A size change must
 * therefore go through _close and _setup before the next _open. Only the quality index and the
 * level meter cross queues, through atomics.
 */
#include "peer/vp8/venc_vp8.hpp"

#include "foundation/tdu_bw.hpp"
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"
#include "foundation/tdu_thread.hpp"
#include "peer/vp8/i420_conv.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

const c3_class venc_vp8_class = {"venc_vp8", &mflow_venc_class};

// The context is valid only while open is true. The configuration is meaningful from creation on
// and survives closing, so the getters and a later restart can rely on it. The image is only a
// descriptor over planes that belong to someone else.
struct _venc_vp8_codec {
    vpx_codec_ctx_t ctx{};
    vpx_codec_enc_cfg_t cfg{};
    vpx_image_t img{};
    bool open = false;
};

namespace {

constexpr int32_t CMD_ROOM = 1456; // extension bytes of a full packet: 1472 - 16 header bytes

// A live source encodes in libvpx's real-time mode at a fixed speed, on one
// thread. The best-quality deadline (0) cannot keep 30 frames per second at
// 1280x720 on two cores and overshoots the bit rate many times over (each key
// frame comes out at the lowest quantiser); a positive speed would be a time
// budget that follows the machine's load; two encoder threads fed at 30
// frames per second stall now and then.
constexpr unsigned long DEADLINE = VPX_DL_REALTIME;
constexpr int CPU_USED = -6;
constexpr unsigned THREADS = 1;

// Reads the error out of the codec context, so it has to run before vpx_codec_destroy on that
// context.
void _print_codec_error(venc_vp8* me, const char* what) {
    tdu_log("venc_vp8", TDU_LOG_ERROR, "%s: %s", what, vpx_codec_error(&me->codec->ctx));
    const char* detail = vpx_codec_error_detail(&me->codec->ctx);
    if (detail) tdu_log("venc_vp8", TDU_LOG_ERROR, "    %s", detail);
}

// The configuration in one line: every stream start prints it.
void _print_config(const vpx_codec_enc_cfg_t& c) {
    // The fields have mixed signed, unsigned and enum types; widening them all to long long lets
    // one loop print them.
    const std::pair<const char*, long long> fields[] = {
        {"g_usage", c.g_usage},
        {"g_threads", c.g_threads},
        {"g_profile", c.g_profile},
        {"g_w", c.g_w},
        {"g_h", c.g_h},
        {"g_timebase.num", c.g_timebase.num},
        {"g_timebase.den", c.g_timebase.den},
        {"g_error_resilient", c.g_error_resilient},
        {"g_pass", c.g_pass},
        {"g_lag_in_frames", c.g_lag_in_frames},
        {"rc_dropframe_thresh", c.rc_dropframe_thresh},
        {"rc_resize_allowed", c.rc_resize_allowed},
        {"rc_resize_up_thresh", c.rc_resize_up_thresh},
        {"rc_resize_down_thresh", c.rc_resize_down_thresh},
        {"rc_end_usage", c.rc_end_usage},
        {"rc_target_bitrate", c.rc_target_bitrate},
        {"rc_min_quantizer", c.rc_min_quantizer},
        {"rc_max_quantizer", c.rc_max_quantizer},
        {"rc_undershoot_pct", c.rc_undershoot_pct},
        {"rc_overshoot_pct", c.rc_overshoot_pct},
        {"rc_buf_sz", c.rc_buf_sz},
        {"rc_buf_initial_sz", c.rc_buf_initial_sz},
        {"rc_buf_optimal_sz", c.rc_buf_optimal_sz},
        {"kf_mode", c.kf_mode},
        {"kf_min_dist", c.kf_min_dist},
        {"kf_max_dist", c.kf_max_dist},
        {"ts_number_layers", c.ts_number_layers},
    };
    std::string text = "vp8 config:";
    for (const auto& f : fields)
        text += std::string(" ") + f.first + "=" + std::to_string(f.second);
    tdu_log("venc_vp8", TDU_LOG_INFO, "%s", text.c_str());
}

// Target in kbit/s for a quality index, which must be 0 to 63. With the normal base of 400, index
// 32 has factor 1 and gives 400, index 40 gives 800, and index 0 gives 25, which is raised to the
// floor of 100. With a high-quality base of 2380, index 48 gives 2380 and index 0 gives 297.
int32_t _bitrate(const venc_vp8* me, int32_t index) {
    const float* table = me->params.high_quality ? me->high_quality_table : me->normal_table;
    int32_t rate = static_cast<int32_t>(static_cast<float>(me->base_target) * table[index]);
    return rate < 100 ? 100 : rate > 2000000 ? 2000000 : rate;
}

// The configuration for pictures of width x height: the factor, the token
// partitions, the base target and the encoded size.
void _setup(venc_vp8* me, int32_t width, int32_t height) {
    // Only some fields are overwritten here; the rest keep the libvpx defaults loaded at creation.
    // The codec must be closed when this runs, since nothing here passes the new values to a
    // running one.
    vpx_codec_enc_cfg_t& cfg = me->codec->cfg;
    int32_t d = me->params.downscale < 1 ? 1 : me->params.downscale > 4 ? 4 : me->params.downscale;
    // A factor has to divide both sides. A request of 3 for 1280x720 fails on the width, so 4 is
    // used and 320x180 is encoded. The requested factor in params stays as it was, so a later
    // picture size is tried with it again.
    if (width % d != 0 || height % d != 0) {
        TDU_LOG_LIMITED("venc_vp8", TDU_LOG_WARNING,
                        "WARNING: computed downscale of %d is not applicable to frame of %dx%d", d, width,
                        height);
        d = 4;
    }
    me->factor = d;
    me->params.width = width;
    me->params.height = height;
    cfg.kf_mode = VPX_KF_AUTO;
    cfg.kf_min_dist = 0;
    // _encode passes no flags and so never asks for a key frame itself; this short distance bounds
    // how long a receiver that lost data waits for a fresh start.
    cfg.kf_max_dist = 7;
    cfg.g_error_resilient = VPX_ERROR_RESILIENT_PARTITIONS;
    // With no lag, the output of a picture is available right after its encode call. _encode
    // depends on that, because it drains the output under the timestamp of the picture just given.
    cfg.g_lag_in_frames = 0;
    cfg.g_threads = THREADS;
    if (me->params.high_quality) {
        me->token_partitions = 4;
        cfg.rc_min_quantizer = 17;
        cfg.rc_max_quantizer = 63;
        cfg.rc_end_usage = VPX_CBR;
        cfg.g_usage = 16;
        // The base follows the reduced height: 1280x720 with factor 2 is 360 lines high and gets
        // 2380, with factor 4 it is 180 lines high and gets 1542.
        me->base_target = height / d < 360 ? 1542 : 2380;
    } else {
        me->token_partitions = 2;
        me->base_target = 400;
    }
    // An index applied earlier survives a change of picture size: the rate is derived again from
    // the new base instead of falling back to it.
    cfg.rc_target_bitrate =
        static_cast<unsigned>(me->quality < 0 ? me->base_target : _bitrate(me, me->quality));
    cfg.g_w = static_cast<unsigned>(width / d);
    cfg.g_h = static_cast<unsigned>(height / d);
    tdu_log("venc_vp8", TDU_LOG_INFO, "vp8_encoder: default_rc_target_bitrate=%dkbps size=%dx%d",
            me->base_target, cfg.g_w, cfg.g_h);
    _print_config(cfg);
}

// Does nothing when the codec is not open, so the end of the stream, a size change and the
// destructor can all call it in any order. The picture is kept for reuse.
void _close(venc_vp8* me) {
    _venc_vp8_codec* c = me->codec.get();
    if (!c->open) return;
    // The descriptor wraps memory it does not own, or is still zeroed when no frame came, so this
    // releases no plane.
    vpx_img_free(&c->img);
    if (vpx_codec_destroy(&c->ctx) != VPX_CODEC_OK)
        tdu_log("venc_vp8", TDU_LOG_ERROR, "venc_vp8: failed to destroy codec");
    c->open = false;
}

// Starts libvpx with the current configuration; false (printed) on failure.
bool _open(venc_vp8* me) {
    _venc_vp8_codec* c = me->codec.get();
    if (c->open) return true;
    // The output-partition flag makes libvpx deliver each partition as its own packet with its
    // index, which venc_vp8_packetise needs for the payload descriptor and the marker.
    if (vpx_codec_enc_init(&c->ctx, vpx_codec_vp8_cx(), &c->cfg, VPX_CODEC_USE_OUTPUT_PARTITION) !=
        VPX_CODEC_OK) {
        _print_codec_error(me, "Failed to initialize encoder"); // libvpx has cleaned up
        return false;
    }
    vp8e_token_partitions tp;
    // _setup chooses 2 or 4; the value must be one of the counts VP8 has a setting for.
    switch (me->token_partitions) {
    case 1:
        tp = VP8_ONE_TOKENPARTITION;
        break;
    case 2:
        tp = VP8_TWO_TOKENPARTITION;
        break;
    case 4:
        tp = VP8_FOUR_TOKENPARTITION;
        break;
    case 8:
        tp = VP8_EIGHT_TOKENPARTITION;
        break;
    default:
        TDU_ASSERT(!"Unsupported number of partitions");
    }
    if (vpx_codec_control(&c->ctx, VP8E_SET_TOKEN_PARTITIONS, static_cast<int>(tp)) != VPX_CODEC_OK ||
        vpx_codec_control(&c->ctx, VP8E_SET_CPUUSED, CPU_USED) != VPX_CODEC_OK) {
        _print_codec_error(me, "Failed to initialize encoder");
        // open is still false here, so _close would skip this context; it has to be destroyed on
        // the spot or it would leak at the next attempt.
        vpx_codec_destroy(&c->ctx);
        return false;
    }
    int32_t w = static_cast<int32_t>(c->cfg.g_w), h = static_cast<int32_t>(c->cfg.g_h);
    // The conversions fill a picture of exactly the encoded size. A restart at the same size
    // reuses the old one; otherwise it is let go before the new one is allocated. Unlike a libvpx
    // failure, a failed allocation ends the process.
    if (!me->picture || me->picture->width != w || me->picture->height != h) {
        me->picture.reset();
        int32_t rc = pixel_buffer_create(PIXEL_FORMAT_Y420, w, h, &me->picture);
        if (rc < 0) TDU_FATAL(rc, "%s", "venc_vp8: cannot allocate the encoder picture");
    }
    c->open = true;
    return true;
}

// Applies the pending quality index; the codec is reconfigured only when the
// bit rate changes.
void _apply_quality(venc_vp8* me) {
    // Taking the index and leaving -1 behind applies each request once. When several arrive
    // between two frames, only the newest counts.
    int32_t index = me->pending_quality.exchange(-1);
    if (index < 0) return;
    me->quality = index;
    vpx_codec_enc_cfg_t& cfg = me->codec->cfg;
    unsigned rate = static_cast<unsigned>(_bitrate(me, index));
    if (rate == cfg.rc_target_bitrate) return;
    unsigned before = cfg.rc_target_bitrate;
    cfg.rc_target_bitrate = rate;
    if (!me->codec->open) return; // taken up when the codec starts
    if (vpx_codec_enc_config_set(&me->codec->ctx, &cfg) != VPX_CODEC_OK) {
        _print_codec_error(me, "venc_vp8: failed to set the bit rate");
        // Puts back the rate the codec still runs with, so the getter stays truthful and a later
        // request for the same rate is not mistaken for no change.
        cfg.rc_target_bitrate = before;
        return;
    }
    ++me->reconfigurations;
}

// What every frame goes through before its picture is filled: the quality,
// the contract, a running codec. False when the frame is to be dropped.
bool _prepare(venc_vp8* me) {
    // Comes before _open, so that a codec about to start already gets the new rate.
    _apply_quality(me);
    TDU_ASSERT(me->started);
    if (_open(me)) return true;
    TDU_LOG_LIMITED("venc_vp8", TDU_LOG_WARNING, "venc_vp8: drop frame, the encoder is not running");
    return false;
}

// Encodes one picture and sends its partitions before returning. The image may point into the
// caller's planes, so they must stay valid during the call.
void _encode(venc_vp8* me, int64_t pts_us, vpx_image_t* img) {
    if (!img) return; // dropped
    _venc_vp8_codec* c = me->codec.get();
    // Set before any partition is sent, since all packets of a picture share it. The low 32 bits
    // of microseconds wrap after about 71.6 minutes.
    tdu_bw_u32be_at(me->sender->timestamp, static_cast<uint32_t>(pts_us));
    // libvpx gets a running count with a duration of 1 instead of the presentation time. The count
    // moves on only after a successful encode, so dropped pictures leave no gap in it.
    if (vpx_codec_encode(&c->ctx, img, me->frame_counter, 1, 0, DEADLINE) != VPX_CODEC_OK) {
        _print_codec_error(me, "Failed to encode frame");
        return;
    }
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&c->ctx, &iter)) {
        if (pkt->kind == VPX_CODEC_CX_FRAME_PKT) {
            venc_vp8_packetise(me, static_cast<const uint8_t*>(pkt->data.frame.buf),
                               static_cast<int32_t>(pkt->data.frame.sz), pkt->data.frame.partition_id);
        } else {
            TDU_LOG_LIMITED("venc_vp8", TDU_LOG_WARNING, "venc_vp8: unhandled packet type %d",
                            static_cast<int>(pkt->kind));
        }
    }
    ++me->frame_counter;
}

// The image descriptor over planes of the encoded size. Wrapping given memory
// allocates nothing. NULL (printed) when libvpx refuses the descriptor.
vpx_image_t* _wrap(venc_vp8* me, vpx_img_fmt_t fmt, uint8_t* y, uint8_t* u, uint8_t* v, int y_stride,
                   int uv_stride) {
    vpx_image_t* img = &me->codec->img;
    // libvpx works out planes and strides as if the picture were one contiguous block at y; the
    // real ones are put in afterwards. An alignment of 1 keeps it from demanding padded rows.
    if (!vpx_img_wrap(img, fmt, me->codec->cfg.g_w, me->codec->cfg.g_h, 1, y)) {
        TDU_LOG_LIMITED("venc_vp8", TDU_LOG_ERROR, "vpx_img_wrap() failed");
        return nullptr;
    }
    img->planes[0] = y;
    img->planes[1] = u;
    img->planes[2] = v;
    img->stride[0] = y_stride;
    img->stride[1] = img->stride[2] = uv_stride;
    return img;
}

// The row length of the first chroma plane is used for both, so the two must have equal strides.
vpx_image_t* _wrap_picture(venc_vp8* me) {
    const pixel_buffer_plane* p = me->picture->planes;
    return _wrap(me, VPX_IMG_FMT_I420, p[0].base, p[1].base, p[2].base, static_cast<int>(p[0].bytes_per_row),
                 static_cast<int>(p[1].bytes_per_row));
}

// Opening the codec here spares the first frame the start-up work. started is set even when that
// fails, because _prepare asserts it and then retries the opening.
void _begin(mflow_vpushable* p) {
    auto* me = static_cast<venc_vp8*>(p);
    _open(me); // a failure is printed; the next frame tries again
    me->started = 1;
    rtp_sdr_stream_begin(me->sender);
}

// Nothing to take over: the size comes from the creation parameters and from native frames.
void _set_frame_info(mflow_vpushable*, int, float, float) {}

void _set_time_base(mflow_vpushable* p, int32_t value) {
    static_cast<venc_vp8*>(p)->time_base = static_cast<uint32_t>(value);
}

// The call carries no picture size, so the planes must hold a picture of the size in params.
void _push_raw_frame(mflow_vpushable* p, int64_t pts_us, int layout, int stride, uint8_t* plane0,
                     uint8_t* plane1, uint8_t* plane2) {
    auto* me = static_cast<venc_vp8*>(p);
    if (!_prepare(me)) return;
    vpx_image_t* img;
    if (layout == MFLOW_VFRAME_LAYOUT_420_BIPLANAR && me->factor == 1) {
        // libvpx reads bi-planar 4:2:0 itself.
        img = _wrap(me, VPX_IMG_FMT_NV12, plane0, plane1, plane1 + 1, stride, stride);
    } else if (i420_conv_from_raw(me->picture.get(), layout, stride, plane0, plane1, plane2, me->factor) ==
               0) {
        img = _wrap_picture(me);
    } else {
        TDU_LOG_LIMITED("venc_vp8", TDU_LOG_WARNING, "venc_vp8: ignore frame with unsupported type %d",
                        layout);
        return;
    }
    _encode(me, pts_us, img);
}

void _push_native_frame(mflow_vpushable* p, int64_t pts_us, pixel_buffer* frame) {
    auto* me = static_cast<venc_vp8*>(p);
    int32_t w = pixel_buffer_get_width(frame), h = pixel_buffer_get_height(frame);
    // Checked before the format is looked at, because the raw path further down cannot notice a
    // new size.
    if (w != me->params.width || h != me->params.height) {
        tdu_log("venc_vp8", TDU_LOG_INFO,
                "venc_vp8: frame of %dx%d in a stream of %dx%d, re-initialising the encoder", w, h,
                me->params.width, me->params.height);
        _close(me);
        _setup(me, w, h);
    }
    if (pixel_buffer_get_pixel_format_type(frame) != PIXEL_FORMAT_BGRA) {
        mflow_vpushable_push_native_as_raw(p, pts_us, frame);
        return;
    }
    if (!_prepare(me)) return;
    pixel_buffer_lock_base_address(frame, PIXEL_BUFFER_LOCK_READ_ONLY);
    i420_conv_from_bgra(me->picture.get(), pixel_buffer_get_base_address(frame),
                        static_cast<ptrdiff_t>(pixel_buffer_get_bytes_per_row(frame)), me->factor);
    // The pixels now sit in the encoder's own picture, so the frame can be unlocked before the
    // slower encoding.
    pixel_buffer_unlock_base_address(frame, PIXEL_BUFFER_LOCK_READ_ONLY);
    _encode(me, pts_us, _wrap_picture(me));
}

void _end(mflow_vpushable* p) {
    auto* me = static_cast<venc_vp8*>(p);
    _close(me);
    me->started = 0;
    rtp_sdr_stream_end(me->sender);
}

// Callable from any queue. Clamping to 0..63 keeps the index inside the rate tables and keeps a
// negative value from being read as the -1 that means no request.
void _set_control_value(mflow_venc* e, int value) {
    static_cast<venc_vp8*>(e)->pending_quality.exchange(value < 0 ? 0 : value > 63 ? 63 : value);
}

void _vumeter_set_level(mflow_vumeter* v, int level) {
    auto* me = static_cast<venc_vp8*>(v->owner.get());
    // The level is stored before the flag, so whoever sees the flag set reads this level or a
    // newer one.
    me->vu_level.store(level);
    me->vu_pending.store(1);
}

// The time word, then the VU word when it was counted in, just before the
// packet leaves. The flag is cleared before the level is read, so that a
// level set meanwhile is carried by a later packet, not lost.
void _put_words(venc_vp8* me, uint8_t* p, bool vu) {
    // Unsigned subtraction stays right when the 32-bit clock wraps: a base of 0xFFFFFFF0 and a
    // clock of 0x10 give 0x20.
    tdu_bw_u32le_at(p, static_cast<uint32_t>(tdu_mtime_us()) - me->time_base);
    if (vu) {
        me->vu_pending.store(0);
        tdu_bw_u32le_at(p + 4, static_cast<uint32_t>(me->vu_level.load()));
    }
}

} // namespace

venc_vp8::venc_vp8() {
    clazz = &venc_vp8_class;
}

venc_vp8::~venc_vp8() {
    if (codec) _close(this);
}

c3_ref<venc_vp8> venc_vp8_create(const venc_vp8_stream_params* params, _rtp_sender* sender) {
    TDU_ASSERT(params && sender);
    auto* me = new (std::nothrow) venc_vp8();
    if (!me) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "cannot allocate an venc_vp8 object");
    // From here the reference owns the object, so the early return below frees it.
    auto ref = c3_ref<venc_vp8>::adopt(me);
    me->codec.reset(new (std::nothrow) _venc_vp8_codec());
    if (!me->codec) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "cannot allocate an venc_vp8 object");
    me->sender = sender;
    me->ppcp = sender->ppcp;
    me->media = sender->media;
    me->params = *params;
    me->begin = _begin;
    me->set_frame_info = _set_frame_info;
    me->set_time_base = _set_time_base;
    me->push_raw_frame = _push_raw_frame;
    me->push_native_frame = _push_native_frame;
    me->end = _end;
    me->set_control_value = _set_control_value;
    for (int i = 0; i < 64; ++i) {
        me->normal_table[i] = std::pow(2.0f, static_cast<float>(i - 32) / 8.0f);
        me->high_quality_table[i] = std::pow(2.0f, static_cast<float>(i - 48) / 16.0f);
    }
    // Must precede _setup, which adjusts these defaults; loading them later would wipe the size
    // and the rate.
    vpx_codec_err_t rc = vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &me->codec->cfg, 0);
    if (rc != VPX_CODEC_OK) {
        tdu_log("venc_vp8", TDU_LOG_ERROR, "venc_vp8: failed to get config: %s", vpx_codec_err_to_string(rc));
        return nullptr;
    }
    _setup(me, params->width, params->height);
    return ref;
}

c3_ref<mflow_vumeter> venc_vp8_create_vumeter(venc_vp8* me) {
    c3_ref<mflow_vumeter> v = mflow_vumeter_create();
    if (!v) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "cannot allocate an venc_vp8 level meter");
    // _vumeter_set_level casts the owner back to venc_vp8, so this meter must not be given an
    // owner of another type.
    mflow_vumeter_set_owner(v.get(), me);
    v->set_level = _vumeter_set_level;
    return v;
}

// Builds headers in the encoder's one buffer, which is rewritten for each packet; a send must be
// done with those bytes when it returns. An empty partition still goes out as one packet, so the
// marker is not lost when the last partition has no data.
void venc_vp8_packetise(venc_vp8* me, const uint8_t* p, int32_t s, int32_t k) {
    _rtp_sender* tx = me->sender;
    uint8_t* buf = me->header;
    // Index 0 is the first partition and the token partitions follow as 1 to token_partitions, so
    // with four of them index 4 is the last.
    const bool last_partition = k == me->token_partitions;
    com_ops_tx_update(me->media);
    // Read once: the profile bits, the extension length and the word written must agree even if a
    // level arrives meanwhile. Such a level stays pending.
    const bool vu = me->vu_pending.load() != 0;
    const int32_t words = 4 + (vu ? 4 : 0);
    const uint16_t profile = RTP_EXT_PROFILE | RTP_EXT_TIME | (vu ? RTP_EXT_VU : 0);

    // Header length of the first packet: 12 without an extension, else 16 +
    // the words + the command bytes.
    int32_t ext = 0, cmd = 0;
    if (!rtp_sdr_send_commands_apart(tx) && ppcp_tx_begin(me->ppcp)) {
        cmd = ppcp_tx_get_size(me->ppcp, CMD_ROOM - words);
        // With the time word alone, up to 8 command bytes ride along and 9 make 13 and go ahead;
        // with the VU word as well, the limit is 4.
        if (words + cmd >= 13) {
            // More than an acknowledgement: a command packet goes ahead, and
            // the partition's packets carry no extension.
            rtp_sdr_put_header_with_ext(tx, buf, RTP_PT_COMMAND, false, profile, words + cmd);
            ppcp_tx_get_data(me->ppcp, cmd, buf + 16 + words);
            ppcp_tx_end(me->ppcp);
            _put_words(me, buf + 16, vu);
            com_ops_send(me->media, buf, 16 + words + cmd);
        } else {
            ext = words + cmd;
        }
    } else if (k == 0) {
        // Later partitions without commands carry no words, so a pending level waits for a packet
        // that does.
        ext = words;
    }
    const int32_t h = ext ? 16 + ext : RTP_HEADER_SIZE;

    // One byte is kept for the payload descriptor. With datagrams of 1472 bytes and only the time
    // word, h is 20 and the first packet takes 1451 bytes; a partition of 3000 bytes then goes out
    // as 1451, 1459 and 90.
    int32_t n = s < RTP_MAX_DATAGRAM - h - 1 ? s : RTP_MAX_DATAGRAM - h - 1;
    rtp_sdr_put_header_with_ext(tx, buf, RTP_PT_VIDEO, last_partition && n == s, profile, ext);
    // cmd stays set when the commands went ahead in their own packet; ext is 0 then, which keeps
    // them from being fetched a second time.
    if (cmd && ext) {
        ppcp_tx_get_data(me->ppcp, cmd, buf + 16 + words);
        ppcp_tx_end(me->ppcp);
    }
    buf[h] = static_cast<uint8_t>(k | VENC_VP8_DESC_START);
    // Written last, so that the time is taken as close to sending as possible.
    if (ext) _put_words(me, buf + 16, vu);
    iovec iov[2] = {{buf, static_cast<size_t>(h + 1)}, {const_cast<uint8_t*>(p), static_cast<size_t>(n)}};
    com_ops_send_iov(me->media, iov, 2);

    // The rest, each packet a 12-byte header and the descriptor in front of
    // its part.
    for (int32_t off = n; off < s; off += n) {
        n = s - off < RTP_MAX_DATAGRAM - 13 ? s - off : RTP_MAX_DATAGRAM - 13;
        rtp_sdr_put_header(tx, buf, RTP_PT_VIDEO, last_partition && off + n == s);
        // Without the start bit: partition 2 begins with 0x12 and goes on with 0x02.
        buf[RTP_HEADER_SIZE] = static_cast<uint8_t>(k);
        iovec rest[2] = {{buf, 13}, {const_cast<uint8_t*>(p + off), static_cast<size_t>(n)}};
        com_ops_send_iov(me->media, rest, 2);
    }
}

void venc_vp8_get_encoded_size(const venc_vp8* me, int32_t* width, int32_t* height) {
    *width = static_cast<int32_t>(me->codec->cfg.g_w);
    *height = static_cast<int32_t>(me->codec->cfg.g_h);
}

// The rate configured in kbit/s, not a measured one; it is available before the codec has started.
int32_t venc_vp8_get_target_bitrate(const venc_vp8* me) {
    return static_cast<int32_t>(me->codec->cfg.rc_target_bitrate);
}
