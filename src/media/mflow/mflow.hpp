// The media-flow interfaces: small objects whose operations are function
// slots that the implementer fills, through which producers push (or
// consumers pull) audio and video. An interface retains its owner, the
// implementer's state object, so that a slot running on another queue never
// outlives that state. An unset slot is NULL; callers test the optional ones.
//
// Every stream is bracketed: begin once before the first data call, end once
// after the last. A producer calls one interface object from one queue at a
// time; the objects have no lock. Video time stamps are signed 64-bit
// microseconds; audio positions are sample counts on an mflow_atime_ref.
//
// Subclasses derive from an interface and fill its slots in their
// constructor; the interface's constructor is its init (slots and owner
// NULL), and its destructor releases the owner after the subclass's own
// teardown.
#pragma once

#include "foundation/c3_obj.hpp"
#include "media/media_codec_id.hpp"
#include "media/mflow/mflow_atime.hpp"
#include "media/mflow/mflow_pcm_seg.hpp"
#include "platform/block_buffer.hpp"
#include "platform/media_time.hpp"
#include "platform/pixel_buffer.hpp"

#include <atomic>
#include <cstdint>

struct mflow_aac_buf;

extern const c3_class mflow_pcm_pushable_class;
extern const c3_class mflow_pcm_pullable_class;
extern const c3_class mflow_vpushable_class;
extern const c3_class mflow_nalu_pushable_class;
extern const c3_class mflow_aac_pushable_class;
extern const c3_class mflow_vumeter_class;
extern const c3_class mflow_venc_class;
extern const c3_class mflow_aenc_class;
extern const c3_class mflow_vdec_class;
extern const c3_class mflow_vdec_info_class;

// ---- PCM push -------------------------------------------------------------
struct mflow_pcm_pushable : c3_obj {
    // Opens a stream: channel layout, time base, position of the first sample.
    void (*begin)(mflow_pcm_pushable* p, const mflow_pcm_def* def, const mflow_atime_ref* ref,
                  int64_t start_pos) = nullptr;
    // One run starting at sample position pos; the segment's buffers are
    // borrowed for the call (an implementer that keeps them retains them).
    void (*push_pcm)(mflow_pcm_pushable* p, int64_t pos, const mflow_pcm_seg* seg) = nullptr;
    void (*end)(mflow_pcm_pushable* p) = nullptr;
    c3_ref<c3_obj> owner;

    mflow_pcm_pushable() { clazz = &mflow_pcm_pushable_class; }
};

c3_ref<mflow_pcm_pushable> mflow_pcm_pushable_create();
void mflow_pcm_pushable_set_owner(mflow_pcm_pushable* p, c3_obj* owner);

// ---- PCM pull -------------------------------------------------------------
// A plug of a pullable's plug set: attach and detach are its first and third
// slots.
struct mflow_plug : c3_obj {
    void (*attach)(mflow_plug* plug, uintptr_t* word_a, uintptr_t* word_b, void* ctx) = nullptr;
    void (*reserved)(mflow_plug* plug) = nullptr;
    void (*detach)(mflow_plug* plug, int32_t position, bool notify, void* ctx) = nullptr;
};

// Three plug positions: the plugged objects and the ones waiting to replace
// them. A pending entry is NULL (nothing pending), a retained plug, or
// mflow_slot_removal_marker (empty the position; never retained). Pending
// entries are exchanged atomically: setting may run on any thread while the
// consumer commits on its own.
struct mflow_slot_set {
    mflow_plug* current[3] = {};
    std::atomic<mflow_plug*> pending[3] = {};
    uintptr_t shared_a = 0; // handed to a plug when it is attached
    uintptr_t shared_b = 0;
    uintptr_t spare = 0;
};

extern mflow_plug* const mflow_slot_removal_marker;

// Applies the pending entry of one position: the current plug is detached
// (told when notify) and released; the pending plug becomes current and is
// attached last (when notify); the removal marker leaves the position empty.
void mflow_slot_set_commit(mflow_slot_set* set, int32_t position, bool notify, void* ctx);

struct mflow_pcm_pullable : c3_obj {
    void (*reserved)(mflow_pcm_pullable* p) = nullptr; // not used by the system
    // Opens a pull sequence; the source's own rate must be the time base's.
    int32_t (*begin)(mflow_pcm_pullable* p, const mflow_atime_ref* ref) = nullptr;
    // Fills out with the run of at most slen (<= 65,535) samples from pos; a
    // segment without buffers is silence.
    int32_t (*pull)(mflow_pcm_pullable* p, int64_t pos, int32_t slen, mflow_pcm_seg* out) = nullptr;
    void (*end)(mflow_pcm_pullable* p) = nullptr;
    c3_ref<c3_obj> owner;
    mflow_slot_set plugs;

    mflow_pcm_pullable() { clazz = &mflow_pcm_pullable_class; }
    // Releases the pending plugs and then the current ones, positions 0 to 2.
    ~mflow_pcm_pullable() override;
};

c3_ref<mflow_pcm_pullable> mflow_pcm_pullable_create();
void mflow_pcm_pullable_set_owner(mflow_pcm_pullable* p, c3_obj* owner);
// Stores plug (retained) as the pending entry of position 0..2, or the
// removal marker when plug is NULL; a replaced pending plug is released; a
// position outside 0..2 changes nothing.
void mflow_pcm_pullable_set_plug(mflow_pcm_pullable* p, int32_t position, mflow_plug* plug);

// ---- video push -----------------------------------------------------------
inline constexpr int MFLOW_VFRAME_LAYOUT_420_BIPLANAR =
    1;                                                 // plane0 luma, plane1 CbCr; stride of the luma rows
inline constexpr int MFLOW_VFRAME_LAYOUT_422_2VUY = 2; // plane0 first Y, plane1 first Cb, plane2 first Cr

struct mflow_vpushable : c3_obj {
    void (*begin)(mflow_vpushable* p) = nullptr;
    // Geometry of the frames pushed from now on: rotation in degrees (0, 90,
    // 180, 270) and display size (pixel aspect ratio applied).
    void (*set_frame_info)(mflow_vpushable* p, int rotation, float width, float height) = nullptr;
    // A microsecond value that applies from the next frame on; encoders pass
    // it on as the time base of their NAL-unit output.
    void (*set_time_base)(mflow_vpushable* p, int32_t value) = nullptr;
    // One frame in memory, laid out as MFLOW_VFRAME_LAYOUT_*.
    void (*push_raw_frame)(mflow_vpushable* p, int64_t pts_us, int layout, int stride, uint8_t* plane0,
                           uint8_t* plane1, uint8_t* plane2) = nullptr;
    // One frame as a pixel buffer, borrowed for the call (retain to keep it).
    void (*push_native_frame)(mflow_vpushable* p, int64_t pts_us, pixel_buffer* frame) = nullptr;
    void (*end)(mflow_vpushable* p) = nullptr;
    c3_ref<c3_obj> owner;
    // For implementers that receive media times; all zero after init.
    tdu_media_cmtime_to_us_helper time_conv{};

    mflow_vpushable() { clazz = &mflow_vpushable_class; }
};

c3_ref<mflow_vpushable> mflow_vpushable_create();
void mflow_vpushable_set_owner(mflow_vpushable* p, c3_obj* owner);
// For implementers that take raw frames only, as their push_native_frame:
// '2vuy' and bi-planar '420v' buffers become push_raw_frame calls; other
// buffers are ignored with a printed line.
void mflow_vpushable_push_native_as_raw(mflow_vpushable* p, int64_t pts_us, pixel_buffer* frame);

// ---- H.264 NAL units --------------------------------------------------------
inline constexpr int MFLOW_NALU_FLAG_FIRST = 1 << 0; // first NAL unit of the access unit
inline constexpr int MFLOW_NALU_FLAG_LAST = 1 << 1;  // last one

struct mflow_nalu_pushable : c3_obj {
    // Opens a stream with its decoder configuration record; NULL and 0 when
    // none is known yet.
    void (*begin)(mflow_nalu_pushable* p, const uint8_t* avcC, int size) = nullptr;
    // Starts one access unit; the result is the implementer's and unused.
    int32_t (*frame_start)(mflow_nalu_pushable* p, int64_t pts_us, int32_t pts_minus_dts_us,
                           int32_t time_base) = nullptr;
    // One NAL unit without start code or length (optional).
    void (*push_nalu)(mflow_nalu_pushable* p, const uint8_t* data, int size, int flags) = nullptr;
    // The whole access unit as 4-byte big-endian length-prefixed NAL units
    // (optional; preferred to push_nalu when set).
    void (*push_frame)(mflow_nalu_pushable* p, block_buffer* frame) = nullptr;
    void (*end)(mflow_nalu_pushable* p) = nullptr;
    c3_ref<c3_obj> owner;

    mflow_nalu_pushable() { clazz = &mflow_nalu_pushable_class; }
};

c3_ref<mflow_nalu_pushable> mflow_nalu_pushable_create();
void mflow_nalu_pushable_set_owner(mflow_nalu_pushable* p, c3_obj* owner);

// ---- AAC access units -------------------------------------------------------
struct mflow_aac_pushable : c3_obj {
    // Opens a stream with the elementary-stream descriptor and the number of
    // priming frames the encoder inserted.
    void (*begin)(mflow_aac_pushable* p, const uint8_t* es_descriptor, int size, int32_t priming) = nullptr;
    // Time of the first access unit; once, before the first push.
    void (*start)(mflow_aac_pushable* p, int64_t start_us) = nullptr;
    // One access unit of 1,024 samples, borrowed for the call.
    void (*push)(mflow_aac_pushable* p, mflow_aac_buf* buf) = nullptr;
    void (*end)(mflow_aac_pushable* p) = nullptr;
    c3_ref<c3_obj> owner;

    mflow_aac_pushable() { clazz = &mflow_aac_pushable_class; }
};

c3_ref<mflow_aac_pushable> mflow_aac_pushable_create();
void mflow_aac_pushable_set_owner(mflow_aac_pushable* p, c3_obj* owner);

// ---- level meter ------------------------------------------------------------
struct mflow_vumeter : c3_obj {
    void (*set_level)(mflow_vumeter* v, int level) = nullptr;
    c3_ref<c3_obj> owner;

    mflow_vumeter() { clazz = &mflow_vumeter_class; }
};

// NULL when memory is short.
c3_ref<mflow_vumeter> mflow_vumeter_create();
void mflow_vumeter_set_owner(mflow_vumeter* v, c3_obj* owner);

// ---- encoder and decoder bases ----------------------------------------------
struct mflow_venc : mflow_vpushable {
    // The value of the stream-control entry that has just fallen due, given
    // before the frame it applies to.
    void (*set_control_value)(mflow_venc* e, int value) = nullptr;
    // The rate at which frames will come from the next one on, in
    // thousandths of a frame per second, given before that frame when the
    // stream-control schedule changes it (optional: an encoder whose rate
    // control needs to know).
    void (*set_frame_rate)(mflow_venc* e, int32_t milli_fps) = nullptr;

    mflow_venc() { clazz = &mflow_venc_class; }
};

struct mflow_aenc : mflow_pcm_pushable {
    mflow_aenc() { clazz = &mflow_aenc_class; }
};

// Written by a decoder when the decoded stream changes; read by the stream's
// owner, which clears `updated` by an exchange before it reads the fields.
struct mflow_vdec_info : c3_obj {
    std::atomic<bool> updated{false};
    int codec = MEDIA_CODEC_NONE; // MEDIA_CODEC_VP8 or MEDIA_CODEC_AVC
    int width = 0;
    int height = 0;
    float pixel_aspect_ratio = 0;
    int rotation = 0;

    mflow_vdec_info() { clazz = &mflow_vdec_info_class; }
};

c3_ref<mflow_vdec_info> mflow_vdec_info_create();

struct mflow_vdec : c3_obj {
    float pixel_aspect_ratio = 0; // set by the stream's owner
    int rotation = 0;             // degrees, likewise
    c3_ref<mflow_vdec_info> info;

    mflow_vdec() { clazz = &mflow_vdec_class; }
};

// Replaces the retained information record.
void mflow_vdec_set_info(mflow_vdec* d, mflow_vdec_info* info);
