// rtmp_cmd: the AMF0 command and data messages a publisher sends, and the
// reading of the server's answers to them.
//
// Each builder returns a fresh message (the completion frees it) of at most
// RTMP_CMD_MAX_LEN bytes, timestamp 0, with its type and message stream id
// set; it goes on the chunk stream named by the builder. A payload that does
// not fit returns NULL and nothing is left allocated. The transaction ids are
// fixed: connect 1, releaseStream 2, FCPublish 3, createStream 4,
// FCUnpublish 5, the stream's own commands 0.
//
// The stream name is a secret: nothing here logs it.
//
// Plain functions: no state, any thread.
#pragma once

#include "broadcast/rtmp.hpp"

#include <cstddef>
#include <cstdint>

inline constexpr int32_t RTMP_CMD_MAX_LEN = 1024;
inline constexpr int32_t RTMP_CMD_NAME_MAX = 512; // the publish name, NUL included
inline constexpr int32_t RTMP_MSG_COMMAND = 20;
inline constexpr int32_t RTMP_MSG_DATA = 18;
inline constexpr int32_t RTMP_CMD_CS = 3;    // connection-level commands
inline constexpr int32_t RTMP_STREAM_CS = 4; // the stream's commands, data and media

// The metadata of a published stream.
struct rtmp_meta {
    int32_t video_kind; // 1 H.264; other values add no video properties
    int32_t frame_rate;
    int32_t width;
    int32_t height;
    int32_t avc_level;
    int32_t avc_profile;
    float keyframe_frequency;
    int32_t video_data_rate; // bits per second
    int32_t audio_kind;      // 1 AAC, 2 MP3; others add no audio properties
    int32_t audio_sample_rate;
    int32_t audio_channels;
    int32_t audio_data_rate; // bits per second
};

// "connect", 1, {app, tcUrl, type, flashVer, swfUrl}. The app is what follows
// the first "/" after "://" (empty without one); NULL when url has no "://".
rtmp_msg* rtmp_cmd_connect(const char* url, const char* flash_version);
// "releaseStream", 2, null, name and "FCPublish", 3, null, name: both or
// neither (false).
bool rtmp_cmd_release_and_fcpublish(const char* name, rtmp_msg** release, rtmp_msg** fcpublish);
rtmp_msg* rtmp_cmd_create_stream();
// The name sent by publish: name, "?" (or "&" when name holds a "?"), then
// "videoKeyframeFrequency=K&totalDatarate=T", cut to 511 characters.
void rtmp_cmd_publish_name(const char* name, const rtmp_meta* meta, char out[RTMP_CMD_NAME_MAX]);
// "publish", 0, null, the publish name, "live".
rtmp_msg* rtmp_cmd_publish(uint32_t stream_id, const char* name, const rtmp_meta* meta);
// "@setDataFrame", "onMetaData", the metadata object (type 18).
rtmp_msg* rtmp_cmd_metadata(uint32_t stream_id, const rtmp_meta* meta);
rtmp_msg* rtmp_cmd_fcunpublish(const char* name);
rtmp_msg* rtmp_cmd_close_stream(uint32_t stream_id);
// "deleteStream", 0, null, stream id; on the connection's chunk stream.
rtmp_msg* rtmp_cmd_delete_stream(uint32_t stream_id);

// What a received command message answers.
inline constexpr int32_t RTMP_ANSWER_NONE = 0;
inline constexpr int32_t RTMP_ANSWER_CONNECT = 1;       // ok
inline constexpr int32_t RTMP_ANSWER_CREATE_STREAM = 2; // ok, stream_id
inline constexpr int32_t RTMP_ANSWER_PUBLISH_START = 3;
inline constexpr int32_t RTMP_ANSWER_STATUS_ERROR = 4; // an onStatus of level "error": status_code

struct rtmp_answer {
    int32_t what;
    bool ok;
    int32_t stream_id;
    char status_code[64]; // RTMP_ANSWER_STATUS_ERROR: the "code" (empty without one), cut
};

// Reads the payload of a received type-20 message. Anything else than the
// answers above (other commands, other transaction ids, other statuses of
// levels other than "error", malformed bytes) is RTMP_ANSWER_NONE.
rtmp_answer rtmp_cmd_read_answer(const uint8_t* data, size_t len);
