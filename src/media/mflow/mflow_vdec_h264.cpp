/*
 * Decodes an H.264 stream one access unit at a time. Pushed NAL units pile up in a block buffer;
 * decode wraps that buffer in a sample and runs it through the session, whose callback puts
 * pictures in a ring that take searches by time stamp. Two flags gate the decoding: _frame_ok
 * covers the unit being collected and is raised again by each decode, while _wait_key_frame
 * outlasts frames until a unit without type 1 slices arrives. The session is made late, by the
 * first decode that needs it, and a new one replaces it only after a reset or a flush.
 */
#include "media/mflow/mflow_vdec_h264.hpp"

#include "foundation/dispatch.hpp"
#include "foundation/tdu_bw.hpp"
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"
#include "media/avc/avc.hpp"

#include <new>
#include <string>
#include <vector>

namespace {

constexpr const char* kModule = "mflow_vdec_h264";

// Every access unit is handed to the session as one sample of this duration.
constexpr int64_t kFrameDurationValue = 30;
constexpr int32_t kFrameDurationScale = 1000;
// Time stamps count microseconds, so a picture's pts.value compares directly with the pts a caller
// passes; the callback turns away any other scale.
constexpr int32_t kTimescale = 1000000;

// For a unit that was empty or spoiled: later frames may refer to it, so decoding waits for a key
// frame, while the two per-frame flags start afresh for the next unit.
void _clear_frame_state(mflow_vdec_h264* me) {
    me->_wait_key_frame = true;
    me->_frame_ok = true;
    me->_only_idr = true;
}

// Only a reset lowers the flag, so a stream that fails at every frame costs one line, not one per
// frame.
void _stream_fails(mflow_vdec_h264* me, const std::string& why) {
    if (me->_stream_failed_logged) return;
    me->_stream_failed_logged = true;
    tdu_log(kModule, TDU_LOG_WARNING, "mflow_vdec_h264: WARNING: %s: the stream's frames are dropped",
            why.c_str());
}

// Runs inside the decode call, on the decode queue.
void _output_callback(void* refcon, void*, int32_t status, pixel_buffer* image, media_time pts,
                      media_time duration) {
    auto* me = static_cast<mflow_vdec_h264*>(refcon);
    // Tested ahead of the general error below so that this case logs once per stream and with its
    // own text.
    if (status == H264_DECOMPRESSION_ERR_UNSUPPORTED_PICTURE) {
        if (!me->_format_logged) {
            me->_format_logged = true;
            tdu_log(kModule, TDU_LOG_WARNING,
                    "mflow_vdec_h264: WARNING: the stream's pictures are not 8-bit 4:2:0: dropped");
        }
        me->_decode_ok = false;
        return;
    }
    // The ring keeps the bare pts.value, so the scale has to match: 40 at a scale of 1000 means 40
    // ms but would be looked up as 40 microseconds.
    if (status != 0 || !image || !media_time_is_numeric(pts) || pts.timescale != kTimescale) {
        TDU_LOG_LIMITED(kModule, TDU_LOG_WARNING, "mflow_vdec_h264: decoder output error: osstatus=%d (%s)",
                        status, h264_decompression_status_text(status).c_str());
        me->_decode_ok = false;
        return;
    }
    // Taken by the first good picture after a reset. The updated flag is stored last, so a reader
    // that sees it set finds the other fields filled in.
    if (me->_report_size) {
        tdu_log(kModule, TDU_LOG_INFO, "mflow_vdec_h264: stream_size=%dx%d", image->width, image->height);
        if (me->info) {
            me->info->width = image->width;
            me->info->height = image->height;
            me->info->pixel_aspect_ratio = me->pixel_aspect_ratio;
            me->info->rotation = me->rotation;
            me->info->codec = MEDIA_CODEC_AVC;
            me->info->updated.store(true);
        }
        me->_report_size = false;
    }
    c3_ref<format_description> fmt;
    c3_ref<sample_buffer> sample;
    sample_timing_info timing{duration, pts, media_time_invalid};
    if (format_description_create_for_image_buffer(image, &fmt) != 0 ||
        sample_buffer_create_for_image_buffer(image, fmt.get(), &timing, &sample) != 0) {
        TDU_LOG_LIMITED(kModule, TDU_LOG_WARNING, "mflow_vdec_h264: cannot wrap a decoded picture");
        me->_decode_ok = false;
        return;
    }
    // Both indexes only grow and are reduced modulo the ring size on access, so their difference
    // is the span in use. With ring_out 5 and ring_in 37 the span is 32: the new picture is
    // dropped, yet the decode still counts as a success.
    if (me->ring_in - me->ring_out > MFLOW_VDEC_H264_RING_SIZE - 1) {
        TDU_LOG_LIMITED(kModule, TDU_LOG_WARNING, "mflow_vdec_h264: buffer full");
    } else {
        auto& slot = me->img_fifo[me->ring_in % MFLOW_VDEC_H264_RING_SIZE];
        // ring_out moves only past emptied slots, so a slot outside the span holds no picture.
        TDU_ASSERT(!slot.cm_sample);
        slot.cm_sample = std::move(sample);
        slot.pts = pts.value;
        me->ring_in++;
    }
    me->_decode_ok = true;
}

} // namespace

// The session holds this object as a plain pointer; flushing here lets it go while the members its
// callback writes to still exist.
mflow_vdec_h264::~mflow_vdec_h264() {
    mflow_vdec_h264_flush(this);
}

c3_ref<mflow_vdec_h264> mflow_vdec_h264_create() {
    auto* me = new (std::nothrow) mflow_vdec_h264();
    if (!me) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "out of memory while creating a MFLOW_VDEC_H264 object");
    return c3_ref<mflow_vdec_h264>::adopt(me);
}

void mflow_vdec_h264_set_output(mflow_vdec_h264* d, vcontext* context, int32_t channel) {
    d->context = c3_ref<vcontext>::retain(context);
    d->channel = channel;
}

void mflow_vdec_h264_set_avcC(mflow_vdec_h264* d, const uint8_t* avcC, int32_t size) {
    // Dropped before the record is read, so each early return leaves no format instead of the
    // previous stream's.
    d->format.reset();
    avc_avcC_header h;
    int32_t st = avc_avcC_decode(avcC, size, &h);
    if (st != 0) {
        tdu_log(kModule, TDU_LOG_WARNING, "mflow_vdec_h264: WARNING: avcC decoding error %d", st);
        return;
    }
    if (h.sps_nalu_count == 0 || h.pps_nalu_count == 0) {
        tdu_log(kModule, TDU_LOG_WARNING, "mflow_vdec_h264: WARNING: sps and pps missing");
        return;
    }
    std::vector<const uint8_t*> sets;
    std::vector<size_t> sizes;
    // One index runs through both lists, SPS first. With 1 SPS and 2 PPS, i = 0 reads SPS 0, and i
    // = 1 and 2 read PPS 0 and 1.
    for (int32_t i = 0; i < h.sps_nalu_count + h.pps_nalu_count; i++) {
        int32_t offset = 0, n = 0;
        st = i < h.sps_nalu_count ? avc_avcC_get_sps(avcC, size, i, &offset, &n)
                                  : avc_avcC_get_pps(avcC, size, i - h.sps_nalu_count, &offset, &n);
        if (st != 0) {
            tdu_log(kModule, TDU_LOG_WARNING, "mflow_vdec_h264: WARNING: avcC decoding error %d", st);
            return;
        }
        // The pointers lead into avcC itself, so the record has to stay in place until the format
        // has been created.
        sets.push_back(avcC + offset);
        sizes.push_back(size_t(n));
    }
    // The pushed units always carry 4-byte lengths, whatever size the record
    // names.
    st = format_description_create_from_h264_parameter_sets(int32_t(sets.size()), sets.data(), sizes.data(),
                                                            4, &d->format);
    if (st != 0)
        tdu_log(kModule, TDU_LOG_WARNING,
                "mflow_vdec_h264: WARNING: the avcC's parameter sets are not usable (%d)", st);
}

// The old session is only marked here; the next decode that passes the key frame gate replaces it.
// Stored pictures and a partly collected unit are not touched: flush clears those.
void mflow_vdec_h264_reset(mflow_vdec_h264* d) {
    d->_new_session = true;
    d->_report_size = true;
    d->_wait_key_frame = true;
    d->_frame_ok = true;
    d->_only_idr = true;
    d->_stream_failed_logged = false;
    d->_format_logged = false;
}

// For a gap inside the unit being collected: the next decode throws that unit away and then waits
// for a key frame.
void mflow_vdec_h264_nalu_discontinuity(mflow_vdec_h264* d) {
    TDU_LOG_LIMITED(kModule, TDU_LOG_INFO, "mflow_vdec_h264: nalu discontinuity");
    d->_frame_ok = false;
}

// For whole units lost between frames: the one being collected stays intact and still decodes if
// it has no type 1 slice.
void mflow_vdec_h264_frame_discontinuity(mflow_vdec_h264* d) {
    TDU_LOG_LIMITED(kModule, TDU_LOG_INFO, "mflow_vdec_h264: frame discontinuity");
    d->_wait_key_frame = true;
}

void mflow_vdec_h264_push_nalu(mflow_vdec_h264* d, const uint8_t* bytes, int32_t length) {
    if (!bytes || length <= 0) {
        TDU_LOG_LIMITED(kModule, TDU_LOG_INFO, "mflow_vdec_h264: truncated nalu");
        d->_frame_ok = false;
        return;
    }
    // The low five bits are the NAL type, and 1 is a slice of a non-IDR picture: 0x41 gives 1 and
    // lowers the flag, 0x65 gives 5 (IDR) and leaves it.
    if ((bytes[0] & 0x1F) == 1) d->_only_idr = false;
    if (bytes[0] & 0x80) {
        TDU_LOG_LIMITED(kModule, TDU_LOG_INFO, "mflow_vdec_h264: truncated nalu");
        d->_frame_ok = false;
        return;
    }
    // Made with the first unit, so a null block tells decode that nothing was collected.
    if (!d->block) d->block = block_buffer_create_empty(16);
    // The length goes at the current end: after a first NAL unit of 100 bytes, the next length
    // starts at 104.
    const size_t at = d->block->length;
    uint8_t be[4];
    tdu_bw_u32be_at(be, uint32_t(length));
    // The length sits in a local array, so it is copied into 4 bytes the buffer provides, while
    // the NAL bytes are appended by pointer. A failure may leave the block partly extended, hence
    // the whole frame is given up.
    if (block_buffer_append_memory_block(d->block.get(), nullptr, 4, nullptr, 0, 4) != 0 ||
        block_buffer_replace_data_bytes(d->block.get(), be, at, 4) != 0 ||
        block_buffer_append_memory_block(d->block.get(), const_cast<uint8_t*>(bytes), size_t(length), nullptr,
                                         0, size_t(length)) != 0) {
        TDU_LOG_LIMITED(kModule, TDU_LOG_WARNING, "mflow_vdec_h264: cannot add a nalu to the frame");
        d->_frame_ok = false;
    }
}

bool mflow_vdec_h264_decode(mflow_vdec_h264* d, int64_t pts) {
    if (!d->block) {
        TDU_LOG_LIMITED(kModule, TDU_LOG_INFO, "mflow_vdec_h264: empty frame");
        _clear_frame_state(d);
        return false;
    }
    if (!d->_frame_ok) {
        d->block.reset();
        _clear_frame_state(d);
        return false;
    }
    // A unit with a type 1 slice is skipped here without a log line, and the wait goes on; the
    // flags are set back for the next unit.
    if (d->_wait_key_frame) {
        if (!d->_only_idr) {
            d->block.reset();
            d->_frame_ok = true;
            d->_only_idr = true;
            return false;
        }
        tdu_log(kModule, TDU_LOG_INFO, "mflow_vdec_h264: recover from key frame");
        d->_wait_key_frame = false;
    }
    // Moving the block out leaves the member null, so the next unit starts empty whichever way
    // this call returns.
    c3_ref<block_buffer> block = std::move(d->block);
    d->_frame_ok = true;
    d->_only_idr = true;

    if (d->_new_session) {
        d->_new_session = false;
        d->session.reset();
    }
    if (!d->format) {
        _stream_fails(d, "no usable avcC");
        return false;
    }
    if (!d->session) {
        // The session gets d uncounted as the callback's argument, so it must not outlive the
        // decoder.
        int32_t st = h264_decompression_session_create(d->format.get(), _output_callback, d, &d->session);
        if (st != 0) {
            _stream_fails(d, "cannot create a decompression session: status=" + std::to_string(st) + " (" +
                                 h264_decompression_status_text(st) + ")");
            return false;
        }
    }
    const sample_timing_info timing{media_time_make(kFrameDurationValue, kFrameDurationScale),
                                    media_time_make(pts, kTimescale), media_time_invalid};
    c3_ref<sample_buffer> sample;
    int32_t st = sample_buffer_create(block.get(), d->format.get(), 1, &timing, &sample);
    if (st != 0) {
        TDU_LOG_LIMITED(kModule, TDU_LOG_WARNING, "mflow_vdec_h264: cannot make a sample of the frame (%d)",
                        st);
        return false;
    }
    d->_decode_ok = true; // a decode that releases no picture has still succeeded
    // The callback has run by the time this returns and may have overwritten _decode_ok; if
    // several pictures came out, the last one's result stands.
    st = h264_decompression_session_decode_frame(d->session.get(), sample.get(), nullptr);
    if (st != 0) {
        TDU_LOG_LIMITED(kModule, TDU_LOG_WARNING, "mflow_vdec_h264: decoder error: osstatus=%d (%s)", st,
                        h264_decompression_status_text(st).c_str());
        d->_decode_ok = false;
    }
    return d->_decode_ok;
}

// These pictures arrive through the same callback and obey the same full-ring test, so room should
// be made by taking or dropping first.
void mflow_vdec_h264_finish_delayed_frames(mflow_vdec_h264* d) {
    if (!d->session) return;
    int32_t st = h264_decompression_session_finish_delayed_frames(d->session.get());
    if (st != 0)
        TDU_LOG_LIMITED(kModule, TDU_LOG_WARNING, "mflow_vdec_h264: decoder error: osstatus=%d (%s)", st,
                        h264_decompression_status_text(st).c_str());
}

// Scans the whole span, since earlier takes may have left holes. With 100, 200 and 300 stored,
// taking 200 with drop_older also releases 100 and moves ring_out by 2; without it, 200 leaves a
// hole and ring_out stays at 100.
c3_ref<sample_buffer> mflow_vdec_h264_take(mflow_vdec_h264* d, int64_t pts, bool drop_older) {
    c3_ref<sample_buffer> found;
    for (int64_t i = d->ring_out; i < d->ring_in; i++) {
        auto& slot = d->img_fifo[i % MFLOW_VDEC_H264_RING_SIZE];
        if (!slot.cm_sample) continue;
        // Of two pictures with the same pts the first stored is returned; the second is released
        // with drop_older and otherwise stays.
        if (!found && slot.pts == pts) {
            found = std::move(slot.cm_sample);
            if (!drop_older) break;
        } else if (drop_older && slot.pts <= pts) {
            slot.cm_sample.reset();
        }
    }
    while (d->ring_out < d->ring_in && !d->img_fifo[d->ring_out % MFLOW_VDEC_H264_RING_SIZE].cm_sample)
        d->ring_out++;
    return found;
}

void mflow_vdec_h264_frame_deliver(mflow_vdec_h264* d, int64_t pts, bool drop_older) {
    dispatch_assert_main_queue();
    c3_ref<sample_buffer> sample = mflow_vdec_h264_take(d, pts, drop_older);
    // Without a context the picture has still left the ring and is released on return.
    if (sample && d->context)
        vcontext_provide_cm_frame(d->context.get(), d->channel, d->rotation, sample.get());
}

void mflow_vdec_h264_drop(mflow_vdec_h264* d, int64_t pts, bool drop_older) {
    mflow_vdec_h264_take(d, pts, drop_older);
}

// Makes the ring empty by moving ring_out up to ring_in, not by restarting the indexes. The key
// frame flags are left alone; reset sets those.
void mflow_vdec_h264_flush(mflow_vdec_h264* d) {
    for (auto& slot : d->img_fifo)
        slot.cm_sample.reset();
    d->ring_out = d->ring_in;
    d->block.reset();
    d->session.reset();
}
