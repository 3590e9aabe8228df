/*
 * Opens one track of a QuickTime/MP4 file as a media source and hands out its fragments, first the
 * one described by the track atom itself, then one for each later "moof" atom that holds samples
 * of the track. The caller binds copies of the root, movie header and track records, then calls
 * open(), which parses the track's headers, start time and codec description. create_next_frag()
 * depends on what open() leaves behind: the track id, the "trex" defaults and the root cursor
 * standing after "moov". That root cursor is the only read position kept between fragment calls.
 * While the file is marked as growing, data that cannot be read yet gives 2, "try again", instead
 * of an error.
 */
#include "media/qtr/qtf_source.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"
#include "foundation/tdu_math.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

const c3_class qtf_source_class = {"qtf_source", &c3_obj_class};
const c3_class qtf_source_file_class = {"qtf_source_file", &qtf_source_class};

// codec_config comes from malloc in _copy_body and belongs to the source, so it is released with
// free, not delete.
qtf_source::~qtf_source() {
    free(codec_config);
}

c3_ref<qtf_source> qtf_source_create() {
    return c3_ref<qtf_source>::adopt(new qtf_source());
}

c3_ref<qtf_source_file> qtf_source_file_create() {
    return c3_ref<qtf_source_file>::adopt(new qtf_source_file());
}

// was_growing latches: clearing growing leaves it set, so create_next_frag can tell a file whose
// writing has stopped from one that was complete from the start. The two treat a broken tail
// differently.
void qtf_source_file_set_growing(qtf_source_file* me, bool growing) {
    me->growing = growing;
    if (growing) me->was_growing = true;
}

// Must come before open(), which reads all three records. They are copied, so the caller may move
// its own cursors afterwards, but the FILE pointer inside them is shared and has to stay open as
// long as this source reads.
void qtf_source_file_bind(qtf_source_file* me, const qtf_scan_atom* root, const qtf_mvhd_params* mvhd,
                          const qtf_scan_atom* trak) {
    me->root = *root;
    me->mvhd = *mvhd;
    me->trak = *trak;
}

namespace {

constexpr uint32_t RATE_ONE = 0x10000;

// Gives 1 when found, 0 when an optional atom is absent, negative on error. With required set,
// absence becomes a format error, so those callers need only test for a negative result. The
// search moves the parent cursor forward, so looking for an earlier sibling needs a rewind first.
int32_t _find(qtf_scan_atom* parent, const char (&name)[5], qtf_scan_atom* child, bool required) {
    int32_t rv = qtf_find_atom_by_fourcc(parent, qtf_fourcc(name), child);
    if (rv < 0) return TDU_ERR_PASS(rv, "error searching for %s atom", name);
    if (rv == 0 && required) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s atom not found", name);
    return rv;
}

// The start time from the edit list; warnings leave it unset.
int32_t _read_edit_list(qtf_source_file* me) {
    qtf_scan_atom trak = me->trak, edts, elst;
    qtf_rewind(&trak);
    int32_t rv = _find(&trak, "edts", &edts, false);
    if (rv <= 0) return rv;
    if ((rv = _find(&edts, "elst", &elst, false)) <= 0) return rv;
    // Two entries are enough for every supported layout; the returned count can be larger than the
    // capacity and then selects the warning for longer lists.
    qtf_elst_entry e[2];
    int32_t n = qtf_get_elst_array(&elst, e, 2);
    if (n < 0) return TDU_ERR_PASS(n, "%s", "error reading elst atom");
    int64_t T = me->mdhd.time_scale, M = me->mvhd.time_scale;
    if (n == 1) {
        if (e[0].media_rate != RATE_ONE) {
            TDU_LOG_LIMITED("qtf_source_file", TDU_LOG_WARNING,
                            "qtf_source_file: WARNING: ignore unsupported media rate %d",
                            int(e[0].media_rate));
        } else if (e[0].media_time < 0) {
            TDU_LOG_LIMITED("qtf_source_file", TDU_LOG_WARNING,
                            "qtf_source_file: WARNING: ignore unsupported media time %lld",
                            (long long)e[0].media_time);
        } else if (T > 0) {
            // A single edit starting inside the media moves presentation earlier by that amount:
            // media_time 1024 at a scale of 48000 gives a start of -1024/48000 s.
            me->start_pts = {-e[0].media_time, int32_t(T)};
        }
    } else if (n == 2) {
        if (e[0].media_rate != RATE_ONE) {
            TDU_LOG_LIMITED("qtf_source_file", TDU_LOG_WARNING,
                            "qtf_source_file: WARNING: ignore unsupported media rate %d in elst item 0",
                            int(e[0].media_rate));
        } else if (e[1].media_rate != RATE_ONE) {
            TDU_LOG_LIMITED("qtf_source_file", TDU_LOG_WARNING,
                            "qtf_source_file: WARNING: ignore unsupported media rate %d in elst item 1",
                            int(e[1].media_rate));
        } else if (e[0].media_time != -1) {
            TDU_LOG_LIMITED("qtf_source_file", TDU_LOG_WARNING,
                            "qtf_source_file: WARNING: ignore unsupported media time %lld in elst item 0",
                            (long long)e[0].media_time);
        } else if (e[1].media_time == 0) {
            // An empty edit (media_time -1) followed by media from its beginning is a pure delay,
            // counted in movie units: duration 500 at movie scale 1000 gives 500/1000 s.
            if (M > 0 && e[0].segment_duration <= uint64_t(INT64_MAX))
                me->start_pts = {int64_t(e[0].segment_duration), int32_t(M)};
        } else if (T > 0 && M > 0 && e[0].segment_duration < (uint64_t(1) << 31) && e[1].media_time >= 0 &&
                   e[1].media_time < (int64_t(1) << 31)) {
            // Delay minus media offset, brought to the common denominator M * T. With duration
            // 500, M 1000, media_time 3000 and T 90000 this is 42000000/90000000, reduced to 7/15
            // s. The 31-bit limits tested above, with T below 2^31 and M below 2^32, keep the
            // products within 64 bits.
            int64_t num = int64_t(e[0].segment_duration) * T - e[1].media_time * M;
            int64_t den = M * T;
            int64_t g = tdu_gcd_i64(num, den);
            if (g >= 2) {
                num /= g;
                den /= g;
            }
            // A start that cannot be written as a 32-bit denominator is not
            // one this reader can time: the edit list is ignored.
            if (den <= INT32_MAX)
                me->start_pts = {num, int32_t(den)};
            else
                TDU_LOG_LIMITED("qtf_source_file", TDU_LOG_WARNING,
                                "qtf_source_file: WARNING: ignore elst whose start time does not fit");
        } else {
            TDU_LOG_LIMITED("qtf_source_file", TDU_LOG_WARNING,
                            "qtf_source_file: WARNING: ignore elst whose start time does not fit");
        }
    } else if (n > 2) {
        TDU_LOG_LIMITED("qtf_source_file", TDU_LOG_WARNING,
                        "qtf_source_file: WARNING: ignore unsupported elst with %d items", n);
    }
    return 0;
}

// Reads a whole atom body into a new malloc block and drops its first skip bytes. On success the
// old block in *out is freed and replaced, and the caller owns the new one; on failure *out and
// *length stay as they were.
int32_t _copy_body(const qtf_scan_atom* atom, int32_t skip, uint8_t** out, int32_t* length,
                   const char* alloc_text, const char* read_text) {
    int32_t size = qtf_atom_get_size(atom);
    // The 64-bit body size is tested as well because size is already cut to 32 bits: a body of
    // 2^32 + 16 bytes would otherwise pass as 16.
    if (atom->body_size >= (int64_t(1) << 31) || size <= 0)
        return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", read_text);
    auto* buf = static_cast<uint8_t*>(malloc(size_t(size)));
    if (!buf) return TDU_ERR(tdu_err_from_errno(), "%s", alloc_text);
    int32_t rv = qtf_get_atom_data(atom, buf, size);
    if (rv < 0) {
        free(buf);
        return TDU_ERR_PASS(rv, "%s", read_text);
    }
    // Source and destination overlap, hence memmove. A body shorter than skip is kept whole.
    if (skip > 0 && size >= skip) {
        memmove(buf, buf + skip, size_t(size - skip));
        size -= skip;
    }
    free(*out);
    *out = buf;
    *length = size;
    return 0;
}

} // namespace

// Parses the track once; further calls return 1 at once. opened is set only at the very end, so
// after a failure the next call starts again from the beginning.
int32_t qtf_source_file::open() {
    if (opened) return 1;
    // Works on a copy of the track cursor, since the bound trak is used again by the edit list
    // reader and by create_first_frag.
    qtf_scan_atom t = trak, mdia, a, moov, mvex, minf, stbl;
    int32_t rv = qtf_rewind(&t);
    if (rv < 0) return TDU_ERR_PASS(rv, "%s", "cannot rewind trak atom");
    if ((rv = _find(&t, "tkhd", &a, true)) < 0) return rv;
    if ((rv = qtf_get_tkhd_params(&a, &tkhd)) < 0) return TDU_ERR_PASS(rv, "%s", "cannot get tkhd params");
    if ((rv = _find(&t, "mdia", &mdia, true)) < 0) return rv;
    if ((rv = _find(&mdia, "mdhd", &a, true)) < 0) return rv;
    if ((rv = qtf_get_mdhd_params(&a, &mdhd)) < 0) return TDU_ERR_PASS(rv, "%s", "cannot get mdhd params");
    // The scale is later stored as int32_t and used as a divisor of times, so zero and values
    // above INT32_MAX are refused before the edit list is read.
    if (mdhd.time_scale == 0 || mdhd.time_scale > uint32_t(INT32_MAX))
        return TDU_ERR(TDU_ERR_BAD_FORMAT, "bad media time scale %u", mdhd.time_scale);

    // The track's defaults for movie fragments; the source's own position
    // among the top-level atoms then lies after "moov".
    if ((rv = qtf_rewind(&root)) < 0) return TDU_ERR_PASS(rv, "%s", "cannot rewind root atom");
    if ((rv = _find(&root, "moov", &moov, true)) < 0) return rv;
    if ((rv = _find(&moov, "mvex", &mvex, false)) < 0) return rv;
    if (rv == 1) {
        // "mvex" holds one "trex" per track. Each search continues behind the previous hit, so the
        // loop ends at the matching track id or when the atoms run out, in which case trex is left
        // untouched.
        for (;;) {
            rv = _find(&mvex, "trex", &a, false);
            if (rv < 0) return rv;
            if (rv == 0) break;
            uint32_t w[6];
            if ((rv = qtf_get_trex_params(&a, w)) < 0) return TDU_ERR_PASS(rv, "%s", "trex read error");
            if (w[1] == tkhd.track_id) {
                memcpy(trex, w, sizeof trex);
                break;
            }
        }
    }
    // The earlier search left this cursor behind "mdhd"; starting over finds "minf" on either side
    // of it.
    if ((rv = qtf_rewind(&mdia)) < 0) return TDU_ERR_PASS(rv, "%s", "cannot rewind mdia atom");
    if ((rv = _find(&mdia, "minf", &minf, true)) < 0) return rv;
    if ((rv = _find(&minf, "stbl", &stbl, true)) < 0) return rv;
    if ((rv = _find(&stbl, "cslg", &a, false)) < 0) return rv;
    if (rv == 1 && (rv = qtf_get_cslg_params(&a, cslg)) < 0)
        return TDU_ERR_PASS(rv, "%s", "error reading cslg atom");

    // A zero denominator means no start time is known. It is set first because the edit list
    // reader writes start_pts only for layouts it supports.
    start_pts = {0, 0};
    if ((rv = _read_edit_list(this)) < 0) return rv;
    time_scale = int32_t(mdhd.time_scale);
    d2p_shift = int32_t(cslg[1]);
    tkhd_width = tkhd.width;
    tkhd_height = tkhd.height;
    // Elements 0, 1, 3 and 4 are the 2x2 part of the row-wise 3x3 matrix. Only exact quarter turns
    // are recognised; a scaled, mirrored or skewed matrix counts as rotation 0.
    float ma = tkhd.matrix[0], mb = tkhd.matrix[1], mc = tkhd.matrix[3], md = tkhd.matrix[4];
    if (ma == 0 && mb == 1 && mc == -1 && md == 0)
        rotation = 90;
    else if (ma == -1 && mb == 0 && mc == 0 && md == -1)
        rotation = 180;
    else if (ma == 0 && mb == -1 && mc == 1 && md == 0)
        rotation = 270;
    else
        rotation = 0;

    // Looking for the optional "cslg" ran the cursor forward, to the end if there was none, so
    // without this rewind "stsd" would be missed.
    if ((rv = qtf_rewind(&stbl)) < 0) return TDU_ERR_PASS(rv, "%s", "cannot rewind stbl atom");
    qtf_scan_atom stsd, entry;
    if ((rv = _find(&stbl, "stsd", &stsd, true)) < 0) return rv;
    // Only the first sample description is used; its type selects the parsing below.
    rv = qtf_get_next_atom(&stsd, &entry);
    if (rv < 0) return TDU_ERR_PASS(rv, "%s", "error searching for stsd sub-atom");
    if (rv == 0) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "stsd sub-atom not found");

    if (entry.fourcc == qtf_fourcc("avc1") || entry.fourcc == qtf_fourcc("hvc1")) {
        qtf_video_sample_desc vd;
        if ((rv = qtf_get_video_sample_description(&entry, &vd)) < 0)
            return TDU_ERR_PASS(rv, "%s", "error decoding video sample description");
        pic_width = vd.width;
        pic_height = vd.height;
        qtf_scan_atom e = entry;
        qtf_rewind(&e);
        rv = qtf_find_atom_by_fourcc(&e, qtf_fourcc("pasp"), &a);
        if (rv < 0) return TDU_ERR_PASS(rv, "%s", "error searching for pasp atom");
        has_pasp = rv == 1;
        // Square pixels are the default when there is no "pasp" atom; has_pasp keeps that apart
        // from an explicit 1:1.
        pasp_h = pasp_v = 1;
        if (has_pasp) {
            uint32_t h, v;
            if ((rv = qtf_get_pasp_pixel_aspect_ratio(&a, &h, &v)) < 0)
                return TDU_ERR_PASS(rv, "%s", "cannot get pixel aspect ratio from pasp atom");
            pasp_h = int32_t(h);
            pasp_v = int32_t(v);
        }
    }
    if (entry.fourcc == qtf_fourcc("avc1")) {
        if ((rv = qtf_rewind(&entry)) < 0) return TDU_ERR_PASS(rv, "%s", "cannot rewind avc1 atom");
        if ((rv = _find(&entry, "avcC", &a, true)) < 0) return rv;
        if ((rv = _copy_body(&a, 0, &codec_config, &codec_config_length,
                             "cannot alloc a memory block for avcC data", "cannot read avcC atom")) < 0)
            return rv;
    } else if (entry.fourcc == qtf_fourcc("mp4a")) {
        qtf_sound_sample_desc sd;
        if ((rv = qtf_get_sound_sample_description(&entry, &sd)) < 0)
            return TDU_ERR_PASS(rv, "%s", "error getting the sound sample description");
        // Only QuickTime sound descriptions of version 1 with compression id -2 are accepted. ISO
        // descriptions are refused here and are shown as version 0 in the message.
        if (!sd.is_quicktime || sd.version != 1 || sd.compression_id != -2)
            return TDU_ERR(TDU_ERR_NOT_SUPPORTED, "unexpected compression scheme (ver=%d compression_id=%d)",
                           sd.is_quicktime ? sd.version : 0, sd.compression_id);
        sample_rate = int32_t(sd.sample_rate + 0.5);
        channel_count = sd.channel_count;
        qtf_scan_atom wave, esds;
        if ((rv = qtf_rewind(&entry)) < 0) return TDU_ERR_PASS(rv, "%s", "cannot rewind mp4a atom");
        if ((rv = _find(&entry, "wave", &wave, true)) < 0) return rv;
        if ((rv = _find(&wave, "esds", &esds, true)) < 0) return rv;
        // The first 4 bytes are the version and flags of the "esds" atom; dropping them makes
        // codec_config begin at the first descriptor.
        if ((rv = _copy_body(&esds, 4, &codec_config, &codec_config_length,
                             "cannot alloc a memory block for esds data", "cannot read esds atom")) < 0)
            return rv;
    }
    opened = true;
    return 1;
}

// Builds the fragment for the samples listed in "trak" itself. Gives 1 with *out set, 2 when a
// growing file cannot supply it yet, or an error; *out is null unless the result is 1.
int32_t qtf_source_file::create_first_frag(c3_ref<qtf_frag>* out) {
    *out = nullptr;
    c3_ref<qtf_frag_moov> frag = qtf_frag_moov_create();
    int32_t rv = qtf_frag_moov_open(frag.get(), &trak);
    if (rv < 0) {
        if (growing) return 2;
        return TDU_ERR_PASS(rv, "%s", "cannot open moov frag");
    }
    *out = frag;
    return 1;
}

// Gives 1 with the next fragment, 2 when a growing file has none yet, 0 at the end, or an error.
// Needs a successful open() first.
int32_t qtf_source_file::create_next_frag(c3_ref<qtf_frag>* out) {
    *out = nullptr;
    // p is the position to return to: everything before it has been dealt with, and it moves on
    // only past a "moof" without samples of this track.
    int64_t p = root.next_offset;
    // Takes in what was appended since the last call; with the old size the search would stop at
    // the former end of the file.
    int32_t rv = qtf_adjust_root_atom(&root);
    if (rv < 0) {
        // Once a file has stopped growing, a failure here or in the search below counts as the end
        // of the stream rather than an error.
        if (growing || !was_growing) return TDU_ERR_PASS(rv, "%s", "cannot update file size");
        return 0;
    }
    for (;;) {
        qtf_scan_atom moof;
        rv = qtf_find_atom_by_fourcc(&root, qtf_fourcc("moof"), &moof);
        if (rv < 0) {
            root.next_offset = p;
            if (growing || !was_growing) return TDU_ERR_PASS(rv, "%s", "error searching for moof atom");
            return 0;
        }
        if (rv == 0) {
            // Only complete atoms were passed over: the search goes on from
            // the first one not there yet.
            return growing ? 2 : 0;
        }
        c3_ref<qtf_frag_moof> frag = qtf_frag_moof_create();
        rv = qtf_frag_moof_open(frag.get(), &moof, tkhd.track_id, trex);
        if (rv == 1) {
            *out = frag;
            return 1;
        }
        if (rv < 0) {
            if (growing) {
                // The search has already moved the cursor past this "moof". Going back to p makes
                // the next call try the same fragment again instead of losing it.
                root.next_offset = p;
                return 2;
            }
            // Writing has stopped, so a last fragment that cannot be opened ends the stream; in a
            // file that never grew the same failure is an error.
            if (was_growing) return 0;
            return TDU_ERR_PASS(rv, "%s", "cannot open moof frag");
        }
        // A complete "moof" without samples of this track never gains any:
        // it is passed over, growing or not.
        p = root.next_offset;
    }
}
