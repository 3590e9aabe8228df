// Media type codes, shared by the media library, the metadata record and the
// recorders. The metadata's media-type key stores the text form: "source"
// for 5, 6 and 7, "composition" for 9, "live" for 10; the others have none.
// A library entry whose kind is not recognised has type 0; a metadata record
// without a type has -1.
#pragma once

#include <cstdint>

using mlib_media_type = int32_t;

inline constexpr mlib_media_type MLIB_TYPE_AUDIO = 1;
inline constexpr mlib_media_type MLIB_TYPE_VIDEO = 2;
inline constexpr mlib_media_type MLIB_TYPE_AUDIO_VIDEO = 3;
inline constexpr mlib_media_type MLIB_TYPE_IMAGE = 4;
inline constexpr mlib_media_type MLIB_TYPE_SOURCE_AUDIO = 5;
inline constexpr mlib_media_type MLIB_TYPE_SOURCE_VIDEO = 6;
inline constexpr mlib_media_type MLIB_TYPE_SOURCE_AUDIO_VIDEO = 7;
inline constexpr mlib_media_type MLIB_TYPE_JOURNAL = 8;
inline constexpr mlib_media_type MLIB_TYPE_COMPOSITION = 9;
inline constexpr mlib_media_type MLIB_TYPE_LIVE = 10;
inline constexpr mlib_media_type MLIB_TYPE_ART = 11;
inline constexpr mlib_media_type MLIB_TYPE_SRC = 12;
inline constexpr mlib_media_type MLIB_TYPE_FX = 13;
inline constexpr mlib_media_type MLIB_TYPE_LINK = 14;
