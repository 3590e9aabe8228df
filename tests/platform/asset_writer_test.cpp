#include "platform/asset_writer.hpp"

#include "platform/format_description.hpp"
#include "platform/h264_compression_session.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>

namespace {

// The objects a writer with a video input makes, by class.
const c3_class* const kMade[] = {&asset_writer_class, &h264_compression_session_class,
                                 &format_description_class};

// Those of them alive now beyond `before`, as " name xN" each.
std::string made_alive_since(const int64_t (&before)[std::size(kMade)]) {
    std::string s;
    for (size_t i = 0; i < std::size(kMade); i++) {
        int64_t extra = c3_obj_live_count(kMade[i]) - before[i];
        if (extra != 0) s += std::string(" ") + kMade[i]->name + " x" + std::to_string(extra);
    }
    return s;
}

// The finish's completion is the writer's end for whoever waits on it: the
// thread that finished the movie holds nothing of the writer when it runs. A
// caller that kept its reference holds the only one (and may still ask the
// writer how it ended); one that let go finds the writer, its encoder and
// its formats gone.
TEST(asset_writer, the_finish_completion_runs_after_the_writer_let_go_of_itself) {
    for (bool caller_keeps : {true, false}) {
        SCOPED_TRACE(caller_keeps ? "the caller keeps the writer" : "the caller lets the writer go");
        temp_folder dir;
        ASSERT_FALSE(dir.path.empty());
        int64_t before[std::size(kMade)];
        for (size_t i = 0; i < std::size(kMade); i++)
            before[i] = c3_obj_live_count(kMade[i]);

        c3_ref<asset_writer> aw;
        ASSERT_EQ(asset_writer_create((dir / "end.mov").c_str(), &aw), 0);
        asset_writer_video_settings vs{};
        vs.width = 64;
        vs.height = 48;
        ASSERT_EQ(asset_writer_add_video_input(aw.get(), &vs, false), 0);
        std::string error;
        ASSERT_EQ(asset_writer_start_writing(aw.get(), &error), 0) << error;
        asset_writer_start_session(aw.get(), 0);
        for (int i = 0; i < 3; i++) {
            c3_ref<pixel_buffer> pb;
            ASSERT_EQ(pixel_buffer_create(PIXEL_FORMAT_420V, 64, 48, &pb), 0);
            ASSERT_EQ(pixel_buffer_lock_base_address(pb.get(), 0), 0);
            for (int32_t p = 0; p < pb->plane_count; p++)
                memset(pb->planes[p].base, 60 * i, pb->planes[p].bytes_per_row * pb->planes[p].height);
            pixel_buffer_unlock_base_address(pb.get(), 0);
            ASSERT_EQ(asset_writer_append_pixel_buffer(aw.get(), pb.get(), i * 100000), 0);
        }

        std::mutex mu;
        std::condition_variable cv;
        bool let_go = caller_keeps, done = false, only_the_callers = false;
        std::string alive;
        asset_writer_finish_writing(aw.get(), [&, w = aw.get()] {
            std::unique_lock<std::mutex> lock(mu);
            // The caller lets go right after asking; the count waits for it.
            cv.wait_for(lock, std::chrono::seconds(30), [&] { return let_go; });
            if (caller_keeps) only_the_callers = c3_is_uniquely_referenced(w);
            alive = made_alive_since(before);
            done = true;
            cv.notify_all();
        });
        {
            std::unique_lock<std::mutex> lock(mu);
            if (!caller_keeps) aw = nullptr;
            let_go = true;
            cv.notify_all();
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; }));
        }
        if (caller_keeps) {
            EXPECT_TRUE(only_the_callers) << "the finishing thread still held the writer";
            EXPECT_EQ(asset_writer_get_status(aw.get()), ASSET_WRITER_STATUS_COMPLETED)
                << asset_writer_get_error(aw.get());
        } else {
            EXPECT_EQ(alive, "") << "alive when the completion ran";
        }
    }
}

} // namespace
