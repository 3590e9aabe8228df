// mio_areader_pullable: an audio reader as a pull source on a stream time
// base. The file's first sample sits at the stream time start_time_us; a
// pull before it, or after the file's end, answers silence. A pull answers
// at most the samples asked for and may answer fewer: the caller pulls the
// rest; what a segment of the reader holds beyond the asked length is kept
// for the next pull, so no sample is lost. A reader that fails during a pull answers silence of the asked
// length (one log line) and stays where it was, so that a player goes on.
#pragma once

#include "media/mflow/mflow.hpp"
#include "media/mflow/mflow_atime.hpp"
#include "source/mio/mio_areader.hpp"

#include <cstdint>

extern const c3_class mio_areader_pullable_class;

struct mio_areader_pullable : mflow_pcm_pullable {
    bool _running = false;
    c3_ref<mio_areader> _reader; // open while the pull sequence runs
    mflow_atime_ref ref{};
    int64_t start_time_us = 0;   // stream time of the file's first sample
    int64_t position_offset = 0; // stream position + offset = file position
    mflow_pcm_seg _held{};       // the rest of the last segment read (retained), or empty
    int64_t _held_pos = 0;       // file position of its first sample

    mio_areader_pullable();
    ~mio_areader_pullable() override;
};

c3_ref<mio_areader_pullable> mio_areader_pullable_create(mio_areader* reader);
// Only while no pull sequence runs.
void mio_areader_pullable_start_time_us(mio_areader_pullable* p, int64_t start_time_us);
