/*
 * Reads the audio of a media file as a sequence of short PCM segments. A table of function
 * pointers in mio_areader forwards to a native MIOAudioReader, which pulls buffers from an asset
 * reader. Path and sample rate are set first, then open() collects the metadata, checks the first
 * buffer and fixes the total sample count from the duration. After that, segments are read until
 * the result is 1. The count governs the output: a source that ends early is filled up with
 * silence, and one that runs longer is cut.
 */
#include "source/mio/mio_areader.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"
#include "media/qtr/qtf_reader.hpp"
#include "platform/audio_file.hpp"
#include "platform/block_buffer.hpp"
#include "platform/format_description.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

const c3_class mio_areader_class = {"mio_areader", nullptr};

namespace {

constexpr int32_t kPoolSize = 64;

// A dot before the last slash belongs to a directory, so "/a.caf/song" has no extension. Case does
// not matter.
bool _has_caf_extension(const std::string& p) {
    size_t slash = p.rfind('/');
    size_t dot = p.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    return strcasecmp(p.c_str() + dot + 1, "caf") == 0;
}

// round(rate x t) in samples; 0 for a time that is not a non-negative number.
int64_t _samples_of(int32_t rate, media_time t) {
    // Adding half the divisor before dividing rounds to the nearest sample: at 44100 Hz,
    // 1001/30000 s is 1471.47 samples and gives 1471. The product is formed in 128 bits because
    // rate times value can exceed 64, and the result is capped at half the 64-bit range.
    if (!media_time_is_numeric(t) || t.value < 0 || t.timescale <= 0 || rate <= 0) return 0;
    __int128 n = (__int128)rate * t.value * 2 + t.timescale;
    n /= (__int128)t.timescale * 2;
    return n > INT64_MAX / 2 ? INT64_MAX / 2 : int64_t(n);
}

} // namespace

// ---- MIOAudioReader ----------------------------------------------------------
MIOAudioReader::MIOAudioReader() : _pool(mflow_pcm_buf_cm_pool_create(kPoolSize)) {}

MIOAudioReader::~MIOAudioReader() {
    close();
    _pool.reset();
}

int32_t MIOAudioReader::open() {
    if (!hasPath) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "no path");
    tdu_log("mio_areader", TDU_LOG_INFO, "mio_areader: opening %s", path.c_str());
    std::string error;
    int32_t rv = asset_reader_create(path.c_str(), &_reader, &error);
    if (rv < 0) return TDU_ERR_PASS(TDU_ERR_IO, "open error: %s", error.c_str());
    if (_has_caf_extension(path)) {
        readCAFUserMetadata(path);
    } else {
        readMovieUserMetadata(path);
    }
    if (!asset_reader_has_audio_track(_reader.get())) {
        tdu_log("mio_areader", TDU_LOG_WARNING, "mio_areader: WARNING: no audio track in media %s",
                path.c_str());
        close();
        return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "audio track not found");
    }
    // An imprecise duration is only logged. One that is not numeric makes the sample count 0, so
    // the first read already reports the end.
    _duration = asset_reader_get_duration(_reader.get());
    if (!asset_reader_provides_precise_duration(_reader.get()) || !media_time_is_numeric(_duration))
        tdu_log("mio_areader", TDU_LOG_WARNING, "%s", "mio_areader: WARNING: unprecise duration");
    asset_reader_audio_settings settings{requiredSampleRate};
    if (asset_reader_add_audio_output(_reader.get(), &settings) < 0) {
        tdu_log("mio_areader", TDU_LOG_WARNING, "%s",
                "mio_areader: WARNING: unsupported audio output settings");
        close();
        return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "unsupported audio output format");
    }
    _outputAdded = true;
    // From here on a failure goes through close(), which puts the reader back to its unopened
    // state.
    rv = asset_reader_start_reading(_reader.get());
    if (rv >= 0) rv = readFirstSample();
    if (rv < 0) {
        close();
        return TDU_ERR_PASS(rv, "%s", "first sample read error");
    }
    return 0;
}

// When a key occurs twice the first value stays, as emplace does not overwrite. The movie variant
// below uses insert_or_assign, so there the last one wins.
void MIOAudioReader::readCAFUserMetadata(const std::string& p) {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (audio_file_read_info(p.c_str(), &pairs) <= 0) return;
    _userMetadata.clear();
    for (auto& [k, v] : pairs)
        _userMetadata.emplace(k, v);
}

// The "mdta" items of the movie, under their keys; items of other key spaces
// are not user metadata. A movie whose items cannot be read has none.
void MIOAudioReader::readMovieUserMetadata(const std::string& p) {
    c3_ref<qtf_reader_file> qr = qtf_reader_file_create();
    if (!qr || qtf_reader_file_open(qr.get(), p.c_str()) < 0) return;
    if (qr->read_metadata() >= 0) {
        qr->metadata_read = true;
        for (int32_t i = 0; i < qr->props.count; i++) {
            const qtf_meta_prop& prop = qr->props.items[i];
            if (prop.key && prop.type == QTF_META_PROP_STRING && prop.value)
                _userMetadata.insert_or_assign(prop.key, prop.value);
        }
    }
    qtf_reader_file_close(qr.get());
}

int32_t mio_areader_check_first_buffer(const sample_buffer* sb, int32_t required_rate, int32_t* rate) {
    const format_description* fd = sample_buffer_get_format_description(sb);
    const audio_stream_description* d = fd ? format_description_get_stream_basic_description(fd) : nullptr;
    // The flag test wants bits 0x01 and 0x20 set and 0x02 clear and ignores the others: 0x21 and
    // 0x29 pass, 0x23 and 0x01 do not. The bound on the rate keeps the conversion to int32_t in
    // range.
    bool ok = d && d->format_id == AUDIO_FORMAT_LINEAR_PCM && d->bits_per_channel == 32 &&
              (d->format_flags & 0x23) == 0x21 && d->channels_per_frame > 0 && d->sample_rate > 0 &&
              d->sample_rate < INT32_MAX;
    int32_t r = ok ? int32_t(std::lround(d->sample_rate)) : 0;
    // A required rate of 0 accepts whatever rate the source has.
    if (ok && required_rate != 0 && r != required_rate) ok = false;
    media_time pts = sample_buffer_get_presentation_time_stamp(sb);
    // With the timescale equal to the rate, one tick of a timestamp is one sample; _slice() counts
    // on this when it moves a timestamp by a number of samples.
    if (ok && pts.timescale != r) ok = false;
    if (!ok) return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "inconsistent format");
    *rate = r;
    return 0;
}

// Reading one buffer ahead is the way to learn the real rate and channel count. The buffer is kept
// in _firstSample for readPCMSegment(), as the asset reader has already moved past it. A source
// without buffers is no error: rate and count stay 0.
int32_t MIOAudioReader::readFirstSample() {
    c3_ref<sample_buffer> sb;
    int32_t rv = asset_reader_copy_next_sample_buffer(_reader.get(), &sb);
    if (rv < 0) return rv;
    if (!sb) return 0; // no samples at all
    int32_t rate = 0;
    if ((rv = mio_areader_check_first_buffer(sb.get(), requiredSampleRate, &rate)) < 0) return rv;
    _sampleRate = rate;
    _firstSample = std::move(sb);
    _sampleCount = _samples_of(rate, _duration);
    _stereo =
        format_description_get_stream_basic_description(_firstSample->format.get())->channels_per_frame > 1;
    return 0;
}

namespace {

// Samples [from, from + n) of a non-interleaved PCM buffer as a buffer of
// their own, sharing its memory.
int32_t _slice(sample_buffer* sb, int64_t from, int64_t n, c3_ref<sample_buffer>* out) {
    const audio_stream_description* d = format_description_get_stream_basic_description(sb->format.get());
    int64_t total = sample_buffer_get_num_samples(sb);
    if (!d || !(d->format_flags & AUDIO_FORMAT_FLAG_IS_NON_INTERLEAVED) || !sb->data || from < 0 || n <= 0 ||
        from + n > total)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "mio_areader: bad slice");
    size_t frame = d->bytes_per_frame;
    c3_ref<block_buffer> block = block_buffer_create_empty(int32_t(d->channels_per_frame));
    for (uint32_t c = 0; c < d->channels_per_frame; c++) {
        // Each channel's samples lie in one run of total samples, one channel after the other.
        // With total 1024, from 256 and 4 bytes per sample, channel 1 starts at (1024 + 256) x 4 =
        // byte 5120.
        size_t at = (size_t(c) * size_t(total) + size_t(from)) * frame;
        int32_t rv = block_buffer_append_buffer_reference(block.get(), sb->data.get(), at, size_t(n) * frame);
        if (rv < 0) return TDU_ERR_PASS(rv, "%s", "mio_areader: cannot slice a buffer");
    }
    media_time pts = sample_buffer_get_presentation_time_stamp(sb);
    if (media_time_is_numeric(pts)) pts.value += from;
    sample_timing_info timing{media_time_make(n, sb->timing.duration.timescale), pts, media_time_invalid};
    return sample_buffer_create(block.get(), sb->format.get(), n, &timing, out);
}

} // namespace

// Returns the number of samples taken, at most MIO_AREADER_SLICE, or a negative error. The caller
// passes from plus that number to get the next piece. A buffer that fits whole is used as it is,
// without slicing.
int64_t mio_areader_segment_from_buffer(mflow_pcm_buf_cm_pool* pool, sample_buffer* sb, int64_t from,
                                        mflow_pcm_seg* seg) {
    *seg = {};
    int64_t total = sample_buffer_get_num_samples(sb);
    int64_t len = std::min<int64_t>(total - from, MIO_AREADER_SLICE);
    if (from < 0 || len <= 0)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "mio_areader: nothing left in the buffer");
    c3_ref<sample_buffer> piece = c3_ref<sample_buffer>::retain(sb);
    if (from != 0 || len != total) {
        int32_t rv = _slice(sb, from, len, &piece);
        if (rv < 0) return rv;
    }
    mflow_pcm_buf_cm_pool_get_segment(pool, piece.get(), seg);
    return len;
}

// Returns 0 with a segment, 1 at the end or a negative error. Data comes first from the rest of a
// buffer already begun, then from the buffer read by open(), then from the asset reader; this
// order keeps the samples in sequence.
int32_t MIOAudioReader::readPCMSegment(mflow_pcm_seg* seg) {
    *seg = {};
    if (_sampleIndex >= _sampleCount) return 1;
    c3_ref<sample_buffer> sb;
    int64_t from = 0;
    for (;;) {
        if (_pending) {
            sb = _pending;
            from = _pendingOffset;
        } else if (_firstSample) {
            sb = std::move(_firstSample);
        } else if (_reader && _outputAdded) {
            int32_t rv = asset_reader_copy_next_sample_buffer(_reader.get(), &sb);
            if (rv < 0) return TDU_ERR_PASS(rv, "%s", "mio_areader: read error");
        }
        // The source has run dry before the promised count. The segment gets a length and flags
        // but no data, and further calls go on like this until the count is reached.
        if (!sb) {
            int64_t n = std::min<int64_t>(_sampleCount - _sampleIndex, MIO_AREADER_SILENCE);
            seg->slen = uint16_t(n);
            seg->flags = _stereo ? MFLOW_PCM_BUF_FLAG_STEREO : 0;
            _sampleIndex += n;
            return 0;
        }
        // A pending buffer passed this check when it was first taken.
        if (!_pending) {
            media_time d = sample_buffer_get_duration(sb.get());
            if (d.timescale != _sampleRate)
                return TDU_ERR(TDU_ERR_BAD_FORMAT, "unexpected timescale=%d", d.timescale);
        }
        if (sample_buffer_get_num_samples(sb.get()) > 0) break;
        // Here from is still 0, because a buffer becomes pending only while samples are left in
        // it.
        sb.reset(); // nothing in it: take the next one
    }
    int64_t total = sample_buffer_get_num_samples(sb.get());
    int64_t len = mio_areader_segment_from_buffer(_pool.get(), sb.get(), from, seg);
    if (len < 0) return int32_t(len);
    // The buffer is kept while samples remain, so a long one is served over several calls before
    // another is fetched.
    if (from + len < total) {
        _pending = sb;
        _pendingOffset = from + len;
    } else {
        _pending.reset();
        _pendingOffset = 0;
    }
    // Cuts the last segment at the promised count: with count 1000, index 900 and a piece of 200,
    // slen becomes 100 and the next call returns 1. The entry test ensures that left is above 0.
    int64_t left = _sampleCount - _sampleIndex;
    if (seg->slen > left) seg->slen = uint16_t(left);
    _sampleIndex += len;
    return 0;
}

// Also serves open() when it fails halfway, so each step copes with a part that was not set up.
// Path, required rate and user metadata are kept.
void MIOAudioReader::close() {
    if (_reader) asset_reader_cancel_reading(_reader.get());
    _reader.reset();
    _outputAdded = false;
    _firstSample.reset();
    _pending.reset();
    _pendingOffset = 0;
    _duration = media_time_invalid;
    _sampleRate = 0;
    _sampleCount = 0;
    _sampleIndex = 0;
    _stereo = false;
}

// ---- mio_areader -------------------------------------------------------------
namespace {

// A null path is remembered in hasPath, since the string cannot tell it from an empty one; open()
// then fails with TDU_ERR_ILLEGAL_STATE.
void _set_path(mio_areader* me, const char* path) {
    TDU_ASSERT(!me->opened);
    me->native->hasPath = path != nullptr;
    me->native->path = path ? path : "";
}

void _set_sample_rate(mio_areader* me, uint32_t rate) {
    TDU_ASSERT(!me->opened);
    me->native->requiredSampleRate = int32_t(std::min<uint32_t>(rate, INT32_MAX));
}

// Opening twice does nothing the second time. After a failure opened stays false, so the setters
// can still be used and the call repeated.
int32_t _open(mio_areader* me) {
    if (me->opened) return 0;
    int32_t rv = me->native->open();
    if (rv < 0) return TDU_ERR_PASS(rv, "%s", "open error");
    me->opened = true;
    me->stereo = me->native->stereo();
    return 0;
}

void _close(mio_areader* me) {
    if (!me->opened) return;
    me->native->close();
    me->opened = false;
}

int32_t _get_sample_rate(mio_areader* me) {
    return me->native->sampleRate();
}

int64_t _get_sample_count(mio_areader* me) {
    return me->native->sampleCount();
}

int64_t _get_sample_index(mio_areader* me) {
    return me->native->sampleIndex();
}

// The caller owns the returned copy and releases it with free(), as it comes from strdup. A null
// or unknown key gives null.
char* _get_user_metadata(mio_areader* me, const char* key) {
    if (!key) return nullptr;
    const auto& m = me->native->userMetadata();
    auto it = m.find(key);
    if (it == m.end()) return nullptr;
    char* copy = strdup(it->second.c_str());
    if (!copy) TDU_FATAL(tdu_err_from_sys(ENOMEM), "%s", "cannot copy a metadata value");
    return copy;
}

int32_t _read_pcm_segment(mio_areader* me, mflow_pcm_seg* seg) {
    return me->native->readPCMSegment(seg);
}

} // namespace

mio_areader::mio_areader() {
    clazz = &mio_areader_class;
    set_path = _set_path;
    set_sample_rate = _set_sample_rate;
    open = _open;
    close = _close;
    get_sample_rate = _get_sample_rate;
    get_sample_count = _get_sample_count;
    get_sample_index = _get_sample_index;
    get_user_metadata = _get_user_metadata;
    read_pcm_segment = _read_pcm_segment;
}

// The native reader's destructor closes it, so an open object can be released without calling
// close first.
mio_areader::~mio_areader() {
    delete native;
}

c3_ref<mio_areader> mio_areader_create() {
    auto* r = new (std::nothrow) mio_areader();
    if (!r) TDU_FATAL(tdu_err_from_sys(ENOMEM), "%s", "cannot alloc MIO_AREADER object");
    r->native = new (std::nothrow) MIOAudioReader();
    if (!r->native) TDU_FATAL(tdu_err_from_sys(ENOMEM), "%s", "cannot alloc MIO_AREADER object");
    return c3_ref<mio_areader>::adopt(r);
}
