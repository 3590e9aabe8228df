// The parts of mix_render that act as a host of the mixer towards the
// capture side: cameras over the synthetic capture device that feed input
// channels the way a live camera does (through a resynchroniser paced by a
// frame clock of the host's own on the main queue), and a movie writer that
// pulls every rendered frame. They live in the source library, above the
// mixer, so only this file sees their headers.
#pragma once

#include "mixer/context/vcontext.hpp"
#include "mixer/context/voutput.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace mix_render_host {

// Cameras attached to channels of one context. Main thread only; the
// built-in main loop is installed by the first instance.
class cameras {
  public:
    // hz: the rate of the host's frame clock.
    cameras(vcontext* ctx, double hz);
    ~cameras();
    cameras(const cameras&) = delete;
    cameras& operator=(const cameras&) = delete;

    // A synthetic camera of width x height at 30 frames per second, started
    // and attached to channel once its picture is known. False, with one
    // line on standard error, when it cannot be.
    bool add(int32_t channel, int32_t width, int32_t height);
    // Runs the main queue until every camera's first frame has reached its
    // channel; false (with a line) when one has not within a generous limit.
    bool wait_first_frames();
    // Runs the main queue until ms milliseconds of wall-clock time have
    // passed since the call of start_clock.
    void start_clock();
    void run_until_ms(int64_t ms);
    // Detaches every camera and waits for each completion, then stops the
    // capture and lets go of everything. False when a completion did not come.
    bool detach_all();

  private:
    struct impl;
    std::unique_ptr<impl> _p;
};

// How the movie is written; zeros are the writer's defaults.
struct movie_settings {
    bool realtime = false;
    int32_t bitrate = 0;    // bits per second
    int32_t gop_length = 0; // frames
    bool frame_reordering = true;
};

// A movie of width x height into which rendered frames are pulled.
class movie {
  public:
    // NULL, with a line on standard error, when the writer cannot start.
    static std::unique_ptr<movie> open(const std::string& path, int32_t width, int32_t height, double fps,
                                       const movie_settings& settings = {});
    ~movie();
    movie(const movie&) = delete;
    movie& operator=(const movie&) = delete;

    // Pulls the output's frame at ts (mixer milliseconds) in at media time
    // ts x 1000 us. Call with the output's graph lock held. The writer's
    // code (negative: the frame was dropped).
    int32_t pull(voutput_cv* output, int32_t ts);
    // Writes the file out; false when the writer failed on the way.
    bool close();

  private:
    movie();
    struct impl;
    std::unique_ptr<impl> _p;
};

} // namespace mix_render_host
