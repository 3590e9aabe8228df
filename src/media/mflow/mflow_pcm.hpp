// Pooled buffers of the media-flow layer: float PCM sample buffers (one
// channel each), PCM buffers whose samples lie inside a platform block buffer,
// and byte buffers for AAC access units, with their pools. A buffer taken
// from a pool goes back to it at its last release. An empty pool answers NULL;
// the caller decides (silence or a dropped segment).
//
// Buffers are handed from queue to queue by reference and are not written
// after they have been pushed. The pools are lock-free.
#pragma once

#include "foundation/c3_pool.hpp"
#include "media/mflow/mflow_pcm_seg.hpp"
#include "platform/block_buffer.hpp"
#include "platform/sample_buffer.hpp"

#include <cstddef>
#include <cstdint>

extern const c3_class mflow_pcm_buf_class;
extern const c3_class mflow_pcm_buf_cm_class;
extern const c3_class mflow_pcm_buf_pool_class;
extern const c3_class mflow_pcm_buf_cm_pool_class;
extern const c3_class mflow_aac_buf_class;
extern const c3_class mflow_aac_buf_pool_class;

// ---- PCM buffers --------------------------------------------------------------
struct mflow_pcm_buf : c3_pool_entry {
    float* samples = nullptr; // one channel, or NULL
    int32_t max = 0;          // capacity in samples; 0 when samples is NULL or not owned

    // slen zeroed samples (none when 0).
    explicit mflow_pcm_buf(int32_t slen);
    // Frees the samples it owns.
    ~mflow_pcm_buf() override;
};

c3_ref<mflow_pcm_buf> mflow_pcm_buf_create(int32_t slen);
// Frees the old samples and allocates slen zeroed ones (none when 0); the
// contents are not kept.
void mflow_pcm_buf_resize(mflow_pcm_buf* b, int32_t slen);

// Samples inside a block buffer that the buffer keeps alive; max stays 0.
struct mflow_pcm_buf_cm : mflow_pcm_buf {
    c3_ref<block_buffer> _block_buf;

    mflow_pcm_buf_cm();
    // Releases the block buffer and clears samples before the parent's teardown.
    ~mflow_pcm_buf_cm() override;
};

c3_ref<mflow_pcm_buf_cm> mflow_pcm_buf_cm_create();

// ---- PCM pools ---------------------------------------------------------------
// At most count buffers of _entry_slen samples each.
struct mflow_pcm_buf_pool : c3_pool_basic {
    int32_t _entry_slen;

    mflow_pcm_buf_pool(int32_t count, int32_t slen);
    c3_ref<c3_pool_entry> create_entry() override;
};

c3_ref<mflow_pcm_buf_pool> mflow_pcm_buf_pool_create(int32_t count, int32_t slen);

// A detachable pool of CoreMedia-backed buffers with the scratch list used to
// read sample buffers (one reader at a time).
struct mflow_pcm_buf_cm_pool : c3_pool_detachable {
    int32_t _audio_buf_list_count = 0; // channels
    audio_buffer_list* _audio_buf_list = nullptr;
    size_t _audio_buf_list_size = 0; // 16 bytes per channel plus 8

    explicit mflow_pcm_buf_cm_pool(int32_t count);
    ~mflow_pcm_buf_cm_pool() override;
    c3_ref<c3_pool_entry> create_entry() override;
};

c3_ref<mflow_pcm_buf_cm_pool> mflow_pcm_buf_cm_pool_create(int32_t count);
// Fills out straight from the memory of a float, non-interleaved,
// native-endian linear PCM sample buffer: one pool entry per channel (the
// second channel's first), each keeping the buffer's data alive. The stereo
// flag follows the channel count even when no entry was free for a channel,
// which is then NULL. The first call fixes the channel count; the format is
// asserted then and trusted afterwards.
void mflow_pcm_buf_cm_pool_get_segment(mflow_pcm_buf_cm_pool* pool, sample_buffer* sb, mflow_pcm_seg* out);

// ---- AAC buffers --------------------------------------------------------------
struct mflow_aac_buf : c3_pool_entry {
    uint8_t* data = nullptr; // size bytes, allocated at creation
    int32_t used = 0;        // bytes holding the access unit

    explicit mflow_aac_buf(int32_t size);
    ~mflow_aac_buf() override;
};

c3_ref<mflow_aac_buf> mflow_aac_buf_create(int32_t size);

struct mflow_aac_buf_pool : c3_pool_basic {
    int32_t _entry_size;

    mflow_aac_buf_pool(int32_t count, int32_t size);
    c3_ref<c3_pool_entry> create_entry() override;
};

c3_ref<mflow_aac_buf_pool> mflow_aac_buf_pool_create(int32_t count, int32_t size);
