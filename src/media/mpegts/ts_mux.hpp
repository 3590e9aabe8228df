// The MPEG-2 transport-stream multiplexer: turns the tracks of a QuickTime
// recording, also one still growing, into transport-stream segments in
// memory, one segment at a time. Each segment starts with a program
// association table and a program map table (program 1, PMT PID 0x100,
// elementary PIDs from 0x101); then the pump lets the PES inputs read
// samples and emits one 188-byte packet at a time from the input whose next
// access unit has the smallest decode time. Segments are cut on H.264 key
// frames once the video input's window is filled.
//
// The pump never asks its caller to spin: it answers 2 ("nothing to do now")
// whenever an input waits for data a growing recording does not hold yet,
// so the caller waits before pumping again; 1 means a packet went out or an
// input made progress, 0 the segment is complete.
//
// A multiplexer, its inputs, emitter and buffer are used from one serial
// queue.
#pragma once

#include "foundation/c3_obj.hpp"
#include "foundation/c3_obj_list.hpp"
#include "foundation/tdu_list.hpp"
#include "media/mpegts/ts_input.hpp"

#include <cstdint>

extern const c3_class ts_mux_class;
extern const c3_class ts_emitter_class;
extern const c3_class ts_emitter_buf_class;
extern const c3_class ts_buf_class;

struct ts_buf_seg {
    uint8_t* data; // owned
    int32_t used;
    int32_t capacity;
};

// Reusable memory blocks that hold the packets of a segment.
struct ts_buf : c3_obj {
    tdu_list<ts_buf_seg> segs;
    int32_t in_use = 0;

    ts_buf() { clazz = &ts_buf_class; }
    ~ts_buf() override;
};

struct ts_emitter : c3_obj {
    ts_emitter() { clazz = &ts_emitter_class; }
    // Positive when written, 0 when busy (nothing written), negative on error.
    virtual int32_t write(const uint8_t* /*bytes*/, int32_t /*count*/) { return 1; }
};

struct ts_emitter_buf : ts_emitter {
    c3_ref<ts_buf> output;
    int32_t seg_index = -1; // the output's segment in use, or -1

    ts_emitter_buf() { clazz = &ts_emitter_buf_class; }
    int32_t write(const uint8_t* bytes, int32_t count) override;
};

struct ts_mux : c3_obj {
    c3_ref<c3_obj_list> inputs; // ts_input_pes, in the order added
    c3_ref<ts_emitter> emitter;
    int32_t pcr_pid = 0;

    ts_mux();
};

c3_ref<ts_mux> ts_mux_create();
void ts_mux_set_emitter(ts_mux* mux, ts_emitter* emitter);
void ts_mux_add_input(ts_mux* mux, ts_input_pes* input);
// Once, after the inputs were added and bound to their tracks and windows.
int32_t ts_mux_start_feeding(ts_mux* mux);
// At every segment start: 0 done, 1 emitter busy (call again), or an error.
int32_t ts_mux_start_emitting(ts_mux* mux);
// 1 progress (call again), 2 nothing to do now (wait), 0 segment complete,
// or an error. An error is final: the inputs drop what they hold (they can
// be released) and every later pump fails again.
int32_t ts_mux_pump(ts_mux* mux);
// After a complete segment: true when the video can go on with a next one.
bool ts_mux_restart_segment(ts_mux* mux);

c3_ref<ts_emitter> ts_emitter_create();
c3_ref<ts_emitter_buf> ts_emitter_buf_create();
void ts_emitter_buf_set_output(ts_emitter_buf* emitter, ts_buf* buf);

c3_ref<ts_buf> ts_buf_create();
ts_buf_seg* ts_buf_add_seg(ts_buf* buf, int32_t size);
void ts_buf_clear(ts_buf* buf);
int64_t ts_buf_get_size(const ts_buf* buf);

uint32_t crc32_mpeg2_update(uint32_t crc, const uint8_t* bytes, size_t count);
