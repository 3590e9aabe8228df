// The metadata record of a recording: its source, media id, group id, type
// code and channel, and the three key sets it is stored under (QuickTime
// "mdta" keys, the information keys of a CAF file, the program's XMP
// properties). Writers stamp it into recordings; the media library's loader
// reads it back from movies, segmented recordings, CAF files and images.
//
// Reading runs on the "file library" queue, the writers on the recorders'
// queues; every function may be called from any thread.
#pragma once

#include "library/mlib_media_type.hpp"

#include <cstdint>

struct qtf_writer;
struct mio_mwriter;
struct tdlxmp_metadata;

// A record without a type.
inline constexpr int32_t MEDIA_METADATA_TYPE_NONE = -1;

// QuickTime metadata keys.
inline constexpr const char* MEDIA_METADATA_KEY_SOURCE_NAME = "com.tovarine.source-name";
inline constexpr const char* MEDIA_METADATA_KEY_MEDIA_ID = "com.tovarine.media-id";
inline constexpr const char* MEDIA_METADATA_KEY_GROUP_ID = "com.tovarine.group-id";
inline constexpr const char* MEDIA_METADATA_KEY_MEDIA_TYPE = "com.tovarine.media-type";
inline constexpr const char* MEDIA_METADATA_KEY_CHANNEL = "com.tovarine.channel";
inline constexpr const char* MEDIA_METADATA_KEY_ANGLE = "com.tovarine.angle";
inline constexpr const char* MEDIA_METADATA_KEY_FAKE_VIDEO = "com.tovarine.fake-video";
// Information keys of audio files.
inline constexpr const char* MEDIA_METADATA_AF_KEY_SOURCE_NAME = "Tovarine Source Name";
inline constexpr const char* MEDIA_METADATA_AF_KEY_MEDIA_ID = "Tovarine Media ID";
inline constexpr const char* MEDIA_METADATA_AF_KEY_GROUP_ID = "Tovarine Group ID";
inline constexpr const char* MEDIA_METADATA_AF_KEY_MEDIA_TYPE = "Tovarine Media Type";
inline constexpr const char* MEDIA_METADATA_AF_KEY_CHANNEL = "Tovarine Channel";

struct media_metadata {
    char* source_name; // each a heap string (malloc) owned by the record, or NULL
    char* mid;
    char* group_id;
    int32_t type;    // media type code, -1 none
    int32_t channel; // 0-based, -1 none; stored also as angle = channel + 1
};

// No strings, type -1, channel -1; NULL when memory is short.
media_metadata* media_metadata_create();
media_metadata* media_metadata_copy(const media_metadata* md);
void media_metadata_free(media_metadata* md);

// "source" for 5, 6 and 7, "composition" for 9, "live" for 10, else NULL.
const char* media_metadata_type_text(int32_t type);
// "source": 6 with video only, 7 with video and audio, 5 with audio only, -1
// with neither; "composition" 9; "live" 10; anything else (or NULL) -1.
int32_t media_metadata_type_from_text(const char* text, bool has_audio, bool has_video);

// Stamps the record into a recording of the QuickTime writer.
void media_metadata_write_to_qtf(const media_metadata* md, qtf_writer* writer);
// Stamps the record through the recording layer's media writer: the
// audio-file keys for a mio_mwriter_eaf, the QuickTime keys otherwise.
void media_metadata_write_to_mwriter(const media_metadata* md, mio_mwriter* writer);

// The record of a media file or image, chosen by extension (case ignored):
// jpeg/jpg/png by XMP, mov/mp4/m4v/tdvideo/tdaudio by the QuickTime reader,
// caf by its information chunk; NULL for any other file or one that cannot
// be read.
media_metadata* _read_qtf_metadata(const char* path);
// The information dictionary of a CAF file read into a record; NULL when the
// file or its 'info' chunk cannot be read.
media_metadata* media_metadata_read_audio_file(const char* path);
// Builds a record through lookup(key, ctx), which returns a heap string
// (malloc, freed here) or NULL.
media_metadata* media_metadata_read_with(char* (*lookup)(const char* key, void* ctx), void* ctx);
// A record from the XMP wrapper's: strings copied, the type from its text
// with neither audio nor video, the channel copied.
media_metadata* media_metadata_from_xmp(const tdlxmp_metadata* xmp);

// Rewrites the XMP properties of a JPEG, PNG or QuickTime/MP4 file in place.
// 0, or -1033 for another extension, -1029 when the file cannot be opened,
// -1032 when it cannot be updated.
int32_t media_metadata_update_f(const media_metadata* md, const char* path);
