// Names shared by the peer protocol: codec identifiers (stream requests,
// STREAM_BEGIN, capability texts, recording configurations) and media kinds.
//
// Codec identifiers: 0 none or unknown, 1 "vp8", 2 "avc" (H.264), 3 "aac".
// Any thread.
#pragma once

#include <cstdint>

// "vp8", "avc", "aac" for 1 to 3, else "-".
const char* media_codec_name(int32_t codec);
// 1, 2, 3 for exactly "vp8", "avc", "aac", else 0; len -1 means
// NUL-terminated and a NULL text gives 0.
int32_t media_codec_from_name(const char* name, int32_t len);
// Name of the media kind of a media-library type code: "source" for 5 to 7,
// "composition" for 9, "live" for 10, NULL otherwise.
const char* media_kind_name(int32_t type);
