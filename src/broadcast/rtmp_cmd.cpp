/*
 * Writes the AMF0 payloads of a publisher's commands and reads the server's replies to them. A
 * builder takes a message from _begin, chains its writes with && so that the first one that fails
 * stops the rest, and passes the outcome to _end, which either fills in the header fields or frees
 * the message. In the other direction rtmp_cmd_read_answer recognises a reply by the transaction
 * ids 1 and 4 that the connect and createStream builders write, so both sides must change
 * together. No state is kept between calls.
 */
#include "broadcast/rtmp_cmd.hpp"

#include "broadcast/amf.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A message of RTMP_CMD_MAX_LEN bytes with a cursor over them.
rtmp_msg* _begin(amf_cursor* c) {
    rtmp_msg* m = rtmp_msg_create(RTMP_CMD_MAX_LEN);
    amf_init(c, m->data, size_t(RTMP_CMD_MAX_LEN));
    return m;
}

// Sets the length, type and stream, or frees the message when a write failed.
rtmp_msg* _end(rtmp_msg* m, const amf_cursor* c, bool ok, int32_t type, uint32_t stream_id) {
    if (!ok) {
        rtmp_msg_free(m, nullptr);
        return nullptr;
    }
    // The message was allocated at full size, so this cuts it to the bytes written. For
    // createStream that is 15 for the name (marker, 2-byte length, 12 characters), 9 for the
    // number and 1 for the null: 25.
    m->length = int32_t(c->cur - c->start);
    m->type = type;
    m->msg_stream_id = stream_id;
    m->timestamp = 0;
    return m;
}

rtmp_msg* _name_cmd(const char* cmd, double tid, const char* name) {
    amf_cursor c;
    rtmp_msg* m = _begin(&c);
    bool ok = amf_wr_str(&c, cmd) && amf_wr_num(&c, tid) && amf_wr_null(&c) && amf_wr_str(&c, name);
    return _end(m, &c, ok, RTMP_MSG_COMMAND, 0);
}

// Single precision, then the nearest integer; false outside int32.
bool _to_int(double d, int32_t* out) {
    float f = float(d);
    // A negated range test, so that NaN, which fails both comparisons, is refused too. The upper
    // bound is exclusive because 2^31 does not fit: 2147483647.0 becomes 2^31 as a float and
    // returns false.
    if (!(f >= -2147483648.0f && f < 2147483648.0f)) return false;
    *out = int32_t(lrintf(f));
    return true;
}

bool _write_meta(amf_cursor* c, const rtmp_meta* m) {
    bool ok = amf_wr_str(c, "@setDataFrame") && amf_wr_str(c, "onMetaData") && amf_wr_obj_begin(c);
    for (const char* n : {"author", "copyright", "description", "keywords", "rating", "title"})
        ok = ok && amf_wr_prop_str(c, n, "");
    ok = ok && amf_wr_prop_str(c, "presetname", "Custom") &&
         amf_wr_prop_str(c, "creationdate", "Thu Jun 20 20:22:03 2013");
    // Data rates go out in thousands of bits, rounded to the nearest: 1,500,600 gives (1500600 +
    // 500) / 1000 = 1501. The 64-bit cast keeps the added 500 from overflowing near the int32
    // limit.
    if (m->video_kind == 1) {
        ok = ok && amf_wr_prop_str(c, "videodevice", "Tovarine VIN") &&
             amf_wr_prop_num(c, "framerate", m->frame_rate) && amf_wr_prop_num(c, "width", m->width) &&
             amf_wr_prop_num(c, "height", m->height) && amf_wr_prop_str(c, "videocodecid", "avc1") &&
             amf_wr_prop_num(c, "videodatarate", (int64_t(m->video_data_rate) + 500) / 1000) &&
             amf_wr_prop_num(c, "avclevel", m->avc_level) &&
             amf_wr_prop_num(c, "avcprofile", m->avc_profile) &&
             amf_wr_prop_num(c, "videokeyframe_frequency", m->keyframe_frequency);
    }
    if (m->audio_kind == 1 || m->audio_kind == 2) {
        ok = ok && amf_wr_prop_str(c, "audiodevice", "Tovarine AIN") &&
             amf_wr_prop_num(c, "audiosamplerate", m->audio_sample_rate) &&
             amf_wr_prop_num(c, "audiochannels", m->audio_channels) &&
             amf_wr_prop_num(c, "audioinputvolume", 75) &&
             amf_wr_prop_str(c, "audiocodecid", m->audio_kind == 1 ? "mp4a" : ".mp3") &&
             amf_wr_prop_num(c, "audiodatarate", (int64_t(m->audio_data_rate) + 500) / 1000);
    }
    return ok && amf_wr_obj_end(c);
}

// Heap copies of the two strings that decide what an onStatus means, null until the property turns
// up. rtmp_cmd_read_answer owns and frees them.
struct status_props {
    char* level = nullptr;
    char* code = nullptr;
};

void _status_str(void* ctx, const uint8_t* name, const uint8_t* value) {
    auto* s = static_cast<status_props*>(ctx);
    char** slot = amf_str_cmp(name, "level") == 0  ? &s->level
                  : amf_str_cmp(name, "code") == 0 ? &s->code
                                                   : nullptr;
    if (!slot) return;
    // A property that comes twice replaces its earlier copy, so the last one counts.
    free(*slot);
    *slot = amf_str_dup(value);
}

} // namespace

rtmp_msg* rtmp_cmd_connect(const char* url, const char* flash_version) {
    const char* scheme = strstr(url, "://");
    if (!scheme) return nullptr;
    const char* slash = strchr(scheme + 3, '/');
    const char* app = slash ? slash + 1 : "";
    amf_cursor c;
    rtmp_msg* m = _begin(&c);
    bool ok = amf_wr_str(&c, "connect") && amf_wr_num(&c, 1) && amf_wr_obj_begin(&c) &&
              amf_wr_prop_str(&c, "app", app) && amf_wr_prop_str(&c, "tcUrl", url) &&
              amf_wr_prop_str(&c, "type", "nonprivate") && amf_wr_prop_str(&c, "flashVer", flash_version) &&
              amf_wr_prop_str(&c, "swfUrl", url) && amf_wr_obj_end(&c);
    return _end(m, &c, ok, RTMP_MSG_COMMAND, 0);
}

bool rtmp_cmd_release_and_fcpublish(const char* name, rtmp_msg** release, rtmp_msg** fcpublish) {
    rtmp_msg* a = _name_cmd("releaseStream", 2, name);
    rtmp_msg* b = _name_cmd("FCPublish", 3, name);
    // The outputs are assigned only once both messages exist. Otherwise the one that was built is
    // freed here and the caller's pointers stay untouched.
    if (!a || !b) {
        if (a) rtmp_msg_free(a, nullptr);
        if (b) rtmp_msg_free(b, nullptr);
        return false;
    }
    *release = a;
    *fcpublish = b;
    return true;
}

rtmp_msg* rtmp_cmd_create_stream() {
    amf_cursor c;
    rtmp_msg* m = _begin(&c);
    bool ok = amf_wr_str(&c, "createStream") && amf_wr_num(&c, 4) && amf_wr_null(&c);
    return _end(m, &c, ok, RTMP_MSG_COMMAND, 0);
}

void rtmp_cmd_publish_name(const char* name, const rtmp_meta* meta, char out[RTMP_CMD_NAME_MAX]) {
    // A keyframe_frequency of 1.5 is rounded up to 2, and rates of 2,000,000 and 128,000 add up to
    // 2128, so "cam" becomes "cam?videoKeyframeFrequency=2&totalDatarate=2128".
    int32_t kf = int32_t(ceilf(meta->keyframe_frequency));
    int64_t total = (int64_t(meta->video_data_rate) + meta->audio_data_rate + 500) / 1000;
    // snprintf cuts at 511 characters.
    snprintf(out, size_t(RTMP_CMD_NAME_MAX), "%s%svideoKeyframeFrequency=%d&totalDatarate=%lld", name,
             strchr(name, '?') ? "&" : "?", kf, static_cast<long long>(total));
}

rtmp_msg* rtmp_cmd_publish(uint32_t stream_id, const char* name, const rtmp_meta* meta) {
    char full[RTMP_CMD_NAME_MAX];
    rtmp_cmd_publish_name(name, meta, full);
    amf_cursor c;
    rtmp_msg* m = _begin(&c);
    // The name is at most 511 characters by now, so the payload needs at most 10 + 9 + 1 + 514 + 7
    // = 541 of the 1024 bytes.
    bool ok = amf_wr_str(&c, "publish") && amf_wr_num(&c, 0) && amf_wr_null(&c) && amf_wr_str(&c, full) &&
              amf_wr_str(&c, "live");
    return _end(m, &c, ok, RTMP_MSG_COMMAND, stream_id);
}

rtmp_msg* rtmp_cmd_metadata(uint32_t stream_id, const rtmp_meta* meta) {
    amf_cursor c;
    rtmp_msg* m = _begin(&c);
    bool ok = _write_meta(&c, meta);
    return _end(m, &c, ok, RTMP_MSG_DATA, stream_id);
}

rtmp_msg* rtmp_cmd_fcunpublish(const char* name) {
    return _name_cmd("FCUnpublish", 5, name);
}

rtmp_msg* rtmp_cmd_close_stream(uint32_t stream_id) {
    amf_cursor c;
    rtmp_msg* m = _begin(&c);
    bool ok = amf_wr_str(&c, "closeStream") && amf_wr_num(&c, 0) && amf_wr_null(&c);
    return _end(m, &c, ok, RTMP_MSG_COMMAND, stream_id);
}

rtmp_msg* rtmp_cmd_delete_stream(uint32_t stream_id) {
    amf_cursor c;
    rtmp_msg* m = _begin(&c);
    // Unlike closeStream, which travels on the message stream it closes, this names the stream in
    // its last argument and goes out on message stream 0.
    bool ok =
        amf_wr_str(&c, "deleteStream") && amf_wr_num(&c, 0) && amf_wr_null(&c) && amf_wr_num(&c, stream_id);
    return _end(m, &c, ok, RTMP_MSG_COMMAND, 0);
}

rtmp_answer rtmp_cmd_read_answer(const uint8_t* data, size_t len) {
    rtmp_answer a{RTMP_ANSWER_NONE, false, 0, {}};
    amf_cursor c;
    amf_init(&c, static_cast<const void*>(data), len);
    const uint8_t* cmd = amf_rd_str(&c);
    double tid_d = 0;
    if (!cmd || !amf_rd_num(&c, &tid_d)) return a;
    bool result = amf_str_cmp(cmd, "_result") == 0;
    if (result || amf_str_cmp(cmd, "_error") == 0) {
        int32_t tid = 0;
        if (!_to_int(tid_d, &tid)) return a;
        if (tid == 1) {
            a.what = RTMP_ANSWER_CONNECT;
            a.ok = result;
        } else if (tid == 4) {
            a.what = RTMP_ANSWER_CREATE_STREAM;
            double id = 0;
            int32_t sid = 0;
            // The value after the transaction id is skipped unseen; the stream id is the number
            // behind it. A "_result" without a usable id is still reported as the createStream
            // answer, but with ok false, so the waiting caller hears of a failure.
            if (result && amf_rd_val(&c, nullptr, nullptr) && amf_rd_num(&c, &id) && _to_int(id, &sid)) {
                a.ok = true;
                a.stream_id = sid;
            }
        }
        return a;
    }
    if (amf_str_cmp(cmd, "onStatus") == 0) {
        // The first value is skipped here too; the one behind it holds the properties that
        // _status_str collects.
        if (!amf_rd_val(&c, nullptr, nullptr)) return a;
        status_props s;
        amf_visitor v{};
        v.props.str = _status_str;
        amf_rd_val(&c, &s, &v);
        if (s.level && s.code && strcmp(s.level, "status") == 0 &&
            strcmp(s.code, "NetStream.Publish.Start") == 0) {
            a.what = RTMP_ANSWER_PUBLISH_START;
        } else if (s.level && strcmp(s.level, "error") == 0) {
            a.what = RTMP_ANSWER_STATUS_ERROR;
            snprintf(a.status_code, sizeof a.status_code, "%s", s.code ? s.code : "");
        }
        free(s.level);
        free(s.code);
    }
    return a;
}
