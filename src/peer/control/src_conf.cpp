/*
 * Reads and writes the source configuration text, and reads and logs the capability text of a
 * source. A configuration is a flat list of key=value pairs, while a capability text is a list of
 * named items, each with its own arguments, which are handed to one reader per item name. The
 * readers for "video" and "vstream" first collect an item's arguments in locals and merge them
 * into the capability record afterwards, so the order of keys inside an item does not matter and
 * repeated items add up. Both decoders clear their record before reading.
 */
#include "peer/control/src_conf.hpp"

#include "foundation/tdu_log.hpp"
#include "foundation/tdu_media.hpp"
#include "peer/control/ctl_text.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace {

// Longest frame-rate name accepted or written ("%f" of the largest float
// needs 46 characters).
constexpr int32_t RATE_NAME_SIZE = 64;

// Reads a frame-rate name: "ntsc" followed by a number, or a plain number.
// Only a name whose number parses completely counts, so that a malformed
// value never becomes a rate; false leaves rate unchanged.
bool _read_frame_rate(const tdu_sr* value, float* rate) {
    int32_t n = static_cast<int32_t>(value->end - value->begin);
    // The upper bound leaves room for the terminator added to the copy below.
    if (n <= 0 || n >= RATE_NAME_SIZE) return false;
    tdu_sr number = *value;
    // The length test keeps a bare "ntsc" out of this branch; it goes to the number parser as a
    // whole.
    bool ntsc = n > 4 && memcmp(value->begin, "ntsc", 4) == 0;
    if (ntsc) number.begin += 4;
    float parsed;
    // For an "ntsc" name this parse is only a check of the digits. The rate itself comes from the
    // lookup of the full name below, and the parsed number is used only for a plain rate.
    if (!ctl_parse_f32(&number, &parsed)) return false;
    if (!ntsc) {
        *rate = parsed;
        return true;
    }
    // The value is a range without a terminator, but the lookup takes just a pointer, so it gets a
    // terminated copy.
    char name[RATE_NAME_SIZE];
    memcpy(name, value->begin, static_cast<size_t>(n));
    name[n] = '\0';
    *rate = tdu_media_frame_rate_from_name(name);
    return true;
}

bool _is_size(const src_conf_size& s, int32_t w, int32_t h) {
    return s.width == w && s.height == h;
}

// The downscale words of a "ds" list.
void _read_downscale(const tdu_sr* list, bool* i1_4, bool* r, bool* rplus) {
    // Flags are only ever set here, so several lists add up. "r+" implies "r": a list holding just
    // "r+" turns on both.
    ctl_each_token(list, [&](const tdu_sr* w) {
        if (ctl_sr_is(w, "i1-4")) *i1_4 = true;
        if (ctl_sr_is(w, "r")) *r = true;
        if (ctl_sr_is(w, "r+")) *r = *rplus = true;
    });
}

// Reads the "srot" item, whose mere presence marks camera rotation as available. Keys without a
// suffix go to the ANY slot alone and are not copied to the other two; "m.back", for instance,
// sets only srot_logic[SRC_CONF_POS_BACK].m.
void _read_srot(src_conf_switch_cap* cap, const tdu_sr* args) {
    cap->camera_rotation_available = true;
    struct logic_key {
        const char* key;
        int32_t* field;
    };
    srot_d2s_logic* l = cap->srot_logic;
    // The table points into the caller's record, so a matching key is parsed directly into its
    // field.
    const logic_key keys[] = {{"m", &l[SRC_CONF_POS_ANY].m},         {"c", &l[SRC_CONF_POS_ANY].c},
                              {"m.back", &l[SRC_CONF_POS_BACK].m},   {"c.back", &l[SRC_CONF_POS_BACK].c},
                              {"m.front", &l[SRC_CONF_POS_FRONT].m}, {"c.front", &l[SRC_CONF_POS_FRONT].c}};
    ctl_each_kv(args, true, [&](const tdu_sr* key, const tdu_sr* value) {
        if (ctl_sr_is(key, "det")) {
            // The bool parser takes a modifiable range, hence the copy of the const value.
            tdu_sr v = *value;
            cap->device_rotation_detection_available = tdu_sr_parse_bool(&v);
        }
        for (const logic_key& k : keys) {
            if (ctl_sr_is(key, k.key)) ctl_parse_i32(value, 10, k.field);
        }
    });
}

// One "video" item: a capture capability at the positions it names.
void _read_video(src_conf_switch_cap* cap, const tdu_sr* args) {
    cap->has_video = true;
    // Defaults for an item that lacks the keys: recording is possible and adds no latency. Without
    // "pos" the item counts only for the ANY slot.
    bool front = false, back = false, rec = true;
    float latency = 0;
    src_conf_size sizes[SRC_CONF_MAX_MODES];
    int32_t size_count = 0;
    // Gathers this item's results first, because "pos", "rec" and "reclat" may come after "size"
    // and have to hold for every size of the item.
    src_conf_cam_props item{}; // the item's flags and three sizes

    ctl_each_kv(args, true, [&](const tdu_sr* key, const tdu_sr* value) {
        if (ctl_sr_is(key, "size")) {
            ctl_each_token(value, [&](const tdu_sr* token) {
                src_conf_size s;
                // A token that is not a size is skipped; the remaining ones are still read.
                if (!ctl_parse_size(token, &s.width, &s.height)) return;
                // Only the first sizes can become modes; the rest still count
                // for the flags and the largest sizes.
                if (size_count < SRC_CONF_MAX_MODES) sizes[size_count++] = s;
                // The bounds apply to width and height as given, so 1080x1920 does not count here.
                // The comparison is strict: with 1440x1080 listed before 1920x1080, the first one
                // stays. The zero height at the start lets any positive height in.
                if (s.width <= 1920 && s.height <= 1080 && s.height > item.max_size_hd1080.height)
                    item.max_size_hd1080 = s;
                if (s.width <= 3840 && s.height <= 2160 && s.height > item.max_size_hd2160.height)
                    item.max_size_hd2160 = s;
                // Here a tie in height goes to the larger width, so 1440x1080 followed by
                // 1920x1080 ends as 1920x1080.
                if (s.height > item.max_size.height ||
                    (s.height == item.max_size.height && s.width > item.max_size.width))
                    item.max_size = s;
                // The flags need an exact match; a larger size does not imply the smaller ones.
                if (_is_size(s, 1280, 720)) item.hd720_available = true;
                if (_is_size(s, 1920, 1080)) item.hd1080_available = true;
                if (_is_size(s, 3840, 2160)) item.hd2160_available = true;
            });
        } else if (ctl_sr_is(key, "pos")) {
            ctl_each_token(value, [&](const tdu_sr* w) {
                if (ctl_sr_is(w, "front")) front = true;
                if (ctl_sr_is(w, "back")) back = true;
            });
        } else if (ctl_sr_is(key, "ds")) {
            _read_downscale(value, &cap->downscale_i1_4_available, &cap->downscale_r_available,
                            &cap->downscale_rplus_available);
        } else if (ctl_sr_is(key, "rec")) {
            tdu_sr v = *value;
            rec = tdu_sr_parse_bool(&v);
        } else if (ctl_sr_is(key, "reclat")) {
            ctl_parse_f32(value, &latency);
        }
    });

    // Merges the collected item into one position's properties. Flags are or-ed and modes
    // appended, so what earlier "video" items contributed is kept.
    auto apply = [&](src_conf_cam_props* p) {
        p->hd720_available |= item.hd720_available;
        p->hd1080_available |= item.hd1080_available;
        p->hd2160_available |= item.hd2160_available;
        if (item.max_size_hd1080.height > p->max_size_hd1080.height)
            p->max_size_hd1080 = item.max_size_hd1080;
        if (item.max_size_hd2160.height > p->max_size_hd2160.height)
            p->max_size_hd2160 = item.max_size_hd2160;
        if (item.max_size.height > p->max_size.height) p->max_size = item.max_size;
        // Stops at whichever ends first, the item's sizes or the free places: with 7 modes present
        // and 5 sizes in the item, the first 3 are added. All modes of one item share its rec and
        // latency.
        for (int32_t i = 0; i < size_count && p->mode_count < SRC_CONF_MAX_MODES; i++) {
            p->modes[p->mode_count++] = src_conf_camera_mode{sizes[i], rec, latency};
        }
    };
    // Each item counts for ANY, and also for the positions it names. ANY can therefore fill up
    // while a single position still has room.
    apply(&cap->cam_props[SRC_CONF_POS_ANY]);
    if (front) apply(&cap->cam_props[SRC_CONF_POS_FRONT]);
    if (back) apply(&cap->cam_props[SRC_CONF_POS_BACK]);
}

// One "vstream" item: a stream capability.
void _read_vstream(src_conf_switch_cap* cap, const tdu_sr* args) {
    // Holds the widest size of this item. It is merged only after all keys are read, since "qmode"
    // and "vfr" decide whether and where it counts.
    src_conf_size widest{0, 0};
    // Stays 0 when no rate is given or none parses, which keeps the item out of the 30 fps
    // maximum.
    int32_t max_rate = 0;
    bool hq = false;
    ctl_each_kv(args, true, [&](const tdu_sr* key, const tdu_sr* value) {
        if (ctl_sr_is(key, "size")) {
            ctl_each_token(value, [&](const tdu_sr* token) {
                src_conf_size s;
                if (ctl_parse_size(token, &s.width, &s.height) && s.width > widest.width) widest = s;
            });
        } else if (ctl_sr_is(key, "vfr")) {
            ctl_each_token(value, [&](const tdu_sr* token) {
                int32_t rate;
                if (ctl_parse_i32(token, 10, &rate) && rate > max_rate) max_rate = rate;
            });
        } else if (ctl_sr_is(key, "qmode")) {
            // One "hq" word anywhere in the item is enough; later words do not undo it.
            ctl_each_token(value, [&](const tdu_sr* w) { hq = hq || ctl_sr_is(w, "hq"); });
        } else if (ctl_sr_is(key, "ds")) {
            // Downscale words and the encoder go straight into the record, so they count even when
            // the item is not of quality "hq".
            _read_downscale(value, &cap->vstream_downscale_i1_4_available,
                            &cap->vstream_downscale_r_available, &cap->vstream_downscale_rplus_available);
        } else if (ctl_sr_is(key, "enc")) {
            ctl_each_token(value, [&](const tdu_sr* w) {
                if (ctl_sr_is(w, "avc")) cap->vstream_avc_available = true;
            });
        }
    });
    // Only "hq" items can raise the maximum sizes.
    if (!hq) return;
    // An "hq" item of 1920x1080 at 30 sets both maxima. A further one of 3840x2160 at 15 then
    // raises only max_hq_stream_size, so the two can come from different items.
    if (max_rate >= 30 && widest.width > cap->max_hq_30fps_stream_size.width)
        cap->max_hq_30fps_stream_size = widest;
    if (widest.width > cap->max_hq_stream_size.width) cap->max_hq_stream_size = widest;
}

// Appends " label=WxH" to the line. The labels passed in come from 32-byte buffers, so with two
// int32 numbers the text needs at most 57 bytes of the 96.
void _print_size(std::string& line, const char* label, const src_conf_size& s) {
    char buf[96];
    snprintf(buf, sizeof buf, " %s=%dx%d", label, s.width, s.height);
    line += buf;
}

} // namespace

int32_t src_conf_decode(src_conf* conf, const char* text, int32_t len) {
    if (ctl_bad_in(conf, len)) return ctl_illegal("src_conf_decode: no record or bad length");
    *conf = src_conf{};
    // The cleared record holds 0 here, which would mean a variable rate, so "not given" has to be
    // set explicitly.
    conf->v_frame_rate = std::numeric_limits<float>::quiet_NaN();
    // Remembers that a key was present, whatever its value: "v=0" alone leaves both off, whereas
    // an empty text turns both on.
    bool v_seen = false, a_seen = false;
    ctl_each_kv(text, len, false, [&](const tdu_sr* key, const tdu_sr* value) {
        tdu_sr v = *value;
        if (ctl_sr_is(key, "v")) {
            conf->v_enabled = tdu_sr_parse_bool(&v);
            v_seen = true;
        } else if (ctl_sr_is(key, "pos")) {
            // A word other than "front" or "back" resets the position to 0, even after an earlier
            // valid "pos".
            conf->position = ctl_sr_is(value, "front") ? 2 : ctl_sr_is(value, "back") ? 1 : 0;
        } else if (ctl_sr_is(key, "srot")) {
            ctl_parse_i32(value, 10, &conf->system_rotation);
        } else if (ctl_sr_is(key, "size")) {
            ctl_parse_size(value, &conf->v_frame_size.width, &conf->v_frame_size.height);
        } else if (ctl_sr_is(key, "vfr")) {
            // An empty value takes back a rate given earlier in the text, while a malformed one
            // further down leaves it unchanged.
            if (value->begin == value->end) {
                conf->v_frame_rate = std::numeric_limits<float>::quiet_NaN();
            } else if (ctl_sr_is(value, "var")) {
                conf->v_frame_rate = 0;
            } else {
                _read_frame_rate(value, &conf->v_frame_rate);
            }
        } else if (ctl_sr_is(key, "a")) {
            conf->a_enabled = tdu_sr_parse_bool(&v);
            a_seen = true;
        } else if (ctl_sr_is(key, "asr")) {
            ctl_parse_i32(value, 10, &conf->a_sample_rate);
        }
    });
    // Naming just one of the two keys leaves the other off, so "v=1" means video without audio.
    // The encoder relies on this when it omits a disabled side.
    if (!v_seen && !a_seen) conf->v_enabled = conf->a_enabled = true;
    return 0;
}

int32_t src_conf_encode(const src_conf* conf, char* buf, int32_t size) {
    // The shared argument check is not used because a NULL conf is accepted here and gives an
    // empty text.
    if (size < 0 || (!buf && size > 0)) return ctl_illegal("src_conf_encode: no buffer");
    ctl_out out;
    ctl_out_init(&out, buf, size);
    // Comes after the output is set up, so that buf is already a terminated empty string.
    if (!conf) return 0;
    // A side is left out only when it is off and the other is on. Both on gives "v=1" and "a=1",
    // audio only gives just "a=1", and both off has to be spelled out as "v=0;a=0", since a text
    // with neither key decodes as both on.
    if (conf->v_enabled || !conf->a_enabled) {
        ctl_out_kv_d(&out, ';', "v=", conf->v_enabled);
        // Position, rotation, size and rate are written only with video on, so a configuration
        // with video off loses them in the text.
        if (conf->v_enabled) {
            if (conf->position) {
                ctl_out_kv_str(&out, ';', "pos=",
                               conf->position == 2   ? "front"
                               : conf->position == 1 ? "back"
                                                     : "-");
            }
            if (conf->system_rotation) ctl_out_kv_d(&out, ';', "srot=", conf->system_rotation);
            if (conf->v_frame_size.width && conf->v_frame_size.height) {
                // Built as one item so that a short buffer drops the size as a whole instead of
                // cutting it after the width.
                ctl_item item;
                ctl_item_clear(&item);
                ctl_item_str(&item, "size=");
                ctl_item_d(&item, conf->v_frame_size.width);
                ctl_item_str(&item, "x");
                ctl_item_d(&item, conf->v_frame_size.height);
                ctl_out_item(&out, ';', &item);
            }
            if (!std::isnan(conf->v_frame_rate)) {
                // "var" stays in place for a rate of 0, matching the word the decoder turns into
                // 0; other rates overwrite it.
                char name[RATE_NAME_SIZE] = "var";
                if (conf->v_frame_rate != 0)
                    tdu_media_frame_rate_to_name(name, sizeof name, conf->v_frame_rate);
                ctl_out_kv_str(&out, ';', "vfr=", name);
            }
        }
    }
    if (conf->a_enabled || !conf->v_enabled) {
        ctl_out_kv_d(&out, ';', "a=", conf->a_enabled);
        if (conf->a_enabled && conf->a_sample_rate) ctl_out_kv_d(&out, ';', "asr=", conf->a_sample_rate);
    }
    return out.needed;
}

bool src_conf_equal(const src_conf* a, const src_conf* b) {
    if (!a || !b) {
        ctl_illegal("src_conf_equal: no record");
        return false;
    }
    // The rates are compared exactly. A record decoded from a text without "vfr" holds NaN and is
    // unequal even to itself.
    return a->position == b->position && a->system_rotation == b->system_rotation &&
           a->v_frame_size.width == b->v_frame_size.width &&
           a->v_frame_size.height == b->v_frame_size.height && a->v_frame_rate == b->v_frame_rate &&
           a->a_sample_rate == b->a_sample_rate;
}

int32_t src_conf_switch_cap_decode(src_conf_switch_cap* cap, const char* text) {
    if (!cap) return ctl_illegal("src_conf_switch_cap_decode: no record");
    *cap = src_conf_switch_cap{};
    // Sets m to 1 and leaves c at 0 in all three slots before any item is read, so an "srot" item
    // changes only the values it names.
    for (srot_d2s_logic& l : cap->srot_logic)
        l.m = 1;
    // Items with other names are skipped.
    ctl_each_item(text, -1, [&](const tdu_sr* name, const tdu_sr* args) {
        if (ctl_sr_is(name, "audio")) {
            cap->has_audio = true;
        } else if (ctl_sr_is(name, "msrc")) {
            cap->is_multi_src = true;
        } else if (ctl_sr_is(name, "srot")) {
            _read_srot(cap, args);
        } else if (ctl_sr_is(name, "vstream")) {
            _read_vstream(cap, args);
        } else if (ctl_sr_is(name, "video")) {
            _read_video(cap, args);
        }
    });
    return 0;
}

void src_conf_switch_cap_dump(const src_conf_switch_cap* cap, const char* prefix) {
    if (!cap) {
        ctl_illegal("src_conf_switch_cap_dump: no record");
        return;
    }
    // A NULL prefix prints as an empty one.
    const char* p = prefix ? prefix : "";
    const src_conf_cam_props& any = cap->cam_props[SRC_CONF_POS_ANY];
    const src_conf_cam_props& front = cap->cam_props[SRC_CONF_POS_FRONT];
    const src_conf_cam_props& back = cap->cam_props[SRC_CONF_POS_BACK];

    tdu_log("src_conf", TDU_LOG_INFO, "%ssource:", p);
    const struct {
        const char* label;
        bool value;
    } flags[] = {{"has_video", cap->has_video},
                 {"has_audio", cap->has_audio},
                 {"is_multi_src", cap->is_multi_src},
                 {"downscale_r_available", cap->downscale_r_available},
                 {"downscale_rplus_available", cap->downscale_rplus_available},
                 {"downscale_i1_4_available", cap->downscale_i1_4_available}};
    for (const auto& f : flags)
        tdu_log("src_conf", TDU_LOG_INFO, "%s  %s=%d", p, f.label, f.value);
    tdu_log("src_conf", TDU_LOG_INFO, "%s  hd720_available=%d front=%d back=%d", p, any.hd720_available,
            front.hd720_available, back.hd720_available);
    tdu_log("src_conf", TDU_LOG_INFO, "%s  hd1080_available=%d front=%d back=%d", p, any.hd1080_available,
            front.hd1080_available, back.hd1080_available);
    tdu_log("src_conf", TDU_LOG_INFO, "%s  hd2160_available=%d front=%d back=%d", p, any.hd2160_available,
            front.hd2160_available, back.hd2160_available);
    tdu_log("src_conf", TDU_LOG_INFO, "%s  camera_rotation_available=%d", p, cap->camera_rotation_available);
    // Pointers to members let one loop print the same three-position line for each kind of maximum
    // size.
    const struct {
        const char* suffix;
        src_conf_size src_conf_cam_props::*field;
    } sizes[] = {{"", &src_conf_cam_props::max_size},
                 {"_hd1080", &src_conf_cam_props::max_size_hd1080},
                 {"_hd2160", &src_conf_cam_props::max_size_hd2160}};
    for (const auto& s : sizes) {
        char label[3][32];
        snprintf(label[0], sizeof label[0], "max_size%s", s.suffix);
        snprintf(label[1], sizeof label[1], "max_front_size%s", s.suffix);
        snprintf(label[2], sizeof label[2], "max_back_size%s", s.suffix);
        std::string line = std::string(p) + " ";
        _print_size(line, label[0], any.*s.field);
        _print_size(line, label[1], front.*s.field);
        _print_size(line, label[2], back.*s.field);
        // The finished line is passed as an argument and not as the format, so a '%' in the prefix
        // is printed as it is.
        tdu_log("src_conf", TDU_LOG_INFO, "%s", line.c_str());
    }
    tdu_log("src_conf", TDU_LOG_INFO, "%s  modes:", p);
    // Ordered like the SRC_CONF_POS_* indices, with "none" for ANY. Because ANY also receives the
    // items that name a position, a mode of the back camera is normally listed under both "none"
    // and "back".
    const char* positions[] = {"none", "back", "front"};
    for (int32_t i = 0; i < 3; i++) {
        const src_conf_cam_props& props = cap->cam_props[i];
        // The second bound keeps the loop inside the array even when mode_count holds a larger
        // number.
        for (int32_t m = 0; m < props.mode_count && m < SRC_CONF_MAX_MODES; m++) {
            const src_conf_camera_mode& mode = props.modes[m];
            // The latency is formatted to text first and then logged as a string.
            ctl_item latency;
            ctl_item_clear(&latency);
            ctl_item_g(&latency, mode.extra_latency_when_rec);
            tdu_log("src_conf", TDU_LOG_INFO, "%s    pos=%s size=%dx%d rec=%d extra_latency_when_rec=%s", p,
                    positions[i], mode.size.width, mode.size.height, mode.rec, latency.text);
        }
    }
    tdu_log("src_conf", TDU_LOG_INFO, "%sstream:", p);
    tdu_log("src_conf", TDU_LOG_INFO, "%s  max_hq_stream_size=%dx%d", p, cap->max_hq_stream_size.width,
            cap->max_hq_stream_size.height);
    tdu_log("src_conf", TDU_LOG_INFO, "%s  max_hq_30fps_stream_size=%dx%d", p,
            cap->max_hq_30fps_stream_size.width, cap->max_hq_30fps_stream_size.height);
    tdu_log("src_conf", TDU_LOG_INFO, "%s  vstream_downscale_r_available=%d", p,
            cap->vstream_downscale_r_available);
    tdu_log("src_conf", TDU_LOG_INFO, "%s  vstream_downscale_rplus_available=%d", p,
            cap->vstream_downscale_rplus_available);
    tdu_log("src_conf", TDU_LOG_INFO, "%s  vstream_downscale_i1_4_available=%d", p,
            cap->vstream_downscale_i1_4_available);
}
