// Names shared by the peer protocol: codec identifiers (stream requests,
// STREAM_BEGIN, capability texts, recording configurations) and media kinds.
//
// Codec identifiers are MEDIA_CODEC_* (media/media_codec_id.hpp).
// Any thread.
#pragma once

#include "media/media_codec_id.hpp"

#include <cstdint>

// "vp8", "avc", "aac" for MEDIA_CODEC_VP8, _AVC, _AAC, else "-".
const char* media_codec_name(int32_t codec);
// MEDIA_CODEC_VP8, _AVC, _AAC for exactly "vp8", "avc", "aac", else
// MEDIA_CODEC_NONE; len -1 means NUL-terminated and a NULL text gives
// MEDIA_CODEC_NONE.
int32_t media_codec_from_name(const char* name, int32_t len);
// Name of the media kind of a media-library type code: "source" for 5 to 7,
// "composition" for 9, "live" for 10, NULL otherwise.
const char* media_kind_name(int32_t type);
