// One run of PCM audio as it is pushed and pulled: a window [offset, offset +
// slen) of one or two sample buffers. No buffers means slen samples of silence.
#pragma once

#include <cstdint>

struct mflow_pcm_buf;

inline constexpr uint16_t MFLOW_PCM_BUF_FLAG_STEREO = 1u << 0;

struct mflow_pcm_seg {
    uint16_t offset;
    uint16_t slen;
    uint16_t flags;
    uint16_t reserved;
    mflow_pcm_buf* left;  // retained by whoever holds the segment
    mflow_pcm_buf* right; // second channel when stereo, else NULL
};

// The channel layout of a PCM stream.
struct mflow_pcm_def {
    bool stereo;
};
