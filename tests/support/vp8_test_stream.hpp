// A VP8 stream made by libvpx's own encoder for the VP8 tests, with the
// encoder's partitions kept apart (its output-partition mode): each frame as
// the list of its partitions, partition 0 first. Header-only: usable by the
// test programs that link libvpx.
#pragma once

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace vp8_test {

struct frame {
    bool key = false;
    std::vector<std::vector<uint8_t>> partitions;
    std::vector<uint8_t> whole() const {
        std::vector<uint8_t> all;
        for (const auto& p : partitions)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    }
};

struct options {
    int width = 96;
    int height = 64;
    int frames = 10;
    int log2_partitions = 2; // 0..3
    int key_frame_interval = 7;
    bool error_resilient = false; // with it, the real-time encoder refreshes by segments
};

// A picture that moves from frame to frame.
inline void _draw(vpx_image_t* img, int n) {
    for (unsigned y = 0; y < img->d_h; y++)
        for (unsigned x = 0; x < img->d_w; x++)
            img->planes[0][y * unsigned(img->stride[0]) + x] =
                uint8_t((x * 3 + y * 2 + unsigned(n) * 5) ^ (x / 8 + n));
    for (int p = 1; p < 3; p++)
        for (unsigned y = 0; y < (img->d_h + 1) / 2; y++)
            for (unsigned x = 0; x < (img->d_w + 1) / 2; x++)
                img->planes[p][y * unsigned(img->stride[p]) + x] =
                    uint8_t(128 + p * 20 + ((x + y + unsigned(n)) & 31));
}

// Empty when the encoder refused.
inline std::vector<frame> encode(const options& o) {
    std::vector<frame> out;
    vpx_codec_enc_cfg_t cfg;
    if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) return out;
    cfg.g_w = unsigned(o.width);
    cfg.g_h = unsigned(o.height);
    cfg.g_timebase = {1, 30};
    cfg.rc_target_bitrate = 400;
    cfg.g_lag_in_frames = 0;
    cfg.kf_max_dist = unsigned(o.key_frame_interval);
    cfg.kf_min_dist = unsigned(o.key_frame_interval);
    cfg.g_error_resilient =
        o.error_resilient ? VPX_ERROR_RESILIENT_DEFAULT | VPX_ERROR_RESILIENT_PARTITIONS : 0;
    vpx_codec_ctx_t enc;
    if (vpx_codec_enc_init(&enc, vpx_codec_vp8_cx(), &cfg, VPX_CODEC_USE_OUTPUT_PARTITION) != VPX_CODEC_OK)
        return out;
    vpx_codec_control(&enc, VP8E_SET_TOKEN_PARTITIONS, o.log2_partitions);
    vpx_codec_control(&enc, VP8E_SET_CPUUSED, o.error_resilient ? -6 : 4);
    vpx_image_t* img = vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, unsigned(o.width), unsigned(o.height), 16);
    frame current;
    for (int n = 0; n < o.frames; n++) {
        _draw(img, n);
        if (vpx_codec_encode(&enc, img, n, 1, 0, o.error_resilient ? VPX_DL_REALTIME : VPX_DL_GOOD_QUALITY) !=
            VPX_CODEC_OK)
            break;
        vpx_codec_iter_t iter = nullptr;
        while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&enc, &iter)) {
            if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
            const auto* b = static_cast<const uint8_t*>(pkt->data.frame.buf);
            current.partitions.emplace_back(b, b + pkt->data.frame.sz);
            if (pkt->data.frame.flags & VPX_FRAME_IS_KEY) current.key = true;
            if (!(pkt->data.frame.flags & VPX_FRAME_IS_FRAGMENT)) {
                out.push_back(std::move(current));
                current = frame();
            }
        }
    }
    vpx_img_free(img);
    vpx_codec_destroy(&enc);
    return out;
}

} // namespace vp8_test
