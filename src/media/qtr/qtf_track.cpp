/*
 * Steps through the samples of one source and gathers what a decoder needs to know about them. A
 * track is given its source first; opening it copies the timing and lets the virtual collect_info
 * pick out the codec details for its kind. Each step then asks the current fragment for a sample
 * and, when that runs out, the source for another fragment. The held fragment, the opened flag and
 * the stored error carry the state between calls.
 */
#include "media/qtr/qtf_track.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"
#include "media/aac/aac_util.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Each constructor stores its own class in clazz. Base constructors run first, so the most derived
// class is the one that remains.
const c3_class qtf_track_class = {"qtf_track", &c3_obj_class};
const c3_class qtf_track_video_class = {"qtf_track_video", &qtf_track_class};
const c3_class qtf_track_avc_class = {"qtf_track_avc", &qtf_track_video_class};
const c3_class qtf_track_aac_class = {"qtf_track_aac", &qtf_track_class};

c3_ref<qtf_track> qtf_track_create() {
    return c3_ref<qtf_track>::adopt(new qtf_track());
}

c3_ref<qtf_track_video> qtf_track_video_create() {
    auto* t = new qtf_track_video();
    t->codec = QTF_TRACK_CODEC_AVC;
    return c3_ref<qtf_track_video>::adopt(t);
}

c3_ref<qtf_track_avc> qtf_track_avc_create() {
    return c3_ref<qtf_track_avc>::adopt(new qtf_track_avc());
}

c3_ref<qtf_track_aac> qtf_track_aac_create() {
    return c3_ref<qtf_track_aac>::adopt(new qtf_track_aac());
}

qtf_track_avc::~qtf_track_avc() {
    free(sps);
    free(pps);
}

// A held fragment came from the previous source, so the track must be reset before it is bound to
// another one. The track keeps its own reference to the source.
void _qtf_track_set_source(qtf_track* me, qtf_source* source) {
    TDU_ASSERT(!me->frag);
    me->source = c3_ref<qtf_source>::retain(source);
}

// Neither 2 nor an error sets opened or the sticky error, so opening may be tried again. A retry
// after a failed collect_info runs that method a second time, and it must cope with what the first
// run left behind.
int32_t qtf_track_open(qtf_track* me) {
    if (me->opened) return 1;
    int32_t rv = me->source->open();
    if (rv < 0) return TDU_ERR_PASS(rv, "%s", "track open error");
    if (rv == 2) return 2;
    TDU_ASSERT(rv == 1);
    qtf_source* s = me->source.get();
    me->start_pts = s->start_pts;
    me->time_scale = s->time_scale;
    me->d2p_shift = s->d2p_shift;
    me->rotation = s->rotation;
    rv = me->collect_info();
    if (rv < 0) return TDU_ERR_PASS(rv, "%s", "track info collection error");
    me->opened = true;
    return 1;
}

// The opened flag and the stored error are kept: iteration restarts without opening again, but a
// track in error stays in error.
void qtf_track_reset(qtf_track* me) {
    me->frag.reset();
}

// Tells only that a fragment is held. This stays true after the end, because qtf_track_sample_next
// keeps the exhausted fragment until a reset.
bool qtf_track_sample_is_present(const qtf_track* me) {
    return bool(me->frag);
}

// Opens the track on first use, so calling qtf_track_open beforehand is optional. Failures to open
// are returned but not stored, unlike the fragment errors further down.
int32_t qtf_track_sample_next(qtf_track* me) {
    if (me->error) return TDU_ERR(me->error, "%s", "qtf track in error");
    int32_t rv;
    if (!me->opened) {
        rv = qtf_track_open(me);
        if (rv < 0) return TDU_ERR_PASS(rv, "%s", "track open error");
        if (rv == 2) return 2;
    }
    if (!me->frag) {
        c3_ref<qtf_frag> first;
        rv = me->source->create_first_frag(&first);
        if (rv < 0) {
            me->error = rv;
            return TDU_ERR_PASS(rv, "%s", "cannot create first frag");
        }
        // No fragment is stored for 0 or 2, so the next call asks for the first one again.
        if (rv != 1) return rv;
        me->frag = first;
    }
    // A new fragment stands before its first sample, so it too has to be stepped. With two samples
    // in a fragment, the third call finds it exhausted, swaps in the next and returns that one's
    // first sample; a fragment without samples is passed over in the same way.
    for (;;) {
        rv = me->frag->sample_next();
        if (rv < 0) {
            me->error = rv;
            return TDU_ERR_PASS(rv, "%s", "cannot move to next sample");
        }
        if (rv == 1) return 1;
        c3_ref<qtf_frag> next;
        rv = me->source->create_next_frag(&next);
        if (rv < 0) {
            me->error = rv;
            return TDU_ERR_PASS(rv, "%s", "cannot create next frag");
        }
        if (rv != 1) return rv; // the exhausted fragment is kept
        me->frag = next;
    }
}

void qtf_track_print(qtf_track* me) {
    me->print();
}

void qtf_track::print() {
    tdu_log("qtf_track", TDU_LOG_INFO, "generic track");
}

namespace {
void _print_common(const qtf_track* t) {
    tdu_log("qtf_track", TDU_LOG_INFO, "  start_pts=%lld/%d", (long long)t->start_pts.num, t->start_pts.den);
    tdu_log("qtf_track", TDU_LOG_INFO, "  time_scale=%d", t->time_scale);
    tdu_log("qtf_track", TDU_LOG_INFO, "  d2p_shift=%d", t->d2p_shift);
    tdu_log("qtf_track", TDU_LOG_INFO, "  rotation=%d", t->rotation);
}
} // namespace

void qtf_track_video::print() {
    tdu_log("qtf_track", TDU_LOG_INFO, "AVC track:");
    _print_common(this);
    tdu_log("qtf_track", TDU_LOG_INFO, "  pic_width=%d", pic_width);
    tdu_log("qtf_track", TDU_LOG_INFO, "  pic_height=%d", pic_height);
    tdu_log("qtf_track", TDU_LOG_INFO, "  pic_isomorphic_width=%f", double(pic_isomorphic_width));
    tdu_log("qtf_track", TDU_LOG_INFO, "  pic_isomorphic_height=%f", double(pic_isomorphic_height));
    tdu_log("qtf_track", TDU_LOG_INFO, "  pixel_aspect_ratio_num=%d", pixel_aspect_ratio_num);
    tdu_log("qtf_track", TDU_LOG_INFO, "  pixel_aspect_ratio_den=%d", pixel_aspect_ratio_den);
}

void qtf_track_aac::print() {
    tdu_log("qtf_track", TDU_LOG_INFO, "AAC track:");
    _print_common(this);
    tdu_log("qtf_track", TDU_LOG_INFO, "  sample_rate=%d", sample_rate);
    tdu_log("qtf_track", TDU_LOG_INFO, "  nb_of_channels=%d", nb_of_channels);
}

// Copies the picture size and the tkhd size side by side without reconciling them. The source's
// aspect ratio starts as 1:1, so the ratio can be used even when has_pixel_aspect_ratio is false.
int32_t qtf_track_video::collect_info() {
    const qtf_source* s = source.get();
    pic_width = s->pic_width;
    pic_height = s->pic_height;
    pic_isomorphic_width = s->tkhd_width;
    pic_isomorphic_height = s->tkhd_height;
    has_pixel_aspect_ratio = s->has_pasp;
    pixel_aspect_ratio_num = s->pasp_h;
    pixel_aspect_ratio_den = s->pasp_v;
    return 0;
}

int32_t qtf_track_avc::collect_info() {
    qtf_track_video::collect_info();
    const qtf_source* s = source.get();
    // An earlier run that failed halfway may have left a parameter set allocated, so both are
    // dropped before new ones are read.
    free(sps);
    free(pps);
    sps = pps = nullptr;
    sps_length = pps_length = 0;
    int32_t off = 0, size = 0;
    auto copy = [](const uint8_t* from, int32_t n, uint8_t** to, int32_t* length) {
        // An empty parameter set leaves the pointer null and the length 0.
        if (n <= 0) return;
        *to = static_cast<uint8_t*>(malloc(size_t(n)));
        if (!*to) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "cannot copy a parameter set");
        memcpy(*to, from, size_t(n));
        *length = n;
    };
    // Index 0 asks for the first set. The offset and size that come back are relative to the start
    // of codec_config, and the bytes are copied so that the track owns them.
    if (avc_avcC_get_sps(s->codec_config, s->codec_config_length, 0, &off, &size) < 0)
        return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "bad avcC format");
    copy(s->codec_config + off, size, &sps, &sps_length);
    if (avc_avcC_get_pps(s->codec_config, s->codec_config_length, 0, &off, &size) < 0)
        return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "bad avcC format");
    copy(s->codec_config + off, size, &pps, &pps_length);
    if (avc_avcC_decode(s->codec_config, s->codec_config_length, &avcC) < 0)
        return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "bad avcC format (2)");
    return 0;
}

// Sample rate and channel count are taken from the source, not from the AudioSpecificConfig, which
// is only copied as raw bytes.
int32_t qtf_track_aac::collect_info() {
    const qtf_source* s = source.get();
    sample_rate = s->sample_rate;
    nb_of_channels = s->channel_count;
    aac_esd_info info = {};
    // A descriptor that does not parse leaves an empty configuration.
    aac_decode_elementary_stream_descriptor(s->codec_config, s->codec_config_length, &info);
    // The length comes from the file, so it is checked against the 32 bytes of asc before anything
    // is copied.
    if (info.dec_specific_info_length > int32_t(sizeof asc))
        return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "Audio Specific Config too big");
    asc_length = 0;
    // The range must lie inside the configuration: in 32 bytes, offset 30 with length 2 fits and
    // offset 31 does not. A range that fails leaves asc_length at 0 and is not an error.
    if (info.dec_specific_info_length > 0 && info.dec_specific_info_offset >= 0 &&
        info.dec_specific_info_offset + info.dec_specific_info_length <= s->codec_config_length) {
        memcpy(asc, s->codec_config + info.dec_specific_info_offset, size_t(info.dec_specific_info_length));
        asc_length = info.dec_specific_info_length;
    }
    return 0;
}
