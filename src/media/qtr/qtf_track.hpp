// Tracks handed out by the QuickTime reader. A track is bound to a sample
// source and drives the iteration over its samples, fragment after
// fragment; it carries what a consumer needs to decode and time them.
//
// Results: negative error, 0 end, 1 one sample, 2 not yet available (the
// medium is still being written; ask again later). An error while creating
// or iterating fragments is sticky; 0 and 2 are not, so a caller may poll a
// growing medium. The current sample is read from the track's fragment.
//
// A track belongs to one thread at a time.
#pragma once

#include "foundation/c3_obj.hpp"
#include "media/avc/avc.hpp"
#include "media/qtr/qtf_source.hpp"

#include <cstdint>

extern const c3_class qtf_track_class;
extern const c3_class qtf_track_video_class;
extern const c3_class qtf_track_avc_class;
extern const c3_class qtf_track_aac_class;

// Codec codes of read tracks: the low 4 bits give the kind (1 video, 2 audio).
inline constexpr int32_t QTF_TRACK_CODEC_AVC = 17;
inline constexpr int32_t QTF_TRACK_CODEC_HEVC = 33;
inline constexpr int32_t QTF_TRACK_CODEC_VIDEO = 1;
inline constexpr int32_t QTF_TRACK_CODEC_AAC = 50;
inline constexpr int32_t QTF_TRACK_CODEC_MP3 = 34;
inline constexpr int32_t QTF_TRACK_CODEC_AC3 = 66;
inline constexpr int32_t QTF_TRACK_CODEC_LPCM = 18;
inline constexpr int32_t QTF_TRACK_CODEC_AUDIO = 2;

struct qtf_track : c3_obj {
    c3_ref<qtf_source> source;
    c3_ref<qtf_frag> frag; // the current fragment: its fields describe the current sample
    int32_t codec = 0;
    int32_t error = 0; // sticky
    bool opened = false;
    qtf_pts start_pts = {0, 0};
    int32_t time_scale = 0;
    int32_t d2p_shift = 0;
    int32_t rotation = 0;

    qtf_track() { clazz = &qtf_track_class; }
    // Run once at open by the classes that keep codec information.
    virtual int32_t collect_info() { return 0; }
    virtual void print();
};

struct qtf_track_video : qtf_track {
    int32_t pic_width = 0;
    int32_t pic_height = 0;
    float pic_isomorphic_width = 0;
    float pic_isomorphic_height = 0;
    bool has_pixel_aspect_ratio = false;
    int32_t pixel_aspect_ratio_num = 1;
    int32_t pixel_aspect_ratio_den = 1;

    qtf_track_video() { clazz = &qtf_track_video_class; }
    int32_t collect_info() override;
    void print() override;
};

struct qtf_track_avc : qtf_track_video {
    uint8_t* sps = nullptr; // owned: the first sequence parameter set
    int32_t sps_length = 0;
    uint8_t* pps = nullptr; // owned: the first picture parameter set
    int32_t pps_length = 0;
    avc_avcC_header avcC = {};

    qtf_track_avc() {
        clazz = &qtf_track_avc_class;
        codec = QTF_TRACK_CODEC_AVC;
    }
    ~qtf_track_avc() override;
    int32_t collect_info() override;
};

struct qtf_track_aac : qtf_track {
    uint8_t asc[32] = {}; // AudioSpecificConfig
    int32_t asc_length = 0;
    int32_t sample_rate = 0;
    int32_t nb_of_channels = 0;

    qtf_track_aac() {
        clazz = &qtf_track_aac_class;
        codec = QTF_TRACK_CODEC_AAC;
    }
    int32_t collect_info() override;
    void print() override;
};

c3_ref<qtf_track> qtf_track_create();
c3_ref<qtf_track_video> qtf_track_video_create();
c3_ref<qtf_track_avc> qtf_track_avc_create();
c3_ref<qtf_track_aac> qtf_track_aac_create();
// Only while the track holds no fragment.
void _qtf_track_set_source(qtf_track* track, qtf_source* source);
// 1, 2 or an error.
int32_t qtf_track_open(qtf_track* track);
// Releases the current fragment: the next sample is the first one again.
void qtf_track_reset(qtf_track* track);
// 1 (the fragment describes the next sample), 0 end, 2 not yet, or an error.
int32_t qtf_track_sample_next(qtf_track* track);
void qtf_track_print(qtf_track* track);
bool qtf_track_sample_is_present(const qtf_track* track);
