// Track inputs of the QuickTime writer: each turns one elementary stream into
// the samples of one track. An input writes the stream's bytes straight into
// its destination's open file, groups the samples into chunks (one group of
// pictures per chunk for H.264, 32 access units for AAC) and keeps per chunk
// the file offset and one entry per sample; the destination hands those
// lists to the atom generator at each moov write.
//
// An input is fed from one queue at a time (the producer's delivery queue);
// the writer's open and close happen before the first and after the last
// delivery. Once the writer has stopped on a failure, the inputs drop what
// they are given.
#pragma once

#include "foundation/c3_obj.hpp"
#include "foundation/c3_obj_list.hpp"
#include "media/mflow/mflow.hpp"
#include "media/qtf/qtf_chunk.hpp"
#include "media/qtf/qtf_dest.hpp"
#include "media/qtf/qtf_writer.hpp"

#include <cstdint>

extern const c3_class qtf_input_class;
extern const c3_class qtf_input_avc_class;
extern const c3_class qtf_input_aac_class;

// Codec codes of the inputs; the destination chooses the track kind from them.
inline constexpr int32_t QTF_INPUT_CODEC_AVC = 17;
inline constexpr int32_t QTF_INPUT_CODEC_AAC = 18;

struct qtf_input : c3_obj {
    int32_t codec = 0;
    uint8_t leading = 0;          // drives the chunking of its destination
    uint8_t start_time_input = 0; // its first timestamp defines the recording's start time
    c3_ref<qtf_dest> _dest;       // retained while open
    c3_ref<qtf_writer> _writer;   // retained while open
    int32_t index = 0;            // position in the destination's input list
    int64_t first_timestamp = 0;  // microseconds
    int32_t first_offset = 0;     // microseconds: pts minus dts of the first frame
    int32_t time_scale = 0;       // track units per second
    int32_t ratio_num = 0;        // time scale : 1,000,000 reduced
    int32_t ratio_den = 0;
    // Present in inputs that can be buffered (AAC): called at open when the
    // input is not leading.
    void (*buffering)(qtf_input* input) = nullptr;
    // Called at every end of a leading chunk for each non-leading input.
    void (*flush)(qtf_input* input) = nullptr;
    int32_t _sample_size = 0;
    qtf_chunk* _current_chunk = nullptr; // owned
    int32_t largest_chunk = 0;
    qtf_chunk* first_chunk = nullptr; // finished chunks since the last moov; one reference each
    qtf_chunk* last_chunk = nullptr;
    int32_t total_duration = 0; // of the finished samples since the last moov, track units

    qtf_input() { clazz = &qtf_input_class; }
    ~qtf_input() override;
};

struct qtf_input_avc : qtf_input {
    uint8_t* avcC = nullptr; // owned copy
    int32_t avcC_size = 0;
    int32_t width = 0; // from the first SPS
    int32_t height = 0;
    uint8_t first_frame = 0;
    int64_t decode_time = 0; // track units
    int64_t previous_decode_time = 0;
    int32_t last_duration = 0;
    int32_t composition_offset = 0;
    int32_t previous_composition_offset = 0;
    uint8_t sample_pending = 0;
    uint8_t _usable = 0; // a stream with a usable configuration has begun

    qtf_input_avc();
    ~qtf_input_avc() override;
};

struct qtf_input_aac : qtf_input {
    uint8_t* es_descriptor = nullptr; // owned copy
    int32_t es_descriptor_size = 0;
    int32_t sample_rate = 0;
    int32_t channel_count = 0;
    uint8_t first_buffer = 0;
    int32_t chunk_samples = 0; // samples in the current chunk
    uint8_t buffering_on = 0;
    c3_ref<c3_obj_list> pending; // mflow_aac_buf, retained
    uint8_t _usable = 0;

    qtf_input_aac();
    ~qtf_input_aac() override;
};

// A plain input (no stream interface).
c3_ref<qtf_input> qtf_input_create();
c3_ref<qtf_input_avc> qtf_input_avc_create();
c3_ref<qtf_input_aac> qtf_input_aac_create();
// Sets the time scale and the reduced ratio; before the stream begins.
void qtf_input_set_time_scale(qtf_input* input, int32_t scale);
// microseconds -> track units, rounded half away from zero.
int64_t qtf_input_us_to_units(const qtf_input* input, int64_t us);
// Pushables owned by the caller whose owner is the input; the H.264 one takes
// whole frames only (push_frame).
c3_ref<mflow_nalu_pushable> qtf_input_avc_create_pushable(qtf_input_avc* input);
c3_ref<mflow_aac_pushable> qtf_input_aac_create_pushable(qtf_input_aac* input);

// ---- used by the destination ---------------------------------------------------
void _qtf_input_open(qtf_input* input, qtf_dest* dest, qtf_writer* writer);
void _qtf_input_close(qtf_input* input);
// Releases the finished chunks and clears the list and the total duration.
void _qtf_input_release_chunks(qtf_input* input);
// When the recording stops on a failure: a current chunk holding finished
// samples joins the list (without a chunk end), an empty one is dropped.
void _qtf_input_abort_chunk(qtf_input* input);

// ---- chunk bookkeeping shared by the inputs -------------------------------------
// 0, or the error that stopped the recording.
int32_t qtf_input_chunk_begin(qtf_input* input);
void qtf_input_chunk_end(qtf_input* input);
void qtf_input_sample_begin(qtf_input* input);
// Writes bytes of the current sample at the file's end; 0 or the error that
// stopped the recording.
int32_t qtf_input_sample_write(qtf_input* input, const void* data, size_t size);
void qtf_input_sample_end(qtf_input* input, int32_t duration, int32_t composition_offset);
