/*
 * Checks picture memory and the pool that recycles it. Buffers either own their memory or wrap the
 * caller's, describe it as planes or as one packed image, count their locks and carry named
 * attachments. A pool hands out buffers of one format and size; dropping the last reference to
 * such a buffer returns it for the next request, with its state reset. The tests follow that cycle
 * through reuse, the pool's release before its buffer, and four threads competing.
 */
#include "platform/pixel_buffer.hpp"
#include "platform/pixel_buffer_pool.hpp"

#include "foundation/tdu_err.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(pixel_buffer, FormatsReportTheirPlanesSizesAndRows) {
    // Packed formats have 0 planes and describe the whole picture in entry 0; the unused entries
    // stay zero.
    struct row {
        uint32_t format;
        int32_t width, height;
        int32_t planes;
        // width, height and least bytes per row of planes 0..2 (packed: the picture)
        int32_t pw[3], ph[3];
        // Odd sizes round up. At 641x481 the NV12 chroma plane is 321x241 and holds two bytes per
        // position, so 642 per row. 2VUY stores two pixels in four bytes, so a width of 3 needs
        // two pairs, or 8 bytes.
        size_t min_bpr[3];
    } rows[] = {
        {PIXEL_FORMAT_420V, 1920, 1080, 2, {1920, 960}, {1080, 540}, {1920, 1920}},
        {PIXEL_FORMAT_420F, 641, 481, 2, {641, 321}, {481, 241}, {641, 642}},
        {PIXEL_FORMAT_Y420, 1280, 720, 3, {1280, 640, 640}, {720, 360, 360}, {1280, 640, 640}},
        {PIXEL_FORMAT_2VUY, 1280, 720, 0, {1280}, {720}, {2560}},
        {PIXEL_FORMAT_2VUY, 3, 2, 0, {3}, {2}, {8}},
        {PIXEL_FORMAT_BGRA, 100, 10, 0, {100}, {10}, {400}},
    };
    for (const auto& r : rows) {
        c3_ref<pixel_buffer> pb;
        ASSERT_EQ(pixel_buffer_create(r.format, r.width, r.height, &pb), 0);
        EXPECT_EQ(pixel_buffer_get_pixel_format_type(pb.get()), r.format);
        EXPECT_EQ(pixel_buffer_get_width(pb.get()), r.width);
        EXPECT_EQ(pixel_buffer_get_height(pb.get()), r.height);
        EXPECT_EQ(pixel_buffer_get_plane_count(pb.get()), r.planes);
        EXPECT_EQ(pixel_buffer_is_planar(pb.get()), r.planes > 0);
        ASSERT_EQ(pixel_buffer_lock_base_address(pb.get(), 0), 0);
        if (r.planes == 0) {
            uint8_t* base = pixel_buffer_get_base_address(pb.get());
            size_t bpr = pixel_buffer_get_bytes_per_row(pb.get());
            ASSERT_NE(base, nullptr);
            EXPECT_GE(bpr, r.min_bpr[0]);
            // Rows the buffer allocates itself are padded to a multiple of 64 bytes. Wrapped
            // memory keeps the row length it came with, as a later test shows with 100.
            EXPECT_EQ(bpr % 64, 0u);
            // Every byte of the picture is writable.
            for (int32_t y = 0; y < r.height; y++)
                memset(base + y * bpr, 0x5A, r.min_bpr[0]);
            // Packed and planar queries exclude each other: asking a packed picture for a plane
            // gives null and 0, and the branch below checks the reverse.
            EXPECT_EQ(pixel_buffer_get_base_address_of_plane(pb.get(), 0), nullptr);
            EXPECT_EQ(pixel_buffer_get_bytes_per_row_of_plane(pb.get(), 0), 0u);
        } else {
            EXPECT_EQ(pixel_buffer_get_base_address(pb.get()), nullptr);
            EXPECT_EQ(pixel_buffer_get_bytes_per_row(pb.get()), 0u);
            // Null for the first plane, which has no predecessor to overlap.
            const uint8_t* end_of_previous = nullptr;
            for (int32_t i = 0; i < r.planes; i++) {
                uint8_t* base = pixel_buffer_get_base_address_of_plane(pb.get(), i);
                size_t bpr = pixel_buffer_get_bytes_per_row_of_plane(pb.get(), i);
                ASSERT_NE(base, nullptr);
                EXPECT_EQ(pixel_buffer_get_width_of_plane(pb.get(), i), r.pw[i]);
                EXPECT_EQ(pixel_buffer_get_height_of_plane(pb.get(), i), r.ph[i]);
                EXPECT_GE(bpr, r.min_bpr[i]);
                EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % 64, 0u);
                // Planes do not overlap.
                if (end_of_previous) {
                    // A gap between planes is allowed, since alignment may need one; starting
                    // before the previous end is not.
                    EXPECT_GE(base, end_of_previous);
                }
                for (int32_t y = 0; y < r.ph[i]; y++)
                    memset(base + y * bpr, 0x5A, r.min_bpr[i]);
                // Counts whole rows with their padding, so the next plane may not begin inside the
                // last row's padding either.
                end_of_previous = base + bpr * r.ph[i];
            }
            // The index just past the last plane and a negative index are both out of range and
            // answer with null or 0.
            EXPECT_EQ(pixel_buffer_get_base_address_of_plane(pb.get(), r.planes), nullptr);
            EXPECT_EQ(pixel_buffer_get_width_of_plane(pb.get(), -1), 0);
        }
        ASSERT_EQ(pixel_buffer_unlock_base_address(pb.get(), 0), 0);
    }
}

TEST(pixel_buffer, BadFormatsSizesAndWrappingsAreIllegalArguments) {
    c3_ref<pixel_buffer> pb;
    EXPECT_EQ(pixel_buffer_create(pixel_fourcc("xxxx"), 16, 16, &pb), TDU_ERR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(pixel_buffer_create(PIXEL_FORMAT_420V, 0, 16, &pb), TDU_ERR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(pixel_buffer_create(PIXEL_FORMAT_BGRA, 16, -1, &pb), TDU_ERR_ILLEGAL_ARGUMENT);
    // A failed creation leaves the output reference empty.
    EXPECT_FALSE(pb);

    // Counts calls of the release callback, which gets this variable's address as its context.
    int released = 0;
    auto release = [](void* ctx) { ++*static_cast<int*>(ctx); };
    // 16384 bytes, enough for each 64x64 layout tried below, so the refusals are not about the
    // size of the block. The first one offers rows of 255 bytes where 64 BGRA pixels need 256.
    std::vector<uint8_t> mem(64 * 64 * 4);
    // rows too short, planar format as packed bytes, no memory
    EXPECT_EQ(
        pixel_buffer_create_with_bytes(PIXEL_FORMAT_BGRA, 64, 64, mem.data(), 255, release, &released, &pb),
        TDU_ERR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(
        pixel_buffer_create_with_bytes(PIXEL_FORMAT_420V, 64, 64, mem.data(), 64, release, &released, &pb),
        TDU_ERR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(
        pixel_buffer_create_with_bytes(PIXEL_FORMAT_2VUY, 64, 64, nullptr, 128, release, &released, &pb),
        TDU_ERR_ILLEGAL_ARGUMENT);
    // The luma plane takes 64 * 64 = 4096 bytes, so the second plane starts right behind it.
    void* planes[3] = {mem.data(), mem.data() + 4096, mem.data() + 8192};
    size_t bpr[3] = {64, 64, 32};
    // wrong plane count for NV12, packed format given as planes, chroma rows too short
    EXPECT_EQ(pixel_buffer_create_with_planar_bytes(PIXEL_FORMAT_420V, 64, 64, 3, planes, bpr, release,
                                                    &released, &pb),
              TDU_ERR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(pixel_buffer_create_with_planar_bytes(PIXEL_FORMAT_BGRA, 64, 64, 1, planes, bpr, release,
                                                    &released, &pb),
              TDU_ERR_ILLEGAL_ARGUMENT);
    // One byte short: 32 chroma pairs of two bytes need 64 per row.
    size_t short_chroma[2] = {64, 63};
    EXPECT_EQ(pixel_buffer_create_with_planar_bytes(PIXEL_FORMAT_420F, 64, 64, 2, planes, short_chroma,
                                                    release, &released, &pb),
              TDU_ERR_ILLEGAL_ARGUMENT);
    EXPECT_FALSE(pb);
    // When wrapping fails, the release callback is not run and the memory stays the caller's to
    // free.
    EXPECT_EQ(released, 0);

    ASSERT_EQ(pixel_buffer_create(PIXEL_FORMAT_BGRA, 4, 4, &pb), 0);
    // A new buffer is unlocked, so there is nothing to undo.
    EXPECT_EQ(pixel_buffer_unlock_base_address(pb.get(), 0), TDU_ERR_ILLEGAL_STATE);
    // Locks are counted: two locks take two unlocks, and the third unlock is refused.
    ASSERT_EQ(pixel_buffer_lock_base_address(pb.get(), PIXEL_BUFFER_LOCK_READ_ONLY), 0);
    ASSERT_EQ(pixel_buffer_lock_base_address(pb.get(), PIXEL_BUFFER_LOCK_READ_ONLY), 0);
    EXPECT_EQ(pixel_buffer_unlock_base_address(pb.get(), PIXEL_BUFFER_LOCK_READ_ONLY), 0);
    EXPECT_EQ(pixel_buffer_unlock_base_address(pb.get(), PIXEL_BUFFER_LOCK_READ_ONLY), 0);
    EXPECT_EQ(pixel_buffer_unlock_base_address(pb.get(), PIXEL_BUFFER_LOCK_READ_ONLY), TDU_ERR_ILLEGAL_STATE);
}

TEST(pixel_buffer, WrappedMemoryIsUsedInPlaceAndReleasedOnceByTheLastHolder) {
    // An I420 picture of 8x4 with padded rows, as a decoder hands it out.
    std::vector<uint8_t> y(16 * 4), u(8 * 2), v(8 * 2);
    // Rows are twice as long as the picture needs: 16 bytes for 8 luma pixels and 8 for 4 chroma
    // pixels.
    void* planes[3] = {y.data(), u.data(), v.data()};
    size_t bpr[3] = {16, 8, 8};
    int released = 0;
    c3_ref<pixel_buffer> pb;
    ASSERT_EQ(pixel_buffer_create_with_planar_bytes(
                  PIXEL_FORMAT_Y420, 8, 4, 3, planes, bpr, [](void* ctx) { ++*static_cast<int*>(ctx); },
                  &released, &pb),
              0);
    // Equal pointers prove that the planes are used where they lie, without a copy.
    EXPECT_EQ(pixel_buffer_get_base_address_of_plane(pb.get(), 1), u.data());
    EXPECT_EQ(pixel_buffer_get_bytes_per_row_of_plane(pb.get(), 0), 16u);
    EXPECT_EQ(pixel_buffer_get_width_of_plane(pb.get(), 2), 4);
    // Adds a second holder, so resetting the first must not release the memory yet.
    auto second = pb;
    pb.reset();
    EXPECT_EQ(released, 0);
    second.reset();
    EXPECT_EQ(released, 1);

    // A packed shared-memory image with rows longer than needed.
    std::vector<uint8_t> img(100 * 3);
    ASSERT_EQ(pixel_buffer_create_with_bytes(
                  PIXEL_FORMAT_BGRA, 20, 3, img.data(), 100, [](void* ctx) { ++*static_cast<int*>(ctx); },
                  &released, &pb),
              0);
    EXPECT_EQ(pixel_buffer_get_base_address(pb.get()), img.data());
    EXPECT_EQ(pixel_buffer_get_bytes_per_row(pb.get()), 100u);
    EXPECT_FALSE(pixel_buffer_is_planar(pb.get()));
    pb.reset();
    // The counter carries on from the first picture, so 2 means one release for each wrapping.
    EXPECT_EQ(released, 2);
}

// Each attachment has a key, a value of one of several types and a mode. The mode decides whether
// it follows the picture to another buffer.
TEST(pixel_buffer, AttachmentsAreKeyedByNameAndModeDecidesPropagation) {
    c3_ref<pixel_buffer> a, b;
    ASSERT_EQ(pixel_buffer_create(PIXEL_FORMAT_420V, 16, 16, &a), 0);
    ASSERT_EQ(pixel_buffer_create(PIXEL_FORMAT_420V, 16, 16, &b), 0);
    pixel_buffer_set_attachment(a.get(), PIXEL_BUFFER_ATTACHMENT_PIXEL_ASPECT_RATIO, pixel_aspect_ratio{4, 3},
                                PIXEL_BUFFER_ATTACHMENT_SHOULD_PROPAGATE);
    pixel_buffer_set_attachment(a.get(), "ColorPrimaries", std::string("ITU_R_709_2"),
                                PIXEL_BUFFER_ATTACHMENT_SHOULD_PROPAGATE);
    pixel_buffer_set_attachment(a.get(), "FrameNumber", int64_t(7),
                                PIXEL_BUFFER_ATTACHMENT_SHOULD_NOT_PROPAGATE);
    // Setting again replaces value and mode in place.
    pixel_buffer_set_attachment(a.get(), "ColorPrimaries", std::string("SMPTE_C"),
                                PIXEL_BUFFER_ATTACHMENT_SHOULD_PROPAGATE);

    // Starts at a value that is neither mode, so the check below proves that the call wrote it.
    int32_t mode = -1;
    const auto* v = pixel_buffer_get_attachment(a.get(), "FrameNumber", &mode);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::get<int64_t>(*v), 7);
    EXPECT_EQ(mode, PIXEL_BUFFER_ATTACHMENT_SHOULD_NOT_PROPAGATE);
    EXPECT_EQ(pixel_buffer_get_attachment(a.get(), "Missing", nullptr), nullptr);

    auto propagated = pixel_buffer_get_attachments(a.get(), PIXEL_BUFFER_ATTACHMENT_SHOULD_PROPAGATE);
    // Two entries, not three, because the second ColorPrimaries replaced the first. It also kept
    // its place, which is why it is still found at index 1.
    ASSERT_EQ(propagated.size(), 2u);
    EXPECT_EQ(propagated[0].key, PIXEL_BUFFER_ATTACHMENT_PIXEL_ASPECT_RATIO);
    EXPECT_EQ(std::get<std::string>(propagated[1].value), "SMPTE_C");
    EXPECT_EQ(pixel_buffer_get_attachments(a.get(), PIXEL_BUFFER_ATTACHMENT_SHOULD_NOT_PROPAGATE).size(), 1u);

    pixel_buffer_propagate_attachments(a.get(), b.get());
    // The two propagating entries arrive in the other buffer, while FrameNumber stays behind.
    EXPECT_EQ(pixel_buffer_get_attachments(b.get(), PIXEL_BUFFER_ATTACHMENT_SHOULD_PROPAGATE).size(), 2u);
    EXPECT_EQ(pixel_buffer_get_attachment(b.get(), "FrameNumber", nullptr), nullptr);

    pixel_buffer_remove_attachment(a.get(), "FrameNumber");
    EXPECT_EQ(pixel_buffer_get_attachment(a.get(), "FrameNumber", nullptr), nullptr);
}

// Pool attributes with one attachment, a 1:1 pixel aspect ratio, which buffers from the pool are
// expected to carry.
pixel_buffer_pool_attributes _attrs(uint32_t format, int32_t w, int32_t h) {
    pixel_buffer_pool_attributes a{format, w, h, {}};
    a.propagated_attachments.push_back({PIXEL_BUFFER_ATTACHMENT_PIXEL_ASPECT_RATIO, pixel_aspect_ratio{1, 1},
                                        PIXEL_BUFFER_ATTACHMENT_SHOULD_PROPAGATE});
    return a;
}

TEST(pixel_buffer_pool, RecyclesWithoutAllocationAfterWarmUp) {
    auto attrs = _attrs(PIXEL_FORMAT_420V, 1280, 720);
    c3_ref<pixel_buffer_pool> pool;
    ASSERT_EQ(pixel_buffer_pool_create(&attrs, &pool), 0);
    // Warm-up: three frames in flight at once, as a capture-encode chain holds them.
    std::vector<c3_ref<pixel_buffer>> flight(3);
    for (auto& f : flight)
        ASSERT_EQ(pixel_buffer_pool_create_pixel_buffer(pool.get(), &f), 0);
    int64_t warm = pixel_buffer_pool_get_created_count(pool.get());
    EXPECT_EQ(warm, 3);
    // Objects and plane addresses are tracked apart, so a recycled object with newly allocated
    // memory would also be noticed.
    std::set<pixel_buffer*> seen;
    std::set<uint8_t*> memory;
    for (auto& f : flight) {
        seen.insert(f.get());
        memory.insert(pixel_buffer_get_base_address_of_plane(f.get(), 0));
    }
    // Steady state: release the oldest, take a new one, 1000 times.
    for (int i = 0; i < 1000; i++) {
        // The old buffer has to go back before the new one is requested. The other way round, four
        // would be out at once and the pool would have to grow.
        flight[i % 3].reset();
        ASSERT_EQ(pixel_buffer_pool_create_pixel_buffer(pool.get(), &flight[i % 3]), 0);
        seen.insert(flight[i % 3].get());
        memory.insert(pixel_buffer_get_base_address_of_plane(flight[i % 3].get(), 0));
    }
    EXPECT_EQ(pixel_buffer_pool_get_created_count(pool.get()), warm);
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(memory.size(), 3u);
    // A fourth buffer in flight makes the pool grow by one.
    c3_ref<pixel_buffer> extra;
    // All three earlier buffers are still held in flight, so none is free to be reused.
    ASSERT_EQ(pixel_buffer_pool_create_pixel_buffer(pool.get(), &extra), 0);
    EXPECT_EQ(pixel_buffer_pool_get_created_count(pool.get()), warm + 1);
}

TEST(pixel_buffer_pool, RecycledBuffersCarryOnlyThePoolsAttachmentsAndOutliveThePool) {
    auto attrs = _attrs(PIXEL_FORMAT_BGRA, 64, 32);
    c3_ref<pixel_buffer_pool> pool;
    ASSERT_EQ(pixel_buffer_pool_create(&attrs, &pool), 0);
    EXPECT_EQ(pixel_buffer_pool_get_attributes(pool.get())->width, 64);
    c3_ref<pixel_buffer> pb;
    ASSERT_EQ(pixel_buffer_pool_create_pixel_buffer(pool.get(), &pb), 0);
    // Kept as a plain address for comparison, without a reference; an extra reference would stop
    // the buffer from going back to the pool.
    pixel_buffer* first = pb.get();
    // Dirties the buffer in two ways, with an entry the pool does not know and a changed value for
    // one it does, to see both undone on reuse.
    pixel_buffer_set_attachment(pb.get(), "FrameNumber", int64_t(1),
                                PIXEL_BUFFER_ATTACHMENT_SHOULD_NOT_PROPAGATE);
    pixel_buffer_set_attachment(pb.get(), PIXEL_BUFFER_ATTACHMENT_PIXEL_ASPECT_RATIO,
                                pixel_aspect_ratio{2, 1}, PIXEL_BUFFER_ATTACHMENT_SHOULD_PROPAGATE);
    ASSERT_EQ(pixel_buffer_lock_base_address(pb.get(), 0), 0); // released while locked
    pb.reset();
    ASSERT_EQ(pixel_buffer_pool_create_pixel_buffer(pool.get(), &pb), 0);
    EXPECT_EQ(pb.get(), first);
    // The recycled buffer starts again with a single holder.
    EXPECT_EQ(pb->ref_count.load(), 1);
    EXPECT_EQ(pixel_buffer_get_attachment(pb.get(), "FrameNumber", nullptr), nullptr);
    const auto* par =
        pixel_buffer_get_attachment(pb.get(), PIXEL_BUFFER_ATTACHMENT_PIXEL_ASPECT_RATIO, nullptr);
    ASSERT_NE(par, nullptr);
    // The pool's own 1:1 is back in place of the 2:1 set by the previous holder.
    EXPECT_EQ(std::get<pixel_aspect_ratio>(*par), (pixel_aspect_ratio{1, 1}));
    // The lock left open at the release must not carry over, so the new holder finds the buffer
    // unlocked.
    EXPECT_EQ(pixel_buffer_unlock_base_address(pb.get(), 0), TDU_ERR_ILLEGAL_STATE);

    // The pool's last outside reference goes while the buffer is out: the
    // buffer stays usable and ends the pool at its own release.
    pool.reset();
    // Writes all 32 rows with their padding, which needs the memory to be intact although the test
    // no longer holds the pool.
    memset(pixel_buffer_get_base_address(pb.get()), 0, pixel_buffer_get_bytes_per_row(pb.get()) * 32);
    pb.reset();

    pixel_buffer_pool_attributes bad{pixel_fourcc("xxxx"), 64, 32, {}};
    // An unknown format is refused when the pool is made, not at the first request for a buffer.
    EXPECT_EQ(pixel_buffer_pool_create(&bad, &pool), TDU_ERR_ILLEGAL_ARGUMENT);
    EXPECT_FALSE(pool);
}

// Four threads take and return buffers at the same time. If one buffer went to two holders at
// once, one could overwrite the other's mark and be counted as a clash.
TEST(pixel_buffer_pool, ConcurrentGetAndReleaseKeepEveryBufferInOneHand) {
    auto attrs = _attrs(PIXEL_FORMAT_420V, 64, 64);
    c3_ref<pixel_buffer_pool> pool;
    ASSERT_EQ(pixel_buffer_pool_create(&attrs, &pool), 0);
    std::atomic<int> clashes{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++) {
        // The thread number is copied because the loop variable changes, while the pool and
        // counter are captured by reference. The threads therefore have to be joined before those
        // go out of scope.
        ts.emplace_back([&, t] {
            for (int i = 0; i < 20000; i++) {
                c3_ref<pixel_buffer> pb;
                if (pixel_buffer_pool_create_pixel_buffer(pool.get(), &pb) != 0) return;
                uint8_t* y = pixel_buffer_get_base_address_of_plane(pb.get(), 0);
                // Mark the buffer as ours; another holder would overwrite it.
                y[0] = static_cast<uint8_t>(t);
                // Cut to a byte, so it repeats every 256 rounds; the thread number in the first
                // byte is what tells the holders apart.
                y[1] = static_cast<uint8_t>(i);
                // Gives other threads a chance to run between writing the mark and checking it,
                // which makes a shared buffer more likely to show.
                std::this_thread::yield();
                if (y[0] != static_cast<uint8_t>(t) || y[1] != static_cast<uint8_t>(i)) clashes++;
            }
        });
    }
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(clashes.load(), 0);
    // Each thread holds at most one buffer, so four are enough. Fewer may be created when the
    // threads happen not to overlap.
    EXPECT_LE(pixel_buffer_pool_get_created_count(pool.get()), 4);
}

} // namespace
