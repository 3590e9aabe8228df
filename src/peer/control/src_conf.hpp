// Source configuration: what a controller asks a source to deliver (camera
// position, capture size, frame rate, video and audio) and the capability
// text in which a source announces which configurations it can switch to.
// Any thread; no shared state.
#pragma once

#include <cstdint>

struct src_conf_size {
    int32_t width;
    int32_t height;
};

// Preferences for choosing a capture mode; not carried by the text.
struct src_conf_priority {
    int32_t size_plus;
    int32_t size_minus;
    int32_t match_far;
};

// Software pan-tilt-zoom settings; not carried by the text.
struct src_conf_sptz {
    bool enabled;
    float scale; // NaN = not given
    float rotation;
    src_conf_size output_size;
};

struct src_conf {
    bool v_enabled;
    bool a_enabled;
    int32_t position;           // 0 not given, 1 back, 2 front
    int32_t system_rotation;    // degrees
    src_conf_size v_frame_size; // 0 = not given
    float v_frame_rate;         // frames per second; NaN not given, 0 variable
    int32_t a_sample_rate;      // Hz; 0 not given
    src_conf_priority priority;
    src_conf_sptz sptz;
};

inline constexpr int32_t SRC_CONF_MAX_MODES = 10;

struct src_conf_camera_mode {
    src_conf_size size;
    bool rec;                     // recording possible in this mode
    float extra_latency_when_rec; // seconds
};

// What the capture offers at one camera position.
struct src_conf_cam_props {
    bool hd720_available;          // 1280x720 is listed
    bool hd1080_available;         // 1920x1080 is listed
    bool hd2160_available;         // 3840x2160 is listed
    src_conf_size max_size_hd1080; // tallest listed size not above 1920x1080
    src_conf_size max_size_hd2160; // tallest listed size not above 3840x2160
    src_conf_size max_size;        // tallest listed size; on equal heights the widest
    int32_t mode_count;            // at most SRC_CONF_MAX_MODES
    src_conf_camera_mode modes[SRC_CONF_MAX_MODES];
};

// Maps a detected device rotation to the rotation to report: m and c.
struct srot_d2s_logic {
    int32_t m;
    int32_t c;
};

// Camera property and rotation logic indices.
inline constexpr int32_t SRC_CONF_POS_ANY = 0;
inline constexpr int32_t SRC_CONF_POS_BACK = 1;
inline constexpr int32_t SRC_CONF_POS_FRONT = 2;

struct src_conf_switch_cap {
    bool has_video;    // a "video" item was present
    bool has_audio;    // an "audio" item was present
    bool is_multi_src; // an "msrc" item was present
    bool downscale_r_available;
    bool downscale_rplus_available;
    bool downscale_i1_4_available;
    bool camera_rotation_available;           // an "srot" item was present
    bool device_rotation_detection_available; // "det" of the "srot" item
    srot_d2s_logic srot_logic[3];             // indexed by SRC_CONF_POS_*
    src_conf_size max_hq_stream_size;         // widest "vstream" size of quality "hq"
    src_conf_size max_hq_30fps_stream_size;   // the same among items reaching 30 fps
    src_conf_cam_props cam_props[3];          // indexed by SRC_CONF_POS_*
    bool vstream_downscale_r_available;
    bool vstream_downscale_rplus_available;
    bool vstream_downscale_i1_4_available;
    bool vstream_avc_available; // a "vstream" item lists the encoder "avc"
};

// Clears conf (frame rate NaN) and reads the text; when it names neither
// "v" nor "a", both video and audio are enabled. len -1 means
// NUL-terminated; a NULL text is empty. TDU_ERR_ILLEGAL_ARGUMENT for a NULL
// record or a length below -1, else 0.
int32_t src_conf_decode(src_conf* conf, const char* text, int32_t len);
// Writes the text of conf (empty for NULL) into buf, always terminated when
// size > 0; an item that does not fit is left out with everything after it.
// Returns the length of the whole text, so a result >= size means items
// were left out; TDU_ERR_ILLEGAL_ARGUMENT for a negative size or a NULL buf
// with a size.
int32_t src_conf_encode(const src_conf* conf, char* buf, int32_t size);
// Position, system rotation, frame size, frame rate (NaN never equal) and
// sample rate are equal; the enabled flags, priorities and software PTZ are
// not compared.
bool src_conf_equal(const src_conf* a, const src_conf* b);
// Replaces the content of cap by what the capability text holds (NULL text
// is empty). TDU_ERR_ILLEGAL_ARGUMENT for a NULL record, else 0.
int32_t src_conf_switch_cap_decode(src_conf_switch_cap* cap, const char* text);
// Prints cap to standard output, every line starting with prefix.
void src_conf_switch_cap_dump(const src_conf_switch_cap* cap, const char* prefix);
