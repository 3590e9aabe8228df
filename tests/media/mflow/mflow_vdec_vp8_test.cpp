/*
 * Decodes VP8 frames partition by partition and compares the pictures, byte for byte, with what
 * libvpx makes of the same frames fed whole. The fixture joins the decoder to a recording context:
 * run() stores a frame's partitions, then calls decode and then deliver, and the context copies
 * the planes it is handed. The geometry comes with the first picture and again after a change, so
 * the context keeps the last description for the pictures that follow. Other tests leave out,
 * repeat or misnumber partitions and check what is dropped and what is logged.
 */
#include "media/mflow/mflow_vdec_vp8.hpp"

#include "support/tdu_log_capture.hpp"
#include "support/vp8_test_stream.hpp"

#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using picture = std::vector<uint8_t>; // Y, U and V rows without padding

// The mixer's side: each picture's planes and the descriptions it got.
struct recording_context : vcontext {
    vcontext_frame_info info{};
    std::vector<picture> pictures;
    std::vector<bool> with_info;
    std::vector<int32_t> channels;
};

// Drops the row padding so that pictures with different strides compare equal. Chroma sizes are
// rounded up, (w + 1) / 2: 96x64 gives 6,144 + 2 x 1,536 = 9,216 bytes, and a width of 5 would
// give 3.
picture planes_of(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t w, int32_t h, size_t stride,
                  size_t cstride) {
    picture p;
    for (int32_t r = 0; r < h; r++)
        p.insert(p.end(), y + size_t(r) * stride, y + size_t(r) * stride + size_t(w));
    for (const uint8_t* c : {u, v})
        for (int32_t r = 0; r < (h + 1) / 2; r++)
            p.insert(p.end(), c + size_t(r) * cstride, c + size_t(r) * cstride + size_t((w + 1) / 2));
    return p;
}

c3_ref<recording_context> make_context() {
    auto ctx = c3_ref<recording_context>::adopt(new recording_context());
    ctx->provide_frame_slot = [](vcontext* me, int32_t channel, const vcontext_frame_info* info,
                                 const uint8_t* y, const uint8_t* u, const uint8_t* v) {
        auto* c = static_cast<recording_context*>(me);
        // Has to come before planes_of, which is given sizes and stride from the stored copy; a
        // null info means the last description still holds. A first picture without one would be
        // recorded as empty, width and height being 0.
        if (info) c->info = *info;
        c->with_info.push_back(info != nullptr);
        c->channels.push_back(channel);
        // The chroma rows of the decoder's pictures are half as long.
        c->pictures.push_back(planes_of(y, u, v, c->info.width, c->info.height, size_t(c->info.buffer_width),
                                        size_t(c->info.buffer_width) / 2));
    };
    return ctx;
}

// What libvpx makes of the whole frames, decoded the ordinary way.
std::vector<picture> reference(const std::vector<vp8_test::frame>& frames) {
    std::vector<picture> out;
    vpx_codec_ctx_t dec;
    // EXPECT rather than ASSERT, since a failing ASSERT returns without a value and this function
    // returns one.
    EXPECT_EQ(vpx_codec_dec_init(&dec, vpx_codec_vp8_dx(), nullptr, 0), VPX_CODEC_OK);
    for (const auto& f : frames) {
        std::vector<uint8_t> all = f.whole();
        EXPECT_EQ(vpx_codec_decode(&dec, all.data(), unsigned(all.size()), nullptr, 0), VPX_CODEC_OK);
        // libvpx starts a new walk over the decoded pictures from a null iterator, so each frame
        // gets a fresh one.
        vpx_codec_iter_t it = nullptr;
        while (vpx_image_t* img = vpx_codec_get_frame(&dec, &it))
            out.push_back(planes_of(img->planes[0], img->planes[1], img->planes[2], int32_t(img->d_w),
                                    int32_t(img->d_h), size_t(img->stride[0]), size_t(img->stride[1])));
    }
    vpx_codec_destroy(&dec);
    return out;
}

struct fixture {
    // Declared before d and so destroyed after it: the fixture lets go of the decoder while it
    // still holds the output.
    c3_ref<recording_context> ctx = make_context();
    c3_ref<mflow_vdec_vp8> d = mflow_vdec_vp8_create();
    fixture() {
        mflow_vdec_vp8_set_output(d.get(), ctx.get(), 2);
        // Starts a stream: the next frame to decode has to be a key frame.
        mflow_vdec_vp8_clear(d.get());
    }
    // Stores the frame's partitions with the given ids (all when empty),
    // decodes and delivers.
    void run(const vp8_test::frame& f, std::vector<int32_t> ids = {}) {
        if (ids.empty())
            for (size_t k = 0; k < f.partitions.size(); k++)
                ids.push_back(int32_t(k));
        for (int32_t id : ids) {
            // An id outside 0 to 8 has no partition, so partition 0's bytes go with it and the id
            // is the one thing wrong. An id within 0 to 8 has to exist in the frame, as it indexes
            // the vector unchecked.
            const auto& p = f.partitions[size_t(id < 0 || id > 8 ? 0 : id)];
            mflow_vdec_vp8_add_partition(d.get(), id, p.data(), int32_t(p.size()), true);
        }
        mflow_vdec_vp8_frame_decode(d.get());
        mflow_vdec_vp8_deliver(d.get());
    }
};

int count_lines(const std::string& log, const std::string& text) {
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        n++;
    return n;
}

} // namespace

TEST(mflow_vdec_vp8, fragments_decode_to_what_libvpx_makes_of_whole_frames) {
    // A frame has 1 + 2^log2 partitions, so this covers 2, 3, 5 and 9 of them.
    for (int log2 = 0; log2 <= 3; log2++) {
        SCOPED_TRACE(log2);
        vp8_test::options o;
        o.log2_partitions = log2;
        auto frames = vp8_test::encode(o);
        ASSERT_EQ(frames.size(), 10u);
        fixture t;
        auto info = mflow_vdec_info_create();
        mflow_vdec_set_info(t.d.get(), info.get());
        tdu_log_capture_start();
        for (const auto& f : frames)
            t.run(f);
        std::string log = tdu_log_capture_take();
        EXPECT_EQ(t.ctx->pictures, reference(frames));
        EXPECT_EQ(count_lines(log, "mflow_vdec_vp8: stream_size=96x64"), 1) << log;
        EXPECT_EQ(count_lines(log, "WARNING"), 0) << log;
        EXPECT_EQ(t.ctx->info.buffer_type, 4);
        EXPECT_EQ(t.ctx->info.width, 96);
        EXPECT_EQ(t.ctx->info.height, 64);
        // The decoder's rows may be padded, so the stride is at least the width.
        EXPECT_GE(t.ctx->info.buffer_width, 96);
        EXPECT_EQ(t.ctx->channels, std::vector<int32_t>(10, 2));
        // The description goes with the first picture only.
        std::vector<bool> with_info(10, false);
        with_info[0] = true;
        EXPECT_EQ(t.ctx->with_info, with_info);
        EXPECT_TRUE(info->updated.exchange(false));
        EXPECT_EQ(info->codec, MEDIA_CODEC_VP8);
        EXPECT_EQ(info->width, 96);
        EXPECT_EQ(info->height, 64);
    }
}

TEST(mflow_vdec_vp8, incomplete_frames_and_frames_before_a_key_frame_are_dropped) {
    vp8_test::options o;
    o.log2_partitions = 1; // partitions 0, 1 and 2
    auto frames = vp8_test::encode(o);
    ASSERT_EQ(frames.size(), 10u);
    fixture t;
    tdu_log_capture_start();
    t.run(frames[1]); // an inter frame first
    std::string log = tdu_log_capture_take();
    EXPECT_NE(log.find("mflow_vdec_vp8: discard frame 0 seeking a key-frame"), std::string::npos) << log;
    EXPECT_FALSE(t.d->_initialized);
    EXPECT_TRUE(t.ctx->pictures.empty());

    t.run(frames[0]);
    ASSERT_EQ(t.ctx->pictures.size(), 1u);
    tdu_log_capture_start();
    t.run(frames[1], {0, 2}); // the last id is not par_idx - 1
    log = tdu_log_capture_take();
    // Dropped frames are numbered too: the refused inter frame was 0 and the key frame 1, so this
    // one is 2.
    EXPECT_NE(log.find("mflow_vdec_vp8: discard frame 2"), std::string::npos) << log;
    EXPECT_EQ(t.ctx->pictures.size(), 1u);
    // The last partition not complete: dropped too.
    for (size_t k = 0; k < frames[1].partitions.size(); k++)
        mflow_vdec_vp8_add_partition(t.d.get(), int32_t(k), frames[1].partitions[k].data(),
                                     int32_t(frames[1].partitions[k].size()),
                                     k + 1 < frames[1].partitions.size());
    // All three partitions are present, but the last was stored with a false complete flag, which
    // is enough to drop the frame.
    mflow_vdec_vp8_frame_decode(t.d.get());
    mflow_vdec_vp8_deliver(t.d.get());
    EXPECT_EQ(t.ctx->pictures.size(), 1u);

    // A new stream waits for its key frame and reports its size again.
    mflow_vdec_vp8_clear(t.d.get());
    tdu_log_capture_start();
    t.run(frames[2]);
    // Frame 2 is an inter frame and is passed over; frame 7 is the stream's next key frame, so the
    // total becomes 2.
    t.run(frames[7]);
    log = tdu_log_capture_take();
    EXPECT_NE(log.find("seeking a key-frame"), std::string::npos) << log;
    EXPECT_NE(log.find("mflow_vdec_vp8: stream_size=96x64"), std::string::npos) << log;
    EXPECT_EQ(t.ctx->pictures.size(), 2u);
}

// Debian's libvpx conceals nothing: a frame without its last partition still
// decodes, wrongly, and the damage lasts until the next key frame.
TEST(mflow_vdec_vp8, a_lost_last_partition_spoils_pictures_until_the_next_key_frame) {
    vp8_test::options o;
    o.log2_partitions = 2;
    o.frames = 10;
    auto frames = vp8_test::encode(o);
    ASSERT_EQ(frames.size(), 10u);
    auto want = reference(frames);
    fixture t;
    tdu_log_capture_start();
    for (size_t i = 0; i < frames.size(); i++) {
        // Ids 0 to 3 leave no gap, so the frame is not dropped as {0, 2} is above. Pictures 2 to 6
        // are expected to differ from the reference, and 7, a key frame that refers to none of
        // them, to match again.
        if (i == 2)
            t.run(frames[i], {0, 1, 2, 3}); // partition 4 lost
        else
            t.run(frames[i]);
    }
    std::string log = tdu_log_capture_take();
    ASSERT_EQ(t.ctx->pictures.size(), 10u) << log;
    for (size_t i = 0; i < 10; i++)
        EXPECT_EQ(t.ctx->pictures[i] == want[i], i < 2 || i >= 7) << i;
}

// A gap before the last stored partition asks libvpx for an empty fragment,
// which it refuses as an invalid parameter: the partition behind the gap is
// left out and the frame decodes from what came before it.
TEST(mflow_vdec_vp8, an_empty_fragment_for_a_missing_partition_is_refused_by_libvpx) {
    vp8_test::options o;
    o.log2_partitions = 1;
    auto frames = vp8_test::encode(o);
    ASSERT_EQ(frames.size(), 10u);
    fixture t;
    t.run(frames[0]);
    tdu_log_capture_start();
    // With {0, 2} the frame would be dropped, as the test of incomplete frames shows; a second 2
    // gets it through to libvpx. Two refusals are then expected in the log.
    t.run(frames[1], {0, 2, 2});
    std::string log = tdu_log_capture_take();
    EXPECT_EQ(
        count_lines(log, "mflow_vdec_vp8: WARNING: vp8 empty fragment decoding error 8: Invalid parameter"),
        2)
        << log;
    EXPECT_EQ(t.ctx->pictures.size(), 2u) << log;
    // A picture is delivered all the same, but not the right one, since the data behind the gap is
    // missing.
    EXPECT_NE(t.ctx->pictures[1], reference(frames)[1]);
}

TEST(mflow_vdec_vp8, partition_indexes_outside_the_frame_are_ignored_with_a_line) {
    vp8_test::options o;
    o.log2_partitions = 0;
    auto frames = vp8_test::encode(o);
    ASSERT_EQ(frames.size(), 10u);
    fixture t;
    tdu_log_capture_start();
    // With one token partition the frame is complete after ids 0 and 1, so the 9 must not spoil
    // it. In the next frame -1 comes between 0 and 1 and must not count as stored, or 1 would no
    // longer be the expected last id.
    t.run(frames[0], {0, 1, 9});
    t.run(frames[1], {0, -1, 1, 12});
    std::string log = tdu_log_capture_take();
    EXPECT_EQ(count_lines(log, "mflow_vdec_vp8: WARNING: frame 0: partition 9 ("), 1) << log;
    EXPECT_EQ(count_lines(log, "mflow_vdec_vp8: WARNING: frame 1: partition -1 ("), 1) << log;
    EXPECT_EQ(count_lines(log, "mflow_vdec_vp8: WARNING: frame 1: partition 12 ("), 1) << log;
    auto want = reference(frames);
    ASSERT_EQ(t.ctx->pictures.size(), 2u);
    EXPECT_EQ(t.ctx->pictures[0], want[0]);
    EXPECT_EQ(t.ctx->pictures[1], want[1]);
    EXPECT_EQ(t.ctx->pictures[1], want[1]);
}

TEST(mflow_vdec_vp8, a_change_of_rotation_or_output_sends_the_description_again) {
    auto frames = vp8_test::encode(vp8_test::options());
    ASSERT_EQ(frames.size(), 10u);
    fixture t;
    t.run(frames[0]);
    t.run(frames[1]);
    t.d->rotation = 90;
    tdu_log_capture_start();
    t.run(frames[2]);
    // The size line is logged again along with the description, although the size itself has not
    // changed.
    EXPECT_NE(tdu_log_capture_take().find("mflow_vdec_vp8: stream_size=96x64"), std::string::npos);
    EXPECT_EQ(t.ctx->info.rotation, 90);
    t.run(frames[3]);
    t.d->pixel_aspect_ratio = 1.25f;
    t.run(frames[4]);
    EXPECT_FLOAT_EQ(t.ctx->info.pixel_aspect_ratio, 1.25f);
    // Same context, new channel: setting an output is enough to have the description sent again,
    // since a new receiver would not have seen it.
    mflow_vdec_vp8_set_output(t.d.get(), t.ctx.get(), 5);
    t.run(frames[5]);
    // Picture by picture: the first one, no change, rotation, no change, pixel aspect ratio,
    // output.
    EXPECT_EQ(t.ctx->with_info, (std::vector<bool>{true, false, true, false, true, true}));
    EXPECT_EQ(t.ctx->channels.back(), 5);
    // Without a context the pictures go nowhere.
    mflow_vdec_vp8_set_output(t.d.get(), nullptr, 0);
    t.run(frames[6]);
    EXPECT_EQ(t.ctx->pictures.size(), 6u);
}

TEST(mflow_vdec_vp8, push_data_feeds_a_whole_frame_as_partition_0) {
    vp8_test::options o;
    o.log2_partitions = 0;
    auto frames = vp8_test::encode(o);
    ASSERT_EQ(frames.size(), 10u);
    fixture t;
    // The refused inter frame must leave nothing behind that harms the key frame, and frame 1 has
    // to decode correctly when it comes again after frame 0.
    for (size_t i : {1, 0, 1}) { // an inter frame first: ignored
        std::vector<uint8_t> all = frames[i].whole();
        mflow_vdec_vp8_push_data(t.d.get(), all.data(), int32_t(all.size()));
        // The frame ends with the decode call without data.
        mflow_vdec_vp8_frame_decode(t.d.get());
        mflow_vdec_vp8_deliver(t.d.get());
    }
    auto want = reference(frames);
    ASSERT_EQ(t.ctx->pictures.size(), 2u);
    EXPECT_EQ(t.ctx->pictures[0], want[0]);
    EXPECT_EQ(t.ctx->pictures[1], want[1]);
}
