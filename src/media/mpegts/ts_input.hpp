// Transport-stream PES inputs: each reads the samples of one track of the
// QuickTime reader, packs them into PES packets and cuts those into 188-byte
// transport-stream packets for the multiplexer. ts_input_avc carries H.264
// (stream type 0x1B, stream id 0xE0, with the PCR), ts_input_aac AAC in ADTS
// frames (stream type 0x0F, stream id 0xC0).
//
// An input works a window of its track: samples before the window start are
// skipped, and the input stops at the window end (H.264 on the first key
// frame at or after it) in the state "segment end"; a new window goes on
// where it stopped. All times in PES headers and the PCR are 90 kHz values
// 10 s after the track's origin.
//
// Sample bytes come from files: a layout that does not hold together is an
// error of the input, never an assertion. Used from the multiplexer's queue.
#pragma once

#include "foundation/c3_obj.hpp"
#include "media/qtr/qtf_track.hpp"

#include <cstdint>
#include <cstdio>

struct ts_emitter;

extern const c3_class ts_input_class;
extern const c3_class ts_input_pes_class;
extern const c3_class ts_input_avc_class;
extern const c3_class ts_input_aac_class;

inline constexpr int32_t TS_INPUT_STATE_FLAG_END = 0x20;
inline constexpr int32_t TS_INPUT_STATE_NEEDS_DATA = 9;
inline constexpr int32_t TS_INPUT_STATE_WAITING_FOR_DATA = 5;
inline constexpr int32_t TS_INPUT_STATE_PACKET_READY = 10;
inline constexpr int32_t TS_INPUT_STATE_EMITTER_BUSY = 6;
inline constexpr int32_t TS_INPUT_STATE_FEED_ERROR = 17;
inline constexpr int32_t TS_INPUT_STATE_EMIT_ERROR = 18;
inline constexpr int32_t TS_INPUT_STATE_TRACK_END = 32;
inline constexpr int32_t TS_INPUT_STATE_SEGMENT_END = 96;

inline constexpr int32_t TS_PACKET_SIZE = 188;

struct ts_input : c3_obj {
    int32_t state = TS_INPUT_STATE_NEEDS_DATA;
    int32_t error = 0;
    int64_t next_dts = 0; // 90 kHz: the multiplexer's ordering key
    uint16_t pid = 0;
    uint8_t stream_type = 0;
    int32_t cc = 0; // continuity counter, low 4 bits used
    uint8_t* buf = nullptr;
    int32_t buf_size = 0;
    int32_t buf_max = 0;
    uint8_t pkt[TS_PACKET_SIZE];
    int32_t pkt_header_len = 0;

    ts_input();
    ~ts_input() override;
    virtual int32_t start_feeding() { return 0; }
    virtual int32_t start_emitting() { return 0; }
    // 1 prepared, 2 not yet, 0 ended, or an error.
    virtual int32_t feed() { return 0; }
    // 1 packet written, 2 emitter busy, 0 the last packet of the segment or
    // track was written, or an error.
    virtual int32_t emit(ts_emitter* /*emitter*/) { return 0; }
};

// The current sample, copied from the track's fragment.
struct ts_sample {
    FILE* file;
    int64_t offset;
    int32_t size;
    int32_t duration;
    int32_t cts_offset;
    bool sync;
    int64_t dts; // track units
};

struct ts_input_pes : ts_input {
    c3_ref<qtf_track> _track;
    int64_t sample_dts = 0; // of the last sample fetched
    int64_t following_dts = 0;
    bool first_sample = true;
    bool _taken = false; // a sample was taken in this window
    int64_t ratio_num = 1;
    int64_t ratio_den = 1;
    int64_t window_start = INT64_MIN;
    int64_t window_end = INT64_MAX;
    int64_t end_position = 0;
    int64_t window_first_dts = 0; // of the first sample taken in the window
    uint8_t pes_header[32] = {0, 0, 1};
    int32_t pes_header_len = 0;
    // The sample fetched ahead and kept (held), and whether its bytes were read.
    ts_sample held = {};
    bool has_held = false;
    bool data_read = false;
    int32_t _last_au = 0; // 0 none, 1 ends the segment, 2 ends the track

    ts_input_pes() { clazz = &ts_input_pes_class; }
    // 1 go on, 0 the track has ended.
    virtual int32_t next_segment();
};

struct ts_input_avc : ts_input_pes {
    int32_t d2p_shift = 0;
    int64_t pts = 0; // 90 kHz, of the prepared access unit
    int64_t dts = 0;
    ts_sample au = {}; // the access unit being packed
    int32_t payload_offset = 0;
    int32_t _carry = 0; // bytes of the previous access unit at the buffer's start
    int32_t packet_count = 0;
    int32_t packet_index = 0;
    int32_t _payload_size = 0;
    int32_t stuffing = 0;
    int32_t _payload_index = 0;
    bool parameter_sets_pending = false;

    ts_input_avc();
    int32_t start_feeding() override;
    int32_t start_emitting() override;
    int32_t feed() override;
    int32_t emit(ts_emitter* emitter) override;
};

struct ts_input_aac : ts_input_pes {
    bool _first_pes_au = true;
    uint8_t adts_header[7] = {};
    int64_t pts = 0;
    int32_t packet_count = 0;
    int32_t packet_index = 0;
    int32_t _payload_size = 0;
    int32_t stuffing = 0;
    int32_t _payload_index = 0;

    ts_input_aac();
    int32_t start_feeding() override;
    int32_t start_emitting() override;
    int32_t feed() override;
    int32_t emit(ts_emitter* emitter) override;
};

c3_ref<ts_input> ts_input_create();
c3_ref<ts_input_pes> ts_input_pes_create();
c3_ref<ts_input_avc> ts_input_avc_create();
c3_ref<ts_input_aac> ts_input_aac_create();
void ts_input_pes_set_track(ts_input_pes* input, qtf_track* track);
// Track units.
void ts_input_pes_set_limits(ts_input_pes* input, int64_t window_start, int64_t window_end);
// Track units to 90 kHz, 10 s after the origin.
int64_t ts_input_pes_to_90k(const ts_input_pes* input, int64_t value);

// value x num / den rounded half away from zero.
int64_t _ts_rescale_round(int64_t value, int64_t num, int64_t den);

// Capacity to at least size, in multiples of 1024 bytes.
void ts_input_buf_grow(ts_input* input, int32_t size);
void ts_input_buf_append(ts_input* input, const void* data, int32_t size);
void ts_input_buf_append_zeros(ts_input* input, int32_t size);
void ts_input_buf_clear(ts_input* input);
// Removes size bytes from the front.
void _ts_input_buf_discard(ts_input* input, int32_t size);
