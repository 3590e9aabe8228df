// A frame clock over a dispatch timer: the clock a host of the mixer (or a
// program without a mixer) supplies to the frame producers and throttles. A
// timer at a given rate on a given queue calls every client's
// provide_frame (and prepare/commit) once per output frame, with the time
// stamp of that frame on a fixed grid (microseconds of the timer's clock) and
// the period rounded to the microsecond. Starting it sends control event 4
// (the clock restarted) to the clients first. Clients register, leave and
// are called on the queue; start and stop are called there too. The timer
// follows a tdu_clock, so tests drive it with a manual clock.
//
// vclock_main_create is the mixer host's clock: its queue is the main queue,
// which the capture side requires.
#pragma once

#include "foundation/dispatch.hpp"
#include "media/mflow/vclock.hpp"

#include <cstdint>
#include <vector>

// The client list of a clock: a client may leave (or another join) from
// inside a callback: a client that left is not called again, one that joined
// is called from the next round on.
struct vclock_client_list {
    std::vector<_vclock_client> clients;
    int32_t calling = 0; // depth of client calls in progress

    void add(const void* key, void* ctx, vclock_control_fn control, vclock_prepare_frame_fn prepare_frame,
             vclock_commit_frame_fn commit_frame, vclock_provide_frame_fn provide_frame);
    void remove(const void* key);
    // One output frame: prepare_frame, provide_frame and commit_frame (those
    // each client registered), each round over every client.
    void frame(int64_t ts, int32_t period);
    void event(int32_t event);

  private:
    void sweep();
    // Calls fn(client) for every client registered before the call that has
    // not left by the time its turn comes.
    template <typename F> void each(F fn);
};

struct vclock_timer : vclock {
    tdu_clock* time = nullptr; // the timer's clock, not owned; NULL: monotonic
    int32_t period_us = 0;
    vclock_client_list list;
    c3_ref<dispatch_source> timer; // while started
    int64_t start_us = 0;
    int64_t frames = 0; // output frames since start

    ~vclock_timer() override;
};

// A clock of hz frames per second (0.5 to 1000) on queue; stopped until
// vclock_timer_start.
c3_ref<vclock_timer> vclock_timer_create(dispatch_queue* queue, double hz, tdu_clock* time = nullptr);
// The same on the main queue.
c3_ref<vclock_timer> vclock_main_create(double hz, tdu_clock* time = nullptr);

// On the clock's queue: event 4 to every client, then a frame every period
// from one period on. Frames missed while the queue was busy are skipped:
// the next call carries the time stamp of the latest one.
void vclock_timer_start(vclock_timer* me);
// On the clock's queue: no frame after it returns. Stop before the last
// release.
void vclock_timer_stop(vclock_timer* me);
