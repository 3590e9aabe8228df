/*
 * Delivers decoded video frames of a movie by index or by time. Opening walks the track once and
 * builds two lists: samples in presentation order, which frame indices count, and decode_order in
 * file order, from which the decoder is fed. The slots forward to the native MIOVideoReader, where
 * moving changes the index and drops the cached picture, and decoding waits until the frame is
 * read or pushed to the mixer. Small forward steps continue with the running decoder, other moves
 * restart it at a key frame. Inside, times are ticks of the track's time scale; the slots speak
 * microseconds. A closed reader cannot be opened again.
 */
#include "source/mio/mio_vreader.hpp"

#include "foundation/tdu_br.hpp"
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"
#include "mixer/context/vcontext.hpp"
#include "platform/block_buffer.hpp"
#include "platform/pixel_transfer_session.hpp"
#include "platform/sample_buffer.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <numeric>

// Each class names its parent. The constructors run base first and overwrite clazz, so the most
// derived class is what remains.
const c3_class mio_vreader_class = {"mio_vreader", nullptr};
const c3_class mio_vreader_qt_class = {"mio_vreader_qt", &mio_vreader_class};
const c3_class mio_vreader_avf_class = {"mio_vreader_avf", &mio_vreader_qt_class};

namespace {

// value x num / den, rounded half away from zero.
int64_t _scale_round(int64_t value, int64_t num, int64_t den) {
    // 128 bits keep value x num from overflowing. Both sides are doubled so that adding den adds
    // exactly one half before the truncating division: 5 x 1 / 2 gives (10 + 2) / 4 = 3, and -5
    // gives -3. den has to be positive.
    __int128 n = (__int128)value * num * 2;
    __int128 d = (__int128)den * 2;
    __int128 q = n >= 0 ? (n + den) / d : (n - den) / d;
    return int64_t(q);
}

// ---- base ---------------------------------------------------------------------
int32_t _b_zero(mio_vreader*) {
    return 0;
}
float _b_par(mio_vreader*) {
    return 1.0f;
}
int64_t _b_timecode(mio_vreader*) {
    return 0;
}
void _b_preferred(mio_vreader*, int32_t) {}

// Binary search for the frame nearest to t. With frames at 0, 40, 80 and 120 and t = 70, lo moves
// to 1 and hi to 2; 70 - 40 is more than 80 - 70, so the answer is 2. A tie goes to the earlier
// frame. Frame times must ascend.
int32_t _b_index_for_time(mio_vreader* r, int64_t t) {
    int32_t n = r->get_frame_count ? r->get_frame_count(r) : 0;
    if (n <= 0) return 0;
    int32_t lo = 0;
    int32_t hi = n - 1;
    // With one or two frames, lo and hi are already the two candidates.
    if (n >= 3) {
        int32_t mid = (n - 1) / 2;
        while (mid != lo) {
            if (r->get_frame_time(r, mid) > t) {
                hi = mid;
            } else {
                lo = mid;
            }
            mid = (lo + hi) / 2;
        }
    }
    return (t - r->get_frame_time(r, lo) > r->get_frame_time(r, hi) - t) ? hi : lo;
}

int64_t _b_next_time(mio_vreader* r) {
    int32_t i = r->get_current_frame_index ? r->get_current_frame_index(r) : 0;
    int32_t n = r->get_frame_count ? r->get_frame_count(r) : 0;
    // An index equal to the frame count is let through: get_frame_time answers it with the
    // duration in the qt readers, so the last frame's next time is the end of the movie.
    if (i + 1 > n || !r->get_frame_time) return MIO_VREADER_NO_TIME;
    return r->get_frame_time(r, i + 1);
}

int64_t _b_previous_time(mio_vreader* r) {
    int32_t i = r->get_current_frame_index ? r->get_current_frame_index(r) : 0;
    if (i <= 0 || !r->get_frame_time) return MIO_VREADER_NO_TIME;
    return r->get_frame_time(r, i - 1);
}

// ---- qt -----------------------------------------------------------------------
mio_vreader_qt* _qt(mio_vreader* r) {
    return static_cast<mio_vreader_qt*>(r);
}

int32_t _q_codec(mio_vreader* r) {
    return _qt(r)->codec;
}
void _q_frame_size(mio_vreader* r, int32_t* w, int32_t* h) {
    if (w) *w = _qt(r)->frame_width;
    if (h) *h = _qt(r)->frame_height;
}
void _q_display_size(mio_vreader* r, float* w, float* h) {
    if (w) *w = _qt(r)->display_width;
    if (h) *h = _qt(r)->display_height;
}
float _q_par(mio_vreader* r) {
    return _qt(r)->pixel_aspect_ratio;
}
int32_t _q_rotation(mio_vreader* r) {
    return _qt(r)->rotation;
}
int32_t _q_count(mio_vreader* r) {
    mio_vreader_qt* q = _qt(r);
    // Just one of the lists is filled by the metadata read, and ext_index tells which.
    return int32_t(q->ext_index ? q->ext_samples.size() : q->samples.size());
}
int64_t _q_ticks_to_us(const mio_vreader_qt* q, int64_t ticks) {
    return _scale_round(ticks, q->us_per_tick_num, q->us_per_tick_den);
}
int64_t _q_frame_time(mio_vreader* r, int32_t i) {
    mio_vreader_qt* q = _qt(r);
    int32_t n = _q_count(r);
    // One past the last frame is a valid question and means the end of the movie; anything further
    // out has no time.
    if (i == n && r->get_duration) return r->get_duration(r);
    if (i < 0 || i >= n) return MIO_VREADER_NO_TIME;
    // In the compact list the key flag shares the word with the time and has to be masked off
    // first.
    int64_t ticks =
        q->ext_index ? q->ext_samples[size_t(i)].pts : int64_t(q->samples[size_t(i)] & ~MIO_VREADER_KEY);
    return _q_ticks_to_us(q, ticks);
}
bool _q_is_key(mio_vreader* r, int32_t i) {
    mio_vreader_qt* q = _qt(r);
    if (i < 0 || i >= _q_count(r)) return false;
    return q->ext_index ? q->ext_samples[size_t(i)].key != 0 : (q->samples[size_t(i)] & MIO_VREADER_KEY) != 0;
}

// ---- avf ----------------------------------------------------------------------
mio_vreader_avf* _avf(mio_vreader* r) {
    return static_cast<mio_vreader_avf*>(r);
}
MIOVideoReader* _n(mio_vreader* r) {
    return _avf(r)->native;
}

void _a_set_path(mio_vreader* r, const char* p) {
    // The string alone cannot tell a null path from an empty one, so the flag records it; open
    // refuses when it is false.
    _n(r)->hasPath = p != nullptr;
    _n(r)->path = p ? p : "";
}
void _a_preferred(mio_vreader* r, int32_t t) {
    _n(r)->preferredFrameType = t;
}
int32_t _a_open(mio_vreader* r) {
    return _n(r)->open();
}
void _a_close(mio_vreader* r) {
    _n(r)->close();
}
float _a_rate(mio_vreader* r) {
    return _n(r)->frameRate();
}
int64_t _a_duration(mio_vreader* r) {
    // end_ticks is set by open, after the tolerance was taken off the movie's end.
    return _q_ticks_to_us(_avf(r), _avf(r)->end_ticks);
}
int32_t _a_current(mio_vreader* r) {
    return _n(r)->currentFrameIndex;
}
void _a_set_current(mio_vreader* r, int32_t i) {
    _n(r)->setCurrentFrameIndex(i);
}
int64_t _a_current_time(mio_vreader* r) {
    mio_vreader_avf* a = _avf(r);
    int32_t i = a->native->currentFrameIndex;
    // The index may stand one past the last frame, where the current time is the end.
    if (i >= _q_count(r)) return _q_ticks_to_us(a, a->end_ticks);
    return _q_frame_time(r, i);
}
bool _a_move_to_time(mio_vreader* r, int64_t t) {
    return _n(r)->moveToTime(t);
}
bool _a_next(mio_vreader* r) {
    return _n(r)->moveToNextFrame();
}
bool _a_previous(mio_vreader* r) {
    return _n(r)->moveToPreviousFrame();
}
void _a_read(mio_vreader* r) {
    _n(r)->readCurrentFrame();
}
pixel_buffer* _a_frame(mio_vreader* r) {
    return _n(r)->currentFrame();
}
bool _a_relax(mio_vreader* r) {
    return _n(r)->relax();
}
bool _a_is_relaxed(mio_vreader* r) {
    return _n(r)->isRelaxed();
}
int64_t _a_timecode(mio_vreader* r) {
    return _n(r)->startTimecode();
}
void _a_push(mio_vreader* r, vcontext* ctx, int32_t channel) {
    _n(r)->pushCurrentFrameToMixer(ctx, channel);
}
void _a_clear(mio_vreader*, vcontext* ctx, int32_t channel) {
    vcontext_clear_input(ctx, channel);
}

// The decoder's 'y420' picture as '420v' (or '420f'): the Y rows, then Cb
// and Cr interleaved, samples as decoded.
c3_ref<pixel_buffer> _to_nv12(pixel_buffer* src, uint32_t format) {
    int32_t w = pixel_buffer_get_width(src);
    int32_t h = pixel_buffer_get_height(src);
    c3_ref<pixel_buffer> dst;
    // A null result makes the caller drop the picture.
    if (pixel_buffer_create(format, w, h, &dst) < 0) return nullptr;
    const uint8_t* y = pixel_buffer_get_base_address_of_plane(src, 0);
    size_t ys = pixel_buffer_get_bytes_per_row_of_plane(src, 0);
    uint8_t* dy = pixel_buffer_get_base_address_of_plane(dst.get(), 0);
    size_t dys = pixel_buffer_get_bytes_per_row_of_plane(dst.get(), 0);
    // Copied row by row, because the two buffers may pad their rows differently; just the w
    // visible bytes are taken.
    for (int32_t r = 0; r < h; r++)
        memcpy(dy + size_t(r) * dys, y + size_t(r) * ys, size_t(w));
    const uint8_t* cb = pixel_buffer_get_base_address_of_plane(src, 1);
    const uint8_t* cr = pixel_buffer_get_base_address_of_plane(src, 2);
    size_t cbs = pixel_buffer_get_bytes_per_row_of_plane(src, 1);
    size_t crs = pixel_buffer_get_bytes_per_row_of_plane(src, 2);
    uint8_t* dc = pixel_buffer_get_base_address_of_plane(dst.get(), 1);
    size_t dcs = pixel_buffer_get_bytes_per_row_of_plane(dst.get(), 1);
    // The chroma size is asked of the target's plane rather than halved here, so odd picture sizes
    // round the way the buffer was laid out.
    int32_t cw = pixel_buffer_get_width_of_plane(dst.get(), 1);
    int32_t ch = pixel_buffer_get_height_of_plane(dst.get(), 1);
    for (int32_t r = 0; r < ch; r++) {
        uint8_t* o = dc + size_t(r) * dcs;
        for (int32_t x = 0; x < cw; x++) {
            o[2 * x] = cb[size_t(r) * cbs + size_t(x)];
            o[2 * x + 1] = cr[size_t(r) * crs + size_t(x)];
        }
    }
    pixel_buffer_propagate_attachments(src, dst.get());
    return dst;
}

} // namespace

// Fills the slots that have a neutral answer or can be worked out from other slots, such as the
// lookup by time. The derived constructors run later and replace what they know better.
mio_vreader::mio_vreader() {
    clazz = &mio_vreader_class;
    set_preferred_frame_type = _b_preferred;
    get_codec = _b_zero;
    get_pixel_aspect_ratio = _b_par;
    get_start_timecode = _b_timecode;
    get_frame_index_for_time = _b_index_for_time;
    get_next_frame_time = _b_next_time;
    get_previous_frame_time = _b_previous_time;
    reserved = _b_zero;
}

mio_vreader_qt::mio_vreader_qt() {
    clazz = &mio_vreader_qt_class;
    get_codec = _q_codec;
    get_frame_size = _q_frame_size;
    get_display_size = _q_display_size;
    get_pixel_aspect_ratio = _q_par;
    get_rotation = _q_rotation;
    get_frame_count = _q_count;
    get_frame_time = _q_frame_time;
    is_key_frame = _q_is_key;
}

mio_vreader_avf::mio_vreader_avf() {
    clazz = &mio_vreader_avf_class;
    set_path = _a_set_path;
    set_preferred_frame_type = _a_preferred;
    open = _a_open;
    close = _a_close;
    get_frame_rate = _a_rate;
    get_duration = _a_duration;
    get_current_frame_index = _a_current;
    set_current_frame_index = _a_set_current;
    get_current_frame_time = _a_current_time;
    move_to_time = _a_move_to_time;
    move_to_next_frame = _a_next;
    move_to_previous_frame = _a_previous;
    read_current_frame = _a_read;
    get_current_frame = _a_frame;
    relax = _a_relax;
    is_relaxed = _a_is_relaxed;
    get_start_timecode = _a_timecode;
    push_current_frame_to_mixer = _a_push;
    clear_mixer_input = _a_clear;
}

mio_vreader_avf::~mio_vreader_avf() {
    delete native;
}

c3_ref<mio_vreader_avf> mio_vreader_avf_create() {
    auto* r = new (std::nothrow) mio_vreader_avf();
    if (!r) return nullptr;
    r->native = new (std::nothrow) MIOVideoReader(r);
    if (!r->native) {
        // Runs the destructor with native still null, which delete accepts.
        c3_release(r);
        return nullptr;
    }
    return c3_ref<mio_vreader_avf>::adopt(r);
}

// ---- the index ------------------------------------------------------------------
namespace {

// The first H.264 or HEVC track that opens; *index gets its place among the
// file's tracks.
int32_t _open_video_track(const char* path, c3_ref<qtf_reader_file>* file, c3_ref<qtf_track>* track,
                          int32_t* index = nullptr) {
    c3_ref<qtf_reader_file> f = qtf_reader_file_create();
    if (qtf_reader_file_open(f.get(), path) < 0)
        return TDU_ERR_PASS(TDU_ERR_BAD_FORMAT, "no video track in %s", path);
    // k counts skipped tracks too, since _sample_entry uses it as a position among all "trak"
    // atoms.
    for (int32_t k = 0;; k++) {
        c3_ref<qtf_track> t;
        int32_t rv = f->track_get_next(&t);
        if (rv <= 0 || !t) break;
        if (t->codec != QTF_TRACK_CODEC_AVC && t->codec != QTF_TRACK_CODEC_HEVC) continue;
        if (qtf_track_open(t.get()) != 1) continue;
        *file = f;
        *track = t;
        // On success the file stays open, and the caller has to close it through *file.
        if (index) *index = k;
        return 0;
    }
    qtf_reader_file_close(f.get());
    return TDU_ERR(TDU_ERR_BAD_FORMAT, "no video track in %s", path);
}

// The handler and the first sample description (type and body) of track k
// of a plain file: 1, 0 when there is no such track (or the file is a
// segmented recording), or an error.
int32_t _sample_entry(qtf_reader_file* f, int32_t k, int32_t* handler, int32_t* type,
                      std::vector<uint8_t>* body) {
    if (f->mode != QTF_READER_MODE_PLAIN || !f->file) return 0;
    // A copy, so that walking the atoms does not move the reader's own position.
    qtf_scan_atom moov = f->moov;
    qtf_scan_atom trak{}, mdia{}, hdlr{}, minf{}, stbl{}, stsd{}, entry{};
    int32_t rv = qtf_rewind(&moov);
    // Each search goes on behind the previous match, so k = 2 runs three times and ends on the
    // third track. Running out returns 0, which lets callers loop over k until there is no more.
    for (int32_t i = 0; i <= k && rv >= 0; i++) {
        rv = qtf_find_atom_by_fourcc(&moov, qtf_fourcc("trak"), &trak);
        if (rv == 0) return 0;
    }
    if (rv < 0) return rv;
    uint32_t h[6] = {};
    // Goes down one level per condition and stops at the first that fails. An error is passed on
    // as it is; a level that is missing (0) becomes a format error.
    if ((rv = qtf_find_atom_by_fourcc(&trak, qtf_fourcc("mdia"), &mdia)) <= 0 ||
        (rv = qtf_find_atom_by_fourcc(&mdia, qtf_fourcc("hdlr"), &hdlr)) <= 0 ||
        (rv = qtf_get_hdlr_params(&hdlr, h)) < 0 ||
        (rv = qtf_find_atom_by_fourcc(&mdia, qtf_fourcc("minf"), &minf)) <= 0 ||
        (rv = qtf_find_atom_by_fourcc(&minf, qtf_fourcc("stbl"), &stbl)) <= 0 ||
        (rv = qtf_find_atom_by_fourcc(&stbl, qtf_fourcc("stsd"), &stsd)) <= 0 ||
        (rv = qtf_get_next_atom(&stsd, &entry)) <= 0)
        return rv < 0 ? rv : TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "track without a sample description");
    int32_t size = qtf_atom_get_size(&entry);
    // Checked before the resize, so a damaged size cannot ask for more than 1 MiB.
    if (size <= 0 || size > (1 << 20))
        return TDU_ERR(TDU_ERR_BAD_FORMAT, "bad sample description size %d", size);
    body->resize(size_t(size));
    if ((rv = qtf_get_atom_data(&entry, body->data(), size)) < 0) return rv;
    *handler = int32_t(h[2]);
    *type = entry.fourcc;
    return 1;
}

// The body of the 'hvcC' box inside an 'hvc1' sample description.
bool _hevc_config(const std::vector<uint8_t>& entry, std::vector<uint8_t>* out) {
    // The visual sample description's own fields take 78 bytes.
    size_t pos = 78;
    while (pos + 8 <= entry.size()) {
        uint32_t size = tdu_br_u32be_at(&entry[pos]);
        // A box size includes its own 8-byte header. A smaller one would let the walk stall or
        // slip out of step, and a larger one than what remains would read past the entry.
        if (size < 8 || size > entry.size() - pos) return false;
        if (tdu_br_u32be_at(&entry[pos + 4]) == uint32_t(qtf_fourcc("hvcC"))) {
            // The header is left out: a box of 40 bytes at pos gives the 32 bytes from pos + 8.
            out->assign(entry.begin() + ptrdiff_t(pos + 8), entry.begin() + ptrdiff_t(pos + size));
            return true;
        }
        pos += size;
    }
    return false;
}

// The decoder's description of the track, or NULL (with a log line).
c3_ref<format_description> _track_format(qtf_reader_file* file, qtf_track* track, int32_t index) {
    c3_ref<format_description> format;
    // H.264 parameter sets are at hand in the track, while HEVC needs the raw configuration box,
    // which is fetched from the file again by the track's index.
    if (auto* avc = dynamic_cast<qtf_track_avc*>(track)) {
        if (avc->sps && avc->pps) {
            const uint8_t* sets[2] = {avc->sps, avc->pps};
            size_t sizes[2] = {size_t(avc->sps_length), size_t(avc->pps_length)};
            format_description_create_from_h264_parameter_sets(2, sets, sizes, avc->avcC.nal_length_size,
                                                               &format);
        }
    } else if (track->codec == QTF_TRACK_CODEC_HEVC) {
        int32_t handler = 0, type = 0;
        std::vector<uint8_t> entry, config;
        if (_sample_entry(file, index, &handler, &type, &entry) == 1 && _hevc_config(entry, &config))
            format_description_create_from_hevc_configuration(config.data(), config.size(), &format);
    }
    if (!format)
        tdu_log("mio_vreader", TDU_LOG_WARNING, "%s",
                "mio_vreader_qt: the track's decoder configuration is missing or damaged");
    return format;
}

} // namespace

// Fills r with the track's properties and its presentation-order index, compact or extended as ext
// says. With info it also records the decode order, the movie's end, the rate and the decoder's
// format. Frame counts and times are meaningful after this has returned 0.
int32_t _mio_vreader_qt_read_metadata(mio_vreader_qt* r, const char* path, bool ext,
                                      mio_vreader_track_info* info) {
    if (!path) return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "video path is null");
    c3_ref<qtf_reader_file> file;
    c3_ref<qtf_track> track;
    int32_t track_index = 0;
    int32_t rv = _open_video_track(path, &file, &track, &track_index);
    if (rv < 0) return rv;
    r->codec = track->codec == QTF_TRACK_CODEC_AVC ? 1 : 2;
    r->time_scale = track->time_scale;
    if (r->time_scale <= 0) {
        qtf_reader_file_close(file.get());
        return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "unsupported track with no sample");
    }
    // The reduced fraction turns ticks into microseconds: a time scale of 30000 gives 100 / 3, so
    // tick 1001 becomes 33367.
    int32_t g = std::gcd(1000000, r->time_scale);
    r->us_per_tick_num = 1000000 / g;
    r->us_per_tick_den = r->time_scale / g;
    int64_t sv = track->start_pts.num;
    int64_t ss = track->start_pts.den > 0 ? track->start_pts.den : 1;
    // A start time without a valid denominator counts as zero. The gcd then reduces 0 / ss to 0 /
    // 1, which also avoids a tolerance below.
    if (track->start_pts.den <= 0) sv = 0;
    int64_t g2 = std::gcd(sv < 0 ? -sv : sv, ss);
    if (g2 > 1) {
        sv /= g2;
        ss /= g2;
    }
    r->start_offset_value = sv;
    r->start_offset_scale = ss;
    r->rotation = track->rotation;
    if (auto* v = dynamic_cast<qtf_track_video*>(track.get())) {
        r->frame_width = v->pic_width;
        r->frame_height = v->pic_height;
        r->display_width = v->pic_isomorphic_width;
        r->display_height = v->pic_isomorphic_height;
        // NaN says that the stream states no ratio, which is different from a stated 1.0.
        r->pixel_aspect_ratio = v->has_pixel_aspect_ratio && v->pixel_aspect_ratio_den > 0
                                    ? float(v->pixel_aspect_ratio_num) / float(v->pixel_aspect_ratio_den)
                                    : std::numeric_limits<float>::quiet_NaN();
    }
    r->tolerance = 0;
    // A start offset whose scale does not divide the time scale cannot be expressed exactly in
    // ticks. The tolerance is the time scale over the smaller of the two scales, rounded up: 90000
    // ticks and an offset in 1/44100 give 3.
    if (sv != 0 && r->time_scale % ss != 0) {
        int64_t m = std::min<int64_t>(ss, r->time_scale);
        r->tolerance = int32_t((r->time_scale + m - 1) / m);
        tdu_log("mio_vreader_qt", TDU_LOG_INFO, "mio_vreader_qt: timestamp tolerance: %d", r->tolerance);
    }
    r->ext_index = ext;
    r->samples.clear();
    r->ext_samples.clear();
    std::vector<mio_vreader_decode_entry>* decode_order = info ? &info->decode_order : nullptr;
    if (decode_order) decode_order->clear();
    const bool plain = file->mode == QTF_READER_MODE_PLAIN;
    // Decode time starts at the track's offset in ticks and grows by each sample's duration.
    int64_t dts = ss == r->time_scale ? sv : _scale_round(sv, r->time_scale, ss);
    const int64_t first_dts = dts;
    int64_t end = 0;
    bool have_low = false;
    int64_t low_p = 0;
    size_t low_decode = 0;
    mio_vreader_qt_ext_sample low_ext{};
    bool low_key = false;
    for (;;) {
        rv = qtf_track_sample_next(track.get());
        if (rv != 1) break;
        const qtf_frag* f = track->frag.get();
        int64_t p = dts + f->cts_offset;
        // A maximum, because with reordered frames the sample decoded last need not be the one
        // shown last.
        end = std::max(end, p + f->duration);
        // The time shares a 32-bit entry with the key flag, so it has 31 bits at most. The same
        // limit holds for the extended list.
        if (p > int64_t(0x7fffffff)) {
            rv = TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "sample list not available");
            break;
        }
        size_t at = decode_order ? decode_order->size() : 0;
        if (decode_order)
            decode_order->push_back({p > 0 ? p : -1 - int64_t(at), f->sync, f->offset, f->size, f->duration});
        if (p <= 0) {
            // Of the samples at or before zero, the latest is what is on screen when the movie
            // begins, so it becomes the frame at time 0. With -1001 and then -500, the first gets
            // its negative time back and the second becomes 0.
            if (!have_low || p >= low_p) {
                if (have_low && decode_order) (*decode_order)[low_decode].pts = -1 - int64_t(low_decode);
                have_low = true;
                low_p = p;
                low_key = f->sync;
                low_decode = at;
                low_ext = {uint8_t(f->sync), {0, 0, 0}, f->size, dts, 0};
                if (decode_order) (*decode_order)[at].pts = 0;
            }
        } else if (ext) {
            r->ext_samples.push_back({uint8_t(f->sync), {0, 0, 0}, f->size, dts, p});
        } else {
            r->samples.push_back(uint32_t(p) | (f->sync ? MIO_VREADER_KEY : 0u));
        }
        dts += f->duration;
    }
    if (rv >= 0 && info) {
        // The movie header's duration is the movie's end, as the container
        // states it; a file that states none ends with its last sample.
        const qtf_mvhd_params& mvhd = file->mvhd;
        // The movie header has a time scale of its own: 6000 at 600 per second becomes 900000
        // ticks at 90000. The upper bound keeps the duration within a signed 64-bit value.
        info->movie_end = plain && mvhd.time_scale > 0 && mvhd.duration > 0 && mvhd.duration < (1ull << 62)
                              ? _scale_round(int64_t(mvhd.duration), r->time_scale, mvhd.time_scale)
                              : end;
        size_t count = decode_order->size();
        // Samples per second over the summed durations: 300 samples of 1001 ticks at 30000 give
        // 29.97. Without any duration the rate is 0 instead of a division by zero.
        info->nominal_rate =
            dts > first_dts ? float(double(count) * r->time_scale / double(dts - first_dts)) : 0;
        info->plain_file = plain;
        info->format = _track_format(file.get(), track.get(), track_index);
    }
    qtf_reader_file_close(file.get());
    // A walk that broke off leaves no partial index behind.
    if (rv < 0) {
        r->samples.clear();
        r->ext_samples.clear();
        return TDU_ERR_PASS(rv, "%s", "sample list not available");
    }
    // The opening frame is added after the walk, once it is certain which sample it is. All others
    // have times above zero, so the sort brings it to the front.
    if (have_low) {
        if (ext) {
            r->ext_samples.push_back(low_ext);
        } else {
            r->samples.push_back(low_key ? MIO_VREADER_KEY : 0u);
        }
    }
    // Turns decode order into presentation order. The key flag is masked, or key frames would sort
    // by the flag instead of their time.
    std::sort(r->samples.begin(), r->samples.end(),
              [](uint32_t a, uint32_t b) { return (a & ~MIO_VREADER_KEY) < (b & ~MIO_VREADER_KEY); });
    // Stable, so that samples with equal times keep their decode order.
    std::stable_sort(r->ext_samples.begin(), r->ext_samples.end(),
                     [](const auto& a, const auto& b) { return a.pts < b.pts; });
    if (r->samples.empty() && r->ext_samples.empty())
        return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "unsupported track with no sample");
    return 0;
}

// ---- MIOVideoReader -------------------------------------------------------------
MIOVideoReader::~MIOVideoReader() {
    close();
}

int32_t MIOVideoReader::open() {
    if (_open) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "asset opened twice");
    if (_closed) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "cannot reuse a closed asset");
    if (!hasPath) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "asset path is missing");
    int32_t rv = _mio_vreader_qt_read_metadata(_me, path.c_str(), false, &_info);
    if (rv < 0) return TDU_ERR_PASS(rv, "cannot read metadata of %s", path.c_str());
    // The end is moved forward by the tolerance, so that a frame which rounding placed just before
    // the end is not counted as shown.
    int64_t end = _info.movie_end - _me->tolerance;
    // end_ticks has 32 bits, signed, so an end of 2^31 ticks or more is refused.
    if (end >= (int64_t(1) << 31))
        return TDU_ERR(TDU_ERR_BAD_URL_FORMAT, "too long video track in media %s", path.c_str());
    // Samples at or past the movie's end are not shown.
    while (!_me->samples.empty() && int64_t(_me->samples.back() & ~MIO_VREADER_KEY) >= end)
        _me->samples.pop_back();
    _me->end_ticks = int32_t(std::max<int64_t>(end, 0));
    _frameRate = _info.nominal_rate;
    currentFrameIndex = 0;
    _open = true;
    return 0;
}

void MIOVideoReader::close() {
    // The decoder goes first, since its callback writes into this object; the track and files it
    // was fed from follow.
    closeReader();
    _dropTrack();
    if (_plain) fclose(_plain);
    _plain = nullptr;
    _open = false;
    // Stays set, so open refuses from now on.
    _closed = true;
}

// Ends decoding but keeps the index, the current position and the open files, so a later read can
// start again. The session is invalidated before the queue is emptied, lest a late callback put a
// picture back.
void MIOVideoReader::closeReader() {
    if (_session) h264_decompression_session_invalidate(_session.get());
    _session.reset();
    _pictures.clear();
    _cvFrame.reset();
}

void MIOVideoReader::_dropTrack() {
    if (_file) qtf_reader_file_close(_file.get());
    _track.reset();
    _file.reset();
    // -1 stands for "before the first sample"; _readSample counts up from there.
    _trackAt = -1;
}

bool MIOVideoReader::relax() {
    // Gives up the decoder and the walked track but not the index or the position: the next
    // readCurrentFrame sets them up again.
    if (_open) {
        closeReader();
        _dropTrack();
    }
    return true;
}

void MIOVideoReader::_output(void* refcon, void*, int32_t status, pixel_buffer* image, media_time pts,
                             media_time) {
    auto* me = static_cast<MIOVideoReader*>(refcon);
    if (status < 0 || !image) {
        TDU_LOG_LIMITED("mio_vreader", TDU_LOG_WARNING, "mio_vreader_avf: WARNING: frame decode error %d",
                        status);
        return;
    }
    // Decoding has to begin at a key frame, so the pictures between it and the wanted one come out
    // too and are thrown away here, before the cost of a conversion.
    if (pts.value < me->_dropBefore) return;
    c3_ref<pixel_buffer> pb;
    if (me->preferredFrameType == 1) {
        // The conversion follows the stream's range: full-range samples go
        // through '420f', the others through the decoder's own planes.
        bool full = pixel_buffer_get_attachment(image, PIXEL_BUFFER_ATTACHMENT_YCBCR_FULL_RANGE, nullptr);
        c3_ref<pixel_buffer> full_src = full ? _to_nv12(image, PIXEL_FORMAT_420F) : nullptr;
        // Made on first use and kept across restarts of the decoder.
        if (!me->_bgra) pixel_transfer_session_create(PIXEL_TRANSFER_FILTER_BILINEAR, &me->_bgra);
        // The chain stops at the first step that fails. If the buffer could not be made pb is
        // still empty, and if the transfer failed it is emptied, so a half-filled picture is not
        // handed on.
        if (me->_bgra &&
            pixel_buffer_create(PIXEL_FORMAT_BGRA, pixel_buffer_get_width(image),
                                pixel_buffer_get_height(image), &pb) == 0 &&
            pixel_transfer_session_transfer_image(me->_bgra.get(), full_src ? full_src.get() : image,
                                                  pb.get()) < 0) {
            TDU_LOG_LIMITED("mio_vreader", TDU_LOG_WARNING,
                            "mio_vreader_avf: WARNING: unsupported output settings");
            pb.reset();
        }
    } else {
        pb = _to_nv12(image, PIXEL_FORMAT_420V);
    }
    // A picture that could not be converted is not queued; the read then gets a later one in its
    // place, or none.
    if (pb) me->_pictures.emplace_back(pts.value, pb);
}

bool MIOVideoReader::openReaderAtTicks(int64_t ticks) {
    closeReader();
    if (!_info.format) {
        tdu_log("mio_vreader", TDU_LOG_WARNING, "%s",
                "mio_vreader_avf: WARNING: unsupported output settings");
        return false;
    }
    // The key frame at or before the time, in decode order.
    const std::vector<mio_vreader_decode_entry>& order = _info.decode_order;
    // Takes the last key frame in decode order whose time lies between 0 and ticks: with keys at
    // 0, 3000 and 6000 and a target of 4500, the one at 3000.
    int32_t start = -1;
    for (size_t k = 0; k < order.size(); k++) {
        if (order[k].key && order[k].pts >= 0 && order[k].pts <= ticks) start = int32_t(k);
    }
    // With no key frame early enough, the first one in the track serves, and with no key frame at
    // all the first sample.
    if (start < 0) {
        for (size_t k = 0; k < order.size() && start < 0; k++)
            if (order[k].key) start = int32_t(k);
    }
    start = std::max(start, 0);
    if (_info.plain_file) {
        // Opened once and kept for later restarts, until close.
        if (!_plain) _plain = fopen(path.c_str(), "rb");
        if (!_plain) {
            tdu_log("mio_vreader", TDU_LOG_WARNING, "%s", "mio_vreader_avf: WARNING: cannot start reading");
            return false;
        }
    } else {
        // A recording's segments are walked in order: forwards the walk goes
        // on from where it stands, backwards it starts again.
        if (_track && _trackAt >= start) _dropTrack();
        // _trackAt is the last sample read, so a walk standing at start or beyond has been dropped
        // just above. The comma counts the new walk before it is tried.
        if (!_track && (++_trackWalks, _open_video_track(path.c_str(), &_file, &_track) < 0)) {
            tdu_log("mio_vreader", TDU_LOG_WARNING, "mio_vreader_avf: ERROR: no video track in media %s",
                    path.c_str());
            return false;
        }
    }
    if (h264_decompression_session_create(_info.format.get(), _output, this, &_session) < 0) {
        tdu_log("mio_vreader", TDU_LOG_WARNING, "%s", "mio_vreader_avf: WARNING: cannot start reading");
        return false;
    }
    // The decoder is fed from here on; _flushed goes back to false because the new session has not
    // been drained yet.
    _decodeNext = start;
    _flushed = false;
    _readerStarts++;
    return true;
}

// Reads sample k into _buf: from its offset in a plain file, else by walking
// the track on to it.
bool MIOVideoReader::_readSample(int32_t k, const qtf_frag** frag) {
    const mio_vreader_decode_entry& e = _info.decode_order[size_t(k)];
    FILE* in = _plain;
    int64_t offset = e.offset;
    int32_t size = e.size;
    *frag = nullptr;
    if (!_info.plain_file) {
        // The track can just step forward: from _trackAt 4 to sample 6 takes two steps. When the
        // track ends early, _trackAt stays below k, and _feedOne tells the cases apart by that.
        while (_trackAt < k) {
            if (qtf_track_sample_next(_track.get()) != 1) return false;
            _trackAt++;
        }
        *frag = _track->frag.get();
        in = (*frag)->file;
        // Taken from the walk and not from the index, since the file holding the sample may change
        // from segment to segment.
        offset = (*frag)->offset;
        size = (*frag)->size;
    }
    if (size <= 0 || !in) return false;
    _buf.resize(size_t(size));
    return fseeko(in, offset, SEEK_SET) == 0 && fread(_buf.data(), 1, _buf.size(), in) == _buf.size();
}

// False means that there is nothing left to feed. True means that a sample was used up, even if it
// could not be read or decoded, so one damaged sample is skipped and the stream goes on.
bool MIOVideoReader::_feedOne() {
    if (_decodeNext >= int32_t(_info.decode_order.size())) return false;
    // Advanced before the read, so a sample that fails is not tried again.
    int32_t k = _decodeNext++;
    const qtf_frag* frag = nullptr;
    if (!_readSample(k, &frag)) {
        if (!_info.plain_file && !frag && _trackAt < k) return false; // the track ended early
        TDU_LOG_LIMITED("mio_vreader", TDU_LOG_WARNING, "%s",
                        "mio_vreader_avf: WARNING: AVFoundation frame read error");
        return true;
    }
    const mio_vreader_decode_entry& e = _info.decode_order[size_t(k)];
    c3_ref<block_buffer> bb;
    if (block_buffer_create_with_memory_block(nullptr, _buf.size(), nullptr, 0, _buf.size(), &bb) < 0)
        return true;
    block_buffer_replace_data_bytes(bb.get(), _buf.data(), 0, _buf.size());
    // The time from the index travels with the sample and comes back in _output, where it is
    // compared and stored in the same ticks. A missing duration is given as one tick.
    sample_timing_info timing{media_time_make(e.duration > 0 ? e.duration : 1, _me->time_scale),
                              media_time_make(e.pts, _me->time_scale), media_time_invalid};
    c3_ref<sample_buffer> sb;
    if (sample_buffer_create(bb.get(), _info.format.get(), 1, &timing, &sb) < 0) return true;
    int32_t rv = h264_decompression_session_decode_frame(_session.get(), sb.get(), nullptr);
    if (rv < 0)
        TDU_LOG_LIMITED("mio_vreader", TDU_LOG_WARNING, "mio_vreader_avf: WARNING: decode of sample %d: %d",
                        k, rv);
    return true;
}

bool MIOVideoReader::_nextPicture(int64_t* pts, c3_ref<pixel_buffer>* out) {
    // Feeds samples until the decoder hands out a picture, which can take several when frames are
    // reordered. Once the samples run out, one flush brings out the pictures still held back; if
    // the queue is empty after that, the end is reached.
    while (_pictures.empty()) {
        if (_feedOne()) continue;
        if (_flushed) return false;
        _flushed = true;
        h264_decompression_session_finish_delayed_frames(_session.get());
    }
    *pts = _pictures.front().first;
    *out = std::move(_pictures.front().second);
    _pictures.pop_front();
    return true;
}

void MIOVideoReader::readCurrentFrame() {
    int32_t i = currentFrameIndex;
    // Does nothing when the picture is already cached, after a failed start, while closed, or at
    // the position past the last frame.
    if (_cvFrame || _fatalError || !_open || i < 0 || i >= int32_t(_me->samples.size())) return;
    // Decoding on is cheaper than a restart for a short way ahead. With 11 as the next frame, 11
    // to 14 continue, while 10 or 15 restart at a key frame.
    if (_session && (i < _readerNextFrameIndex || i > _readerNextFrameIndex + 3)) closeReader();
    int64_t want = int64_t(_me->samples[size_t(i)] & ~MIO_VREADER_KEY);
    if (!_session) {
        // Makes the first picture that passes _output the wanted frame, so the count can begin at
        // i. The tolerance widens both this limit and the search for the key frame, because the
        // times may be off by that much.
        _dropBefore = want - _me->tolerance;
        if (!openReaderAtTicks(want + _me->tolerance)) {
            // Remembered so that later reads return at the first check and do not repeat the
            // failing start.
            _fatalError = true;
            return;
        }
        _readerNextFrameIndex = i;
    }
    c3_ref<pixel_buffer> last;
    int64_t last_pts = 0;
    // Pictures arrive in presentation order, one per index. With 5 as the next frame and i = 7,
    // three are taken and the last is kept.
    while (_readerNextFrameIndex <= i) {
        c3_ref<pixel_buffer> pb;
        if (!_nextPicture(&last_pts, &pb)) {
            TDU_LOG_LIMITED("mio_vreader", TDU_LOG_WARNING, "%s",
                            "mio_vreader_avf: WARNING: AVFoundation frame read error");
            return;
        }
        _readerNextFrameIndex++;
        last = std::move(pb);
    }
    _cvFrame = last;
    // The pictures are counted, not looked up by time, so a missing one shifts all that follow.
    // The check reports and counts this, but the picture is still used.
    if (std::llabs(last_pts - want) > _me->tolerance) {
        TDU_LOG_LIMITED("mio_vreader", TDU_LOG_WARNING,
                        "mio_vreader_avf: WARNING: inconsistent timestamp for frame %d", i);
        _me->inconsistent_frames++;
    }
}

void MIOVideoReader::setCurrentFrameIndex(int32_t i) {
    int32_t n = int32_t(_me->samples.size());
    // An index equal to the count is allowed and means "past the end". Setting the current index
    // again keeps the cached picture.
    if (i < 0 || !_open || i > n || i == currentFrameIndex) return;
    currentFrameIndex = i;
    _cvFrame.reset();
    // Nothing is left to show, so the decoder and its buffers are let go.
    if (i == n) closeReader();
}

bool MIOVideoReader::moveToTime(int64_t t) {
    if (!_open) return false;
    int64_t end = _q_ticks_to_us(_me, _me->end_ticks);
    int32_t n = int32_t(_me->samples.size());
    if (t >= 0 && t < end) {
        // Chooses the nearest frame, which may begin slightly after t. Zero goes to the first
        // frame without a search.
        setCurrentFrameIndex(t == 0 ? 0 : _me->get_frame_index_for_time(_me, t));
        return true;
    }
    // Outside the movie the position goes to the first or last frame and the result is false. The
    // maximum keeps the index at 0 when there are no frames.
    setCurrentFrameIndex(t < 0 ? 0 : std::max(n - 1, 0));
    return false;
}

bool MIOVideoReader::moveToNextFrame() {
    int32_t n = int32_t(_me->samples.size());
    if (currentFrameIndex >= n) return false;
    setCurrentFrameIndex(currentFrameIndex + 1);
    // Stepping off the last frame does move the index: with 10 frames, 9 becomes 10 and the result
    // is false.
    return currentFrameIndex < n;
}

bool MIOVideoReader::moveToPreviousFrame() {
    if (!_open || currentFrameIndex <= 0) return false;
    setCurrentFrameIndex(currentFrameIndex - 1);
    return true;
}

pixel_buffer* MIOVideoReader::currentFrame() {
    readCurrentFrame();
    // The reader keeps the reference, so the pointer is good until the position changes or the
    // reader is relaxed or closed. It is null when no picture could be read.
    return _cvFrame.get();
}

void MIOVideoReader::pushCurrentFrameToMixer(vcontext* ctx, int32_t channel) {
    if (_open) readCurrentFrame();
    // The mixer's channel gets a black picture when there is none to show, such as past the end or
    // after a decode failure.
    if (!_cvFrame) {
        vcontext_provide_black_frame(ctx, channel);
        return;
    }
    vcontext_provide_cv_frame(ctx, channel, _me->rotation, _cvFrame.get(), _me->display_width,
                              _me->display_height);
}

// Works out the timecode at movie time zero in microseconds, or 0 when the file has no readable
// timecode track. It opens the file separately, so the position of the video track being decoded
// is not disturbed.
int64_t MIOVideoReader::startTimecode() {
    if (!_open) return 0;
    c3_ref<qtf_reader_file> file = qtf_reader_file_create();
    if (qtf_reader_file_open(file.get(), path.c_str()) < 0) return 0;
    int64_t answer = 0;
    for (int32_t k = 0;; k++) {
        int32_t handler = 0, type = 0;
        std::vector<uint8_t> entry;
        if (_sample_entry(file.get(), k, &handler, &type, &entry) != 1) break;
        if (type != qtf_fourcc("tmcd") && type != qtf_fourcc("tc64")) continue;
        // After the 8 bytes every description starts with: 4 reserved, the
        // flags, the time scale, the frame duration, the frames per second.
        if (entry.size() < 25) break;
        uint32_t tc_scale = tdu_br_u32be_at(&entry[16]);
        uint32_t frame_duration = tdu_br_u32be_at(&entry[20]);
        // The track's first sample holds the frame number.
        c3_ref<qtf_track> track;
        // The description was found by atom, but the sample needs the track object, so the tracks
        // are counted again from the first up to k. A failed step clears the reference, which ends
        // the search.
        if (file->track_rewind() < 0) break;
        for (int32_t i = 0; i <= k; i++)
            if (file->track_get_next(&track) != 1) track.reset();
        if (!track || qtf_track_sample_next(track.get()) != 1 || track->time_scale <= 0) break;
        const qtf_frag* f = track->frag.get();
        // "tc64" samples hold a 64-bit frame number, "tmcd" samples a 32-bit one.
        size_t need = type == qtf_fourcc("tc64") ? 8 : 4;
        uint8_t bytes[8] = {};
        if (!f->file || f->size < int32_t(need) || fseeko(f->file, f->offset, SEEK_SET) != 0 ||
            fread(bytes, 1, need, f->file) != need || tc_scale == 0)
            break;
        uint64_t frame = tdu_br_be_at(bytes, need);
        if (frame > (uint64_t(1) << 40)) break;
        // The moment in the movie at which the timecode sample applies: its own offset plus the
        // start of its track.
        int64_t sample_us = _scale_round(f->cts_offset, 1000000, track->time_scale);
        if (track->start_pts.den > 0)
            sample_us += _scale_round(track->start_pts.num, 1000000, track->start_pts.den);
        // Frame 90000 with a duration of 1 at scale 25 is 3600 seconds. If that sample applies
        // from 500000 microseconds on, the movie's zero is that much earlier: 3599500000.
        answer = _scale_round(int64_t(frame) * frame_duration, 1000000, tc_scale) - sample_us;
        break;
    }
    // The exits from the loop are all breaks, so the file is closed here on success and on failure
    // alike.
    qtf_reader_file_close(file.get());
    return answer;
}
