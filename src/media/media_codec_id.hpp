// Codec identifiers, as the peer protocol numbers them (stream requests,
// STREAM_BEGIN, capability texts, recording configurations) and as a video
// decoder reports the stream it decodes.
#pragma once

#include <cstdint>

inline constexpr int32_t MEDIA_CODEC_NONE = 0; // none or unknown
inline constexpr int32_t MEDIA_CODEC_VP8 = 1;  // "vp8"
inline constexpr int32_t MEDIA_CODEC_AVC = 2;  // "avc": H.264
inline constexpr int32_t MEDIA_CODEC_AAC = 3;  // "aac"
