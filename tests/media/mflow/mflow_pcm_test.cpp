/*
 * Checks who owns PCM sample memory and when it is let go. Plain buffers allocate their own zeroed
 * samples, and basic pools hand out a fixed number of entries that return on release. Buffers from
 * the cm pool instead point into a sample buffer's memory and hold its block buffer. For these,
 * the channels helper supplies memory with a keeper that counts releases, so a test can tell
 * whether a segment still holds the samples after the sample buffer, or even the pool, is gone.
 */
#include "media/mflow/mflow_pcm.hpp"

#include "platform/format_description.hpp"
#include "platform/sample_buffer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

TEST(mflow_pcm_buf, CreateAndResizeGiveZeroedSamplesOfThatCapacity) {
    // Capacity 0 is a valid state with no allocation: samples is null, and resizing back to 0
    // returns to it.
    auto b = mflow_pcm_buf_create(0);
    EXPECT_EQ(b->samples, nullptr);
    EXPECT_EQ(b->max, 0);
    EXPECT_STREQ(b->clazz->name, "mflow_pcm_buf");
    mflow_pcm_buf_resize(b.get(), 1536);
    ASSERT_NE(b->samples, nullptr);
    EXPECT_EQ(b->max, 1536);
    // Marks the last sample of the old capacity; it must read 0 after the resize, so a resize does
    // not keep the contents.
    b->samples[1535] = 1.0f;
    mflow_pcm_buf_resize(b.get(), 2048);
    EXPECT_EQ(b->max, 2048);
    for (int i = 0; i < 2048; i++)
        ASSERT_EQ(b->samples[i], 0.0f) << i;
    mflow_pcm_buf_resize(b.get(), 0);
    EXPECT_EQ(b->samples, nullptr);
    EXPECT_EQ(b->max, 0);
}

TEST(mflow_pcm_buf_pool, EntriesHaveThePoolsSizesAndComeBackWhenReleased) {
    auto pool = mflow_pcm_buf_pool_create(2, 1024);
    auto a = _c3_pool_basic_get_entry(pool.get());
    auto b = _c3_pool_basic_get_entry(pool.get());
    ASSERT_TRUE(a && b);
    // Both entries are out, so the pool returns an empty reference and does not grow.
    EXPECT_FALSE(_c3_pool_basic_get_entry(pool.get()));
    auto* pa = static_cast<mflow_pcm_buf*>(a.get());
    EXPECT_EQ(pa->max, 1024);
    a.reset();
    auto again = _c3_pool_basic_get_entry(pool.get());
    // With b still out, the entry just released is the only free one, so the same object comes
    // back.
    EXPECT_EQ(again.get(), pa);

    auto aac_pool = mflow_aac_buf_pool_create(1, 768);
    auto e = _c3_pool_basic_get_entry(aac_pool.get());
    ASSERT_TRUE(e);
    auto* aac = static_cast<mflow_aac_buf*>(e.get());
    ASSERT_NE(aac->data, nullptr);
    EXPECT_EQ(aac->used, 0);
    aac->data[767] = 0xFF; // the pool's entry size is writable
    EXPECT_FALSE(_c3_pool_basic_get_entry(aac_pool.get()));
}

// Channel memory handed over with a keeper that counts its release, so the
// test sees when the last holder of the samples lets go.
struct channels {
    std::vector<float*> data;
    int released = 0;
    // Frames in use per channel. The allocation is fixed at 1024 floats, so n must not exceed
    // that.
    int n;
    channels(int count, int n_) : n(n_) {
        for (int c = 0; c < count; c++) {
            auto* p = static_cast<float*>(aligned_alloc(16, sizeof(float) * 1024));
            // Each channel gets its own range: with n = 1000, channel 0 holds 0 to 999 and channel
            // 1 holds 1000 to 1999.
            for (int i = 0; i < n; i++)
                p[i] = float(c * 1000 + i);
            data.push_back(p);
        }
    }
    // The memory is freed here and not by the keeper, so this object must outlive every buffer
    // that points into it.
    ~channels() {
        for (auto* p : data)
            free(p);
    }
    // Builds a block buffer with one block per channel, each with the counting keeper. When the
    // last holder lets go, released rises by the number of channels; it adds up over several
    // calls.
    c3_ref<sample_buffer> sample() {
        auto bb = block_buffer_create_empty(2);
        block_buffer_keeper k{[](void* ctx, void*, size_t) { static_cast<channels*>(ctx)->released++; },
                              this};
        for (auto* p : data)
            EXPECT_EQ(
                block_buffer_append_memory_block(bb.get(), p, sizeof(float) * 1024, &k, 0, sizeof(float) * n),
                0);
        // Non-interleaved, so the 4 bytes per packet and per frame describe a single channel,
        // whatever the channel count.
        audio_stream_description d{48000,
                                   AUDIO_FORMAT_LINEAR_PCM,
                                   AUDIO_FORMAT_FLAG_IS_FLOAT | AUDIO_FORMAT_FLAG_IS_PACKED |
                                       AUDIO_FORMAT_FLAG_IS_NON_INTERLEAVED,
                                   4,
                                   1,
                                   4,
                                   static_cast<uint32_t>(data.size()),
                                   32};
        c3_ref<format_description> fd;
        EXPECT_EQ(format_description_create_audio(&d, nullptr, 0, &fd), 0);
        timing = {media_time_make(n, 48000), media_time_make(0, 48000), media_time_invalid};
        c3_ref<sample_buffer> sb;
        EXPECT_EQ(sample_buffer_create(bb.get(), fd.get(), n, &timing, &sb), 0);
        return sb;
    }
    sample_timing_info timing;
};

// The free entries are pool_max less taken_before. With only one free for stereo, the right
// channel gets it and left stays null; with none free, the segment still carries its flags, length
// and offset.
TEST(mflow_pcm_buf_cm_pool, SegmentsReferenceTheSampleBuffersMemory) {
    struct row {
        const char* name;
        int channels;
        int pool_max;
        int taken_before; // entries already out
        bool left, right;
        uint16_t flags;
    } rows[] = {
        {"stereo, two free", 2, 4, 0, true, true, MFLOW_PCM_BUF_FLAG_STEREO},
        {"stereo, one free", 2, 2, 1, false, true, MFLOW_PCM_BUF_FLAG_STEREO},
        {"stereo, none free", 2, 1, 1, false, false, MFLOW_PCM_BUF_FLAG_STEREO},
        {"mono", 1, 4, 0, true, false, 0},
        {"mono, none free", 1, 1, 1, false, false, 0},
    };
    for (const auto& r : rows) {
        // Declared before the pool and the entries, so it is destroyed after them and the memory
        // is still there while they let go.
        channels ch(r.channels, 1000);
        auto pool = mflow_pcm_buf_cm_pool_create(r.pool_max);
        std::vector<c3_ref<c3_pool_entry>> out;
        for (int i = 0; i < r.taken_before; i++)
            out.push_back(_c3_pool_detachable_get_entry(pool.get()));
        mflow_pcm_seg seg;
        {
            // The inner scope drops the sample buffer, leaving the segment's buffers as the only
            // possible holders of the memory.
            auto sb = ch.sample();
            mflow_pcm_buf_cm_pool_get_segment(pool.get(), sb.get(), &seg);
        }
        EXPECT_EQ(seg.flags, r.flags) << r.name;
        EXPECT_EQ(seg.slen, 1000) << r.name;
        EXPECT_EQ(seg.offset, 0) << r.name;
        EXPECT_EQ(seg.left != nullptr, r.left) << r.name;
        EXPECT_EQ(seg.right != nullptr, r.right) << r.name;
        EXPECT_EQ(pool->_audio_buf_list_count, r.channels);
        // An 8-byte header and 16 bytes per channel: 24 for mono and 40 for stereo.
        EXPECT_EQ(pool->_audio_buf_list_size, 16u * r.channels + 8);
        // No copy: the samples are the channel memory itself.
        if (seg.left) {
            EXPECT_EQ(seg.left->samples, ch.data[0]) << r.name;
            // The samples are borrowed, so the buffer reports no capacity of its own.
            EXPECT_EQ(seg.left->max, 0);
        }
        if (seg.right) {
            EXPECT_EQ(seg.right->samples, ch.data[1]) << r.name;
        }
        // The segment's buffers keep the memory alive past the sample buffer.
        bool holds = seg.left || seg.right;
        // A buffer holds the whole block buffer, not just its channel, so in the one-free row the
        // right buffer alone keeps both channels unreleased.
        EXPECT_EQ(ch.released, holds ? 0 : r.channels) << r.name;
        mflow_pcm_buf* held[2] = {seg.left, seg.right};
        for (auto* b : held) {
            if (!b) continue;
            // The segment's pointers carry references that the caller must release. The object can
            // still be read afterwards because it went back to the live pool and was not
            // destroyed.
            c3_release(b);
            // Back in the pool, idle, without its block.
            EXPECT_EQ(b->ref_count.load(), 0);
            EXPECT_EQ(b->in_pool.load(), 0);
            EXPECT_EQ(b->samples, nullptr);
            EXPECT_FALSE(static_cast<mflow_pcm_buf_cm*>(b)->_block_buf);
        }
        EXPECT_EQ(ch.released, r.channels) << r.name;
    }
}

TEST(mflow_pcm_buf_cm_pool, AnEntryOutlivesItsPoolAndStillHoldsItsSamples) {
    channels ch(1, 256);
    mflow_pcm_seg seg;
    {
        // The pool ends with this scope while seg.left is still out.
        auto pool = mflow_pcm_buf_cm_pool_create(2);
        auto sb = ch.sample();
        mflow_pcm_buf_cm_pool_get_segment(pool.get(), sb.get(), &seg);
        // A second read reuses the scratch list and a second entry.
        mflow_pcm_seg seg2;
        mflow_pcm_buf_cm_pool_get_segment(pool.get(), sb.get(), &seg2);
        ASSERT_NE(seg2.left, nullptr);
        EXPECT_NE(seg2.left, seg.left);
        c3_release(seg2.left);
    }
    ASSERT_NE(seg.left, nullptr);
    EXPECT_EQ(seg.left->samples[255], 255.0f);
    EXPECT_EQ(ch.released, 0);
    c3_release(seg.left); // destroyed now, exactly once, releasing the memory
    EXPECT_EQ(ch.released, 1);

    // Outside any pool the buffer lets its block go when it dies.
    auto cm = mflow_pcm_buf_cm_create();
    EXPECT_EQ(cm->samples, nullptr);
    auto sb = ch.sample();
    // Set up by hand as the pool would: a retained block buffer plus a pointer into its memory.
    // That reference is why dropping sb leaves the count at 1.
    cm->_block_buf = c3_ref<block_buffer>::retain(sample_buffer_get_data_buffer(sb.get()));
    cm->samples = ch.data[0];
    sb.reset();
    EXPECT_EQ(ch.released, 1);
    cm.reset();
    EXPECT_EQ(ch.released, 2);
}

} // namespace
