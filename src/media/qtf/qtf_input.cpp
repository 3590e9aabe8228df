/*
 * Turns pushed H.264 frames and AAC access units into samples appended to the destination's file,
 * and keeps the chunk lists that describe them. The upstream reaches an input through a pushable
 * whose callbacks find it by its owner; begin checks the codec configuration, and media is ignored
 * until that has succeeded and a writer is open. Both codecs write through the same sequence:
 * chunk begin, then sample begin, write and end for each sample, then chunk end. An H.264 sample
 * stays open until the next frame gives its duration, while an AAC unit is complete at once. A
 * write error is handed to the writer, whose error then makes the callbacks ignore further media.
 */
#include "media/qtf/qtf_input.hpp"

#include "foundation/tdu_br.hpp"
#include "foundation/tdu_file.hpp"
#include "foundation/tdu_log.hpp"
#include "foundation/tdu_math.hpp"
#include "media/aac/aac_util.hpp"
#include "media/avc/avc.hpp"
#include "media/mflow/mflow_atime.hpp"
#include "media/mflow/mflow_pcm.hpp"
#include "media/qtf/qtf_dest.hpp"
#include "media/qtf/qtf_writer.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

const c3_class qtf_input_class = {"qtf_input", &c3_obj_class};
const c3_class qtf_input_avc_class = {"qtf_input_avc", &qtf_input_class};
const c3_class qtf_input_aac_class = {"qtf_input_aac", &qtf_input_class};

namespace {

template <typename T> c3_ref<T> _new(const char* message) {
    T* p = new (std::nothrow) T();
    if (!p) TDU_FATAL(tdu_err_from_sys(ENOMEM), "%s", message);
    return c3_ref<T>::adopt(p);
}

// Frames and access units are taken only between the writer's open and its
// close, and only while the recording goes on.
bool _recording(const qtf_input* input) {
    return input->_dest && input->_writer && !input->_writer->_error;
}

// Appends the current chunk to the list of finished chunks.
void _append_current(qtf_input* me) {
    // The chunk leaves _current_chunk before it is linked, so it is held in one place only and the
    // next qtf_input_chunk_begin finds the slot empty.
    qtf_chunk* chunk = me->_current_chunk;
    me->_current_chunk = nullptr;
    // The largest entry count so far sets how much room the next chunk reserves up front.
    if (chunk->entries.count > me->largest_chunk) me->largest_chunk = chunk->entries.count;
    if (me->last_chunk) {
        me->last_chunk->next = chunk;
    } else {
        me->first_chunk = chunk;
    }
    me->last_chunk = chunk;
}

// The size must be above 0, because malloc(0) may return NULL and that would be taken as a fatal
// lack of memory. Both callers check this first.
uint8_t* _copy(const uint8_t* data, int size) {
    auto* copy = static_cast<uint8_t*>(malloc(size_t(size)));
    if (!copy) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "cannot copy a codec configuration");
    memcpy(copy, data, size_t(size));
    return copy;
}

// A configuration the input cannot use stops a running recording.
void _refuse_configuration(qtf_input* me, const char* message) {
    int32_t err = TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", message);
    // Without an open writer there is nothing to stop; the input's _usable flag staying 0 is then
    // what keeps its media out. A writer that has already failed keeps its first error.
    if (me->_writer && !me->_writer->_error) _qtf_writer_fail(me->_writer.get(), err);
}

// ---- H.264 ------------------------------------------------------------------------
qtf_input_avc* _avc(mflow_nalu_pushable* p) {
    // The cast relies on qtf_input_avc_create_pushable, which installs these callbacks together
    // with an owner of this type.
    return static_cast<qtf_input_avc*>(p->owner.get());
}

// Width and height of the first SPS of an avcC record; 0 or an error.
int32_t _avc_picture_size(qtf_input_avc* me) {
    avc_avcC_header h{};
    if (avc_avcC_decode(me->avcC, me->avcC_size, &h) < 0 || !h.sps_nalu_count || !h.pps_nalu_count) {
        return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "qtf_input_avc: avcC without parameter sets");
    }
    int32_t offset = 0, nal_size = 0;
    if (avc_avcC_get_sps(me->avcC, me->avcC_size, 0, &offset, &nal_size) < 0 || nal_size < 2) {
        return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "qtf_input_avc: avcC with a cut SPS");
    }
    // The first byte of the SPS is its NAL header and is skipped. Removing emulation prevention
    // bytes can only shorten the data, so a buffer of the remaining length is enough, and the
    // check for at least 2 bytes keeps it from being empty.
    int32_t rbsp_capacity = nal_size - 1;
    auto* rbsp = static_cast<uint8_t*>(malloc(size_t(rbsp_capacity)));
    if (!rbsp) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "cannot alloc an SPS copy");
    int32_t rbsp_size = avc_remove_emulation_prevention_three_byte(
        me->avcC + offset + 1, nal_size - 1, nullptr, rbsp, rbsp_capacity, nullptr, nullptr);
    avc_sps sps{};
    int32_t rv = avc_decode_sps_rbsp(rbsp, rbsp_size, &sps);
    free(rbsp);
    if (rv < 0) return TDU_ERR_PASS(rv, "%s", "qtf_input_avc: undecodable SPS");
    // The H.264 levels allow at most 139264 macroblocks a frame and 1055 (the
    // square root of 8 x 139264) a row or a column; anything larger is a
    // damaged or hostile SPS, refused before any arithmetic on its numbers.
    constexpr int64_t MAX_FRAME_MBS = 139264, MAX_SIDE_MBS = 1055;
    int64_t width_mbs = int64_t(sps.pic_width_in_mbs_minus1) + 1;
    // The height is coded in map units, which cover two macroblock rows when the stream may hold
    // field pictures. For 1080 lines, 68 units with frame_mbs_only_flag set and 34 units without
    // it both give 68 macroblocks.
    int64_t height_mbs =
        (2 - int64_t(sps.frame_mbs_only_flag ? 1 : 0)) * (int64_t(sps.pic_height_in_map_units_minus1) + 1);
    if (width_mbs < 1 || width_mbs > MAX_SIDE_MBS || height_mbs < 1 || height_mbs > MAX_SIDE_MBS ||
        width_mbs * height_mbs > MAX_FRAME_MBS) {
        return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "qtf_input_avc: picture size beyond the H.264 levels");
    }
    // Cropping is counted in crop units, not pixels. A 1920x1080 progressive 4:2:0 stream has 120
    // x 68 macroblocks, so 1920 x 1088; with CropUnitY 2 and a bottom offset of 4 the height
    // becomes 1088 - 8 = 1080. The sums are done in 64 bits so that large offsets cannot wrap
    // before the check below.
    int64_t width = 16 * width_mbs - int64_t(sps.CropUnitX) * (int64_t(sps.frame_crop_left_offset) +
                                                               int64_t(sps.frame_crop_right_offset));
    int64_t height = 16 * height_mbs - int64_t(sps.CropUnitY) * (int64_t(sps.frame_crop_top_offset) +
                                                                 int64_t(sps.frame_crop_bottom_offset));
    if (width < 1 || height < 1)
        return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "qtf_input_avc: cropping larger than the picture");
    me->width = int32_t(width);
    me->height = int32_t(height);
    return 0;
}

// The last frame of a stream takes the duration of the one before it and
// closes its chunk.
void _finish_pending(qtf_input_avc* me) {
    if (!me->sample_pending) return;
    // The flag is cleared even when the recording has stopped, so a frame of a later recording is
    // not taken as the successor of this one.
    me->sample_pending = 0;
    if (!_recording(me) || !me->_current_chunk) return;
    // This uses composition_offset where push_frame uses previous_composition_offset, because
    // there frame_start has already moved on to the next frame.
    qtf_input_sample_end(me, me->last_duration, me->composition_offset);
    qtf_input_chunk_end(me);
}

void _nalu_pusher_begin(mflow_nalu_pushable* p, const uint8_t* avcC, int size) {
    qtf_input_avc* me = _avc(p);
    // A new stream: the frame still pending belongs to the previous one.
    _finish_pending(me);
    free(me->avcC);
    me->avcC = nullptr;
    me->avcC_size = 0;
    // The next frame becomes the new zero point for timestamps. The input stays unusable until the
    // new configuration has been decoded, so an empty one leaves it ignoring frames.
    me->first_frame = 1;
    me->_usable = 0;
    if (!avcC || size <= 0) return;
    me->avcC = _copy(avcC, size);
    me->avcC_size = size;
    // 600 is only the default; a time scale set earlier is kept.
    if (!me->time_scale) qtf_input_set_time_scale(me, 600);
    int32_t rv = _avc_picture_size(me);
    if (rv < 0) {
        _refuse_configuration(me, "qtf_input_avc: unusable stream configuration");
        return;
    }
    me->_usable = 1;
}

// Must run before push_frame for the same frame, which takes decode_time from here. Times are
// relative to the first frame's presentation time, so decode times can start below zero: with an
// offset of 50000 us at scale 600 the first frame gets decode time -30 and composition offset 30.
int32_t _nalu_pusher_frame_start(mflow_nalu_pushable* p, int64_t pts_us, int32_t pts_minus_dts_us, int32_t) {
    qtf_input_avc* me = _avc(p);
    if (!me->_usable || !_recording(me)) return 0;
    if (me->first_frame) {
        me->first_frame = 0;
        me->first_timestamp = pts_us;
        me->first_offset = pts_minus_dts_us;
        if (me->start_time_input && _qtf_writer_define_start_time(me->_writer.get(), pts_us) < 0) return 0;
    }
    int64_t rel = pts_us - me->first_timestamp;
    me->decode_time = qtf_input_us_to_units(me, rel - pts_minus_dts_us);
    // The preceding frame's sample is still open and is closed only in push_frame, so its offset
    // has to survive this call.
    me->previous_composition_offset = me->composition_offset;
    // The offset is the difference of two converted values rather than a conversion of its own, so
    // decode time plus offset gives exactly the converted presentation time, with no extra
    // rounding error.
    me->composition_offset = int32_t(qtf_input_us_to_units(me, rel) - me->decode_time);
    return int32_t(me->decode_time);
}

// Walks the length-prefixed NAL units of a frame to its first slice: 1 for an
// IDR slice, 0 for another slice, or a negative error for a frame without a
// slice or with a length running past the end.
int32_t _is_idr(const block_buffer* frame) {
    size_t total = block_buffer_get_data_length(frame);
    size_t pos = 0;
    // Each unit needs a 4-byte length and at least its header byte, and this condition also keeps
    // the subtraction in the length check from wrapping. Other unit types, such as parameter sets
    // or SEI, are stepped over: a 10-byte one at position 0 moves the walk to 14.
    while (pos + 5 <= total) {
        uint8_t head[5];
        if (block_buffer_copy_data_bytes(frame, pos, 5, head) < 0) break;
        size_t length = tdu_br_u32be_at(head);
        if (length == 0 || length > total - pos - 4) break;
        int type = head[4] & 0x1F;
        if (type == 5) return 1;
        if (type == 1) return 0;
        pos += 4 + length;
    }
    return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "qtf_input_avc: frame without a slice unit");
}

void _nalu_pusher_push_frame(mflow_nalu_pushable* p, block_buffer* frame) {
    qtf_input_avc* me = _avc(p);
    if (!me->_usable || !_recording(me)) return;
    int32_t idr = _is_idr(frame);
    if (idr < 0) {
        TDU_LOG_LIMITED("qtf_input_avc", TDU_LOG_WARNING,
                        "qtf_input_avc: WARNING: frame dropped (no slice unit)");
        return;
    }
    if (me->sample_pending) {
        // A frame's duration is the distance to the next decode time, known only now: with decode
        // times 0, 20 and 40 the first sample is closed with 20 when the second frame arrives.
        // This must happen before any byte of the new frame is written, as ending a sample records
        // its size and the file position.
        int64_t duration = me->decode_time - me->previous_decode_time;
        if (duration < 0) {
            TDU_LOG_LIMITED("qtf_input_avc", TDU_LOG_WARNING,
                            "qtf_input_avc: WARNING: decode time going back by %lld", (long long)-duration);
            duration = 0;
        }
        me->last_duration = int32_t(duration);
        qtf_input_sample_end(me, me->last_duration, me->previous_composition_offset);
        me->previous_decode_time = me->decode_time;
        // While a sample is pending, a new chunk starts only at an IDR frame, so the frames up to
        // the next IDR share one chunk. The old chunk has to end first, since beginning one
        // requires that none is current.
        if (idr) {
            qtf_input_chunk_end(me);
            if (qtf_input_chunk_begin(me) < 0) return;
        }
    } else {
        // With no sample pending, the frame opens a chunk whether or not it is an IDR, and there
        // is no earlier sample to close.
        if (qtf_input_chunk_begin(me) < 0) return;
        me->sample_pending = 1;
        me->previous_decode_time = me->decode_time;
    }
    qtf_input_sample_begin(me);
    size_t total = block_buffer_get_data_length(frame);
    // The frame's data may lie in several separate pieces, each written in turn to the same
    // sample. An empty piece has to end the loop, as the position would no longer advance.
    for (size_t pos = 0; pos < total;) {
        size_t piece = 0;
        uint8_t* data = nullptr;
        int32_t st = block_buffer_get_data_pointer(frame, pos, &piece, nullptr, &data);
        if (st < 0 || !piece) {
            TDU_LOG_LIMITED("qtf_input_avc", TDU_LOG_WARNING,
                            "qtf_input_avc: unconsistent decoded data (st=%d, cont_size=%d)", st, int(piece));
            return;
        }
        if (qtf_input_sample_write(me, data, piece) < 0) return;
        pos += piece;
    }
}

void _nalu_pusher_end(mflow_nalu_pushable* p) {
    _finish_pending(_avc(p));
}

// ---- AAC ------------------------------------------------------------------------------
qtf_input_aac* _aac(mflow_aac_pushable* p) {
    return static_cast<qtf_input_aac*>(p->owner.get());
}

void _aac_pushable_begin(mflow_aac_pushable* p, const uint8_t* es, int size, int32_t) {
    qtf_input_aac* me = _aac(p);
    free(me->es_descriptor);
    me->es_descriptor = nullptr;
    me->es_descriptor_size = 0;
    me->first_buffer = 1;
    me->_usable = 0;
    if (!es || size <= 0) return;
    me->es_descriptor = _copy(es, size);
    me->es_descriptor_size = size;
    aac_esd_info info{};
    int32_t err = aac_decode_elementary_stream_descriptor(es, size, &info);
    int32_t rate = err < 0 ? err : aac_get_sample_rate(&info.config);
    // A channel configuration of 0 gives no channel count for the track, so it is refused like an
    // undecodable descriptor.
    if (err < 0 || rate <= 0 || info.config.channelConfiguration <= 0) {
        _refuse_configuration(me, "qtf_input_aac: unusable stream configuration");
        return;
    }
    me->sample_rate = rate;
    me->channel_count = info.config.channelConfiguration;
    // With the sample rate as time scale, an access unit lasts exactly 1024 units and durations
    // add up without rounding.
    qtf_input_set_time_scale(me, rate);
    me->_usable = 1;
}

void _aac_pushable_start(mflow_aac_pushable* p, int64_t start_us) {
    qtf_input_aac* me = _aac(p);
    // Only the first start after a begin sets the timestamp; later ones change nothing.
    if (!me->_usable || !_recording(me) || !me->first_buffer) return;
    me->first_buffer = 0;
    me->first_timestamp = start_us;
    if (me->start_time_input) _qtf_writer_define_start_time(me->_writer.get(), start_us);
}

// One access unit as a sample of 1,024 samples; 0 or the error that stopped
// the recording.
int32_t _qtf_input_aac_write_sample(qtf_input_aac* me, const mflow_aac_buf* buf) {
    qtf_input_sample_begin(me);
    int32_t rv = qtf_input_sample_write(me, buf->data, size_t(buf->used));
    if (rv < 0) return rv;
    qtf_input_sample_end(me, 1024, 0);
    return 0;
}

void _aac_pushable_push(mflow_aac_pushable* p, mflow_aac_buf* buf) {
    qtf_input_aac* me = _aac(p);
    if (!me->_usable || !_recording(me)) return;
    // While buffering, units are only collected here, and _qtf_input_aac_flush writes them later
    // as one chunk.
    if (me->buffering_on) {
        c3_obj_list_add(me->pending.get(), buf);
        return;
    }
    // A chunk_samples of 0 means that this path has no chunk open. A chunk is closed after 32
    // units, which is 32768 audio samples or about 0.68 s at 48000 Hz.
    if (!me->chunk_samples && qtf_input_chunk_begin(me) < 0) return;
    if (_qtf_input_aac_write_sample(me, buf) < 0) return;
    if (++me->chunk_samples == 32) {
        qtf_input_chunk_end(me);
        me->chunk_samples = 0;
    }
}

void _aac_pushable_end(mflow_aac_pushable* p) {
    qtf_input_aac* me = _aac(p);
    if (!me->chunk_samples) return;
    // The count is reset even when the recording has stopped, so that the next unit opens a chunk
    // of its own instead of continuing one that is gone.
    me->chunk_samples = 0;
    if (_recording(me) && me->_current_chunk) qtf_input_chunk_end(me);
}

void _qtf_input_aac_start_buffering(qtf_input* input) {
    static_cast<qtf_input_aac*>(input)->buffering_on = 1;
}

// After each chunk of the leading input: the access units that arrived
// meanwhile become one chunk.
void _qtf_input_aac_flush(qtf_input* input) {
    auto* me = static_cast<qtf_input_aac*>(input);
    // The collected list is swapped for an empty one before any check, so units gathered for a
    // stopped recording are dropped rather than carried into a later one. An empty list opens no
    // chunk.
    c3_ref<c3_obj_list> units = me->pending;
    me->pending = c3_obj_list_create();
    if (!_recording(me) || !units->count) return;
    if (qtf_input_chunk_begin(me) < 0) return;
    for (int32_t i = 0; i < units->count; i++) {
        if (_qtf_input_aac_write_sample(me, static_cast<mflow_aac_buf*>(units->items[i])) < 0) return;
    }
    qtf_input_chunk_end(me);
}

} // namespace

// ---- objects ---------------------------------------------------------------------------
qtf_input::~qtf_input() {
    // The current chunk is not yet linked into the finished list, so it needs its own release.
    c3_release(_current_chunk);
    qtf_chunk_list_release(first_chunk);
}

qtf_input_avc::qtf_input_avc() {
    clazz = &qtf_input_avc_class;
    codec = QTF_INPUT_CODEC_AVC;
}

qtf_input_avc::~qtf_input_avc() {
    free(avcC);
}

qtf_input_aac::qtf_input_aac() {
    clazz = &qtf_input_aac_class;
    codec = QTF_INPUT_CODEC_AAC;
    // Only the AAC input installs these two hooks here; the H.264 input leaves them as the base
    // class sets them.
    buffering = _qtf_input_aac_start_buffering;
    flush = _qtf_input_aac_flush;
}

qtf_input_aac::~qtf_input_aac() {
    free(es_descriptor);
}

c3_ref<qtf_input> qtf_input_create() {
    return _new<qtf_input>("cannot alloc qtf_input object");
}

c3_ref<qtf_input_avc> qtf_input_avc_create() {
    return _new<qtf_input_avc>("cannot alloc qtf_input_avc object");
}

c3_ref<qtf_input_aac> qtf_input_aac_create() {
    auto input = _new<qtf_input_aac>("cannot alloc qtf_input_aac object");
    // The list has to exist before the input is used, since push and flush do not check for it.
    input->pending = c3_obj_list_create();
    return input;
}

void qtf_input_set_time_scale(qtf_input* input, int32_t scale) {
    input->time_scale = scale;
    // The ratio is reduced to keep later products small: scale 600 gives 3/5000 and 44100 gives
    // 441/10000, so one second, 1000000 us, becomes 600 or 44100 units.
    int32_t g = tdu_gcd_i32(scale, 1000000);
    input->ratio_num = g ? scale / g : 0;
    input->ratio_den = g ? 1000000 / g : 1;
}

int64_t qtf_input_us_to_units(const qtf_input* input, int64_t us) {
    // The audio time base does the same product and rounding.
    mflow_atime_ref ratio = {0, {input->ratio_num, input->ratio_den > 0 ? input->ratio_den : 1}};
    return mflow_atime_from_us(&ratio, us);
}

c3_ref<mflow_nalu_pushable> qtf_input_avc_create_pushable(qtf_input_avc* input) {
    c3_ref<mflow_nalu_pushable> p = mflow_nalu_pushable_create();
    mflow_nalu_pushable_set_owner(p.get(), input);
    p->begin = _nalu_pusher_begin;
    p->frame_start = _nalu_pusher_frame_start;
    p->push_frame = _nalu_pusher_push_frame;
    p->end = _nalu_pusher_end;
    return p;
}

c3_ref<mflow_aac_pushable> qtf_input_aac_create_pushable(qtf_input_aac* input) {
    c3_ref<mflow_aac_pushable> p = mflow_aac_pushable_create();
    mflow_aac_pushable_set_owner(p.get(), input);
    p->begin = _aac_pushable_begin;
    p->start = _aac_pushable_start;
    p->push = _aac_pushable_push;
    p->end = _aac_pushable_end;
    return p;
}

void _qtf_input_open(qtf_input* input, qtf_dest* dest, qtf_writer* writer) {
    // An input belongs to one recording at a time, so open and close must alternate. The
    // references taken here last until _qtf_input_close, after which _recording is false and late
    // callbacks write nothing.
    TDU_ASSERT(!input->_dest);
    TDU_ASSERT(!input->_writer);
    input->_dest = c3_ref<qtf_dest>::retain(dest);
    input->_writer = c3_ref<qtf_writer>::retain(writer);
}

void _qtf_input_close(qtf_input* input) {
    TDU_ASSERT(input->_dest);
    TDU_ASSERT(input->_writer);
    input->_dest.reset();
    input->_writer.reset();
}

void _qtf_input_release_chunks(qtf_input* input) {
    // A chunk still being filled is not touched, and largest_chunk is kept as the size hint for
    // later chunks.
    qtf_chunk_list_release(input->first_chunk);
    input->first_chunk = input->last_chunk = nullptr;
    input->total_duration = 0;
}

void _qtf_input_abort_chunk(qtf_input* input) {
    if (!input->_current_chunk) return;
    // Samples already ended are worth keeping, so their chunk joins the finished list; a chunk
    // without any is released. The bytes of a sample still open have no entry, and clearing the
    // size lets the next sample begin from zero.
    if (input->_current_chunk->entries.count) {
        _append_current(input);
    } else {
        c3_release(std::exchange(input->_current_chunk, nullptr));
    }
    input->_sample_size = 0;
}

// ---- chunk bookkeeping ------------------------------------------------------------------
int32_t qtf_input_chunk_begin(qtf_input* me) {
    if (me->_writer->_error) return me->_writer->_error;
    TDU_ASSERT(!me->_current_chunk);
    // The input takes over the reference as a raw pointer, to be released by the chunk list, the
    // abort or the destructor.
    qtf_chunk* chunk = qtf_chunk_create().detach();
    _tdu_list_reserve(&chunk->entries, me->largest_chunk);
    me->_current_chunk = chunk;
    qtf_dest* dest = me->_dest.get();
    // A failure here stops the recording, which drops the empty chunk.
    int32_t rv = _qtf_dest_chunk_begin(dest, me->index);
    if (rv < 0) return rv;
    if (!dest->file) {
        return _qtf_writer_fail(me->_writer.get(),
                                TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "qtf_input: no open file"));
    }
    // The position is read after the destination's call, so the offset is where the first sample
    // will land whatever that call did to the file.
    int64_t offset = tdu_ftell(dest->file);
    if (offset < 0)
        return _qtf_writer_fail(me->_writer.get(),
                                TDU_ERR_PASS(int32_t(offset), "%s", "qtf_input: no chunk position"));
    chunk->offset = offset;
    return 0;
}

void qtf_input_chunk_end(qtf_input* me) {
    TDU_ASSERT(me->_current_chunk);
    // The chunk is linked before the destination is told, so it is already among the finished
    // ones, and none is current, during that call.
    _append_current(me);
    _qtf_dest_chunk_end(me->_dest.get());
}

void qtf_input_sample_begin(qtf_input* me) {
    // A leftover size would mean that the previous sample was never ended, and its bytes would be
    // counted into this one.
    TDU_ASSERT(me->_sample_size == 0);
}

int32_t qtf_input_sample_write(qtf_input* me, const void* data, size_t size) {
    qtf_dest* dest = me->_dest.get();
    if (!dest->file) return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "qtf_input: no open file");
    // A short fwrite need not set errno; clearing it first keeps a stale value from being
    // reported, and TDU_ERR_IO is used instead.
    errno = 0;
    if (fwrite(data, 1, size, dest->file) != size) {
        int32_t err = errno ? tdu_err_from_errno() : TDU_ERR_IO;
        err = TDU_ERR(err, "%s", "write error");
        return _qtf_writer_fail(me->_writer.get(), err);
    }
    // A sample may take several writes: pieces of 1000, 1000 and 500 bytes end up as one entry of
    // 2500.
    me->_sample_size += int32_t(size);
    return 0;
}

void qtf_input_sample_end(qtf_input* me, int32_t duration, int32_t composition_offset) {
    TDU_ASSERT(me->_current_chunk);
    qtf_sample_entry* e = _tdu_list_pre_add(&me->_current_chunk->entries);
    *e = {me->_sample_size, duration, composition_offset};
    me->_sample_size = 0;
    me->total_duration += duration;
    qtf_dest* dest = me->_dest.get();
    if (dest->file) {
        int64_t end = tdu_ftell(dest->file);
        // complete_end marks the file position after the last finished sample, so bytes beyond it
        // have no entry yet. If the position cannot be read, the earlier mark stays.
        if (end >= 0) dest->complete_end = end;
    }
}
