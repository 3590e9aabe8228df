/*
 * Drives a PCM relay from the test thread and checks what reaches its downstream on a dispatch
 * queue. The relay's begin, push_pcm and end calls are replayed through a downstream whose slots
 * write into a recorder. The recorder has no lock, so each test runs an empty dispatch_sync on the
 * queue before reading it; that call returns once the earlier items have run. The cases cover
 * unchanged samples, the limit on waiting segments, termination in and out of a stream, and begin
 * and end observers.
 */
#include "media/mflow/mflow_pcm_relay.hpp"

#include "media/mflow/mflow_pcm.hpp"
#include "support/tdu_log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

// A downstream that records what it receives, and the thread it ran on.
struct recorder : c3_obj {
    std::vector<std::string> calls;
    std::vector<float> left, right;
    std::vector<int64_t> positions;
    // Starts true and is only ever ANDed, so a single call on another thread leaves it false for
    // good.
    bool on_queue = true;
    // Borrowed: the test must set it before the first stream call and keep its own reference to
    // the queue.
    dispatch_queue* queue = nullptr;
};

// The slot lambdas capture nothing and find the recorder through the pushable's owner, so the
// owner has to be set before a slot runs.
c3_ref<mflow_pcm_pushable> _downstream(recorder* r) {
    auto p = mflow_pcm_pushable_create();
    mflow_pcm_pushable_set_owner(p.get(), r);
    p->begin = [](mflow_pcm_pushable* p, const mflow_pcm_def* def, const mflow_atime_ref* ref,
                  int64_t start) {
        auto* r = static_cast<recorder*>(p->owner.get());
        r->on_queue = r->on_queue && dispatch_queue_is_current(r->queue);
        r->calls.push_back("begin " + std::to_string(def->stereo) + " " +
                           std::to_string(mflow_atime_get_sample_rate(ref)) + " " + std::to_string(start));
    };
    p->push_pcm = [](mflow_pcm_pushable* p, int64_t pos, const mflow_pcm_seg* seg) {
        auto* r = static_cast<recorder*>(p->owner.get());
        r->on_queue = r->on_queue && dispatch_queue_is_current(r->queue);
        r->calls.push_back("push");
        r->positions.push_back(pos);
        for (int i = 0; i < seg->slen; i++) {
            // The segment's samples begin at its offset, not at index 0. A missing channel is
            // recorded as 0, which keeps left and right the same length for mono segments.
            r->left.push_back(seg->left ? seg->left->samples[seg->offset + i] : 0);
            r->right.push_back(seg->right ? seg->right->samples[seg->offset + i] : 0);
        }
    };
    p->end = [](mflow_pcm_pushable* p) {
        auto* r = static_cast<recorder*>(p->owner.get());
        r->on_queue = r->on_queue && dispatch_queue_is_current(r->queue);
        r->calls.push_back("end");
    };
    return p;
}

float _sine(int64_t i) {
    return float(0.5 * std::sin(2 * M_PI * 440 * double(i) / 48000));
}
// The phase 20t + 5000t² gives a frequency of 20 + 10000t Hz. The streamed indexes 480 to 6413
// thus run from about 120 Hz to 1356 Hz, so a shifted or repeated sample changes the value.
float _sweep(int64_t i) {
    double t = double(i) / 48000;
    return float(0.7 * std::sin(2 * M_PI * (20 * t + 5000 * t * t)));
}

// A sine on the left and a sweep on the right, in segments of varying
// lengths and offsets, arrive on the relay's queue sample for sample.
TEST(mflow_pcm_relay, sine_and_sweep_arrive_on_the_queue_unchanged) {
    c3_ref<dispatch_queue> q = dispatch_queue_create("relay test");
    auto rec = c3_ref<recorder>::adopt(new recorder());
    rec->queue = q.get();
    c3_ref<mflow_pcm_pushable> down = _downstream(rec.get());
    c3_ref<mflow_pcm_relay> relay = mflow_pcm_relay_create(q.get(), down.get());
    mflow_pcm_def def{true};
    mflow_atime_ref ref;
    mflow_atime_ref_init(&ref, 1000, 48000);
    relay->begin(relay.get(), &def, &ref, 480);
    const int lengths[] = {1024, 1, 480, 4096, 333};
    int64_t pos = 480;
    std::vector<float> want_l, want_r;
    for (int n : lengths) {
        // Gives offsets 2, 1, 4, 1 and 4 for the five lengths, so none starts at index 0 and a
        // relay that lost the offset would fail.
        int offset = n % 7;
        // These references end with each pass, possibly before the queue has run, so the samples
        // arrive intact only if the relay holds the buffers itself.
        c3_ref<mflow_pcm_buf> l = mflow_pcm_buf_create(n + offset), r = mflow_pcm_buf_create(n + offset);
        for (int i = 0; i < n; i++) {
            l->samples[offset + i] = _sine(pos + i);
            r->samples[offset + i] = _sweep(pos + i);
            want_l.push_back(_sine(pos + i));
            want_r.push_back(_sweep(pos + i));
        }
        mflow_pcm_seg seg{uint16_t(offset), uint16_t(n), MFLOW_PCM_BUF_FLAG_STEREO, 0, l.get(), r.get()};
        relay->push_pcm(relay.get(), pos, &seg);
        pos += n;
    }
    relay->end(relay.get());
    relay.reset(); // the queued items keep the relay alive
    dispatch_sync(q.get(), [] {});
    // One begin, five pushes and one end.
    ASSERT_EQ(rec->calls.size(), 7u);
    EXPECT_EQ(rec->calls.front(), "begin 1 48000 480");
    EXPECT_EQ(rec->calls.back(), "end");
    EXPECT_TRUE(rec->on_queue);
    // Each position is the previous one plus the previous length: 480 + 1024 = 1504, then + 1 =
    // 1505, + 480 = 1985 and + 4096 = 6081.
    EXPECT_EQ(rec->positions, (std::vector<int64_t>{480, 1504, 1505, 1985, 6081}));
    // Must stop the test on a mismatch, since the loop below indexes both vectors. Checking left
    // is enough because the recorder appends to left and right together.
    ASSERT_EQ(rec->left.size(), want_l.size());
    for (size_t i = 0; i < want_l.size(); i++) {
        ASSERT_EQ(rec->left[i], want_l[i]) << i;
        ASSERT_EQ(rec->right[i], want_r[i]) << i;
    }
}

// Holds a queue until released.
struct gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    // The queued item uses this gate through its pointer, so the gate must be released and the
    // queue drained before the gate goes out of scope.
    void block(dispatch_queue* q) {
        dispatch_async(q, [this] {
            std::unique_lock<std::mutex> lock(m);
            // The predicate covers a release that comes before the item starts waiting, as well as
            // spurious wakeups.
            cv.wait(lock, [this] { return open; });
        });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m);
        // Set under the mutex, so the change cannot fall between the waiter's check and its sleep.
        // Nothing sets it back, so a gate works once.
        open = true;
        cv.notify_all();
    }
};

// Segments i = 0 to 31 wait and i = 32, at position 512, is dropped, so the last position to
// arrive is 31 * 16 = 496. No begin is sent, and the segments are still forwarded.
TEST(mflow_pcm_relay, the_33rd_waiting_segment_is_dropped_and_pushing_works_after_the_drain) {
    c3_ref<dispatch_queue> q = dispatch_queue_create("relay full");
    auto rec = c3_ref<recorder>::adopt(new recorder());
    rec->queue = q.get();
    c3_ref<mflow_pcm_pushable> down = _downstream(rec.get());
    c3_ref<mflow_pcm_relay> relay = mflow_pcm_relay_create(q.get(), down.get());
    c3_ref<mflow_pcm_buf> b = mflow_pcm_buf_create(16);
    mflow_pcm_seg seg{0, 16, 0, 0, b.get(), nullptr};
    gate g;
    // Has to be queued before the pushes; otherwise the queue could drain during the loop and the
    // limit might not be reached.
    g.block(q.get());
    tdu_log_capture_start();
    for (int i = 0; i < 33; i++)
        relay->push_pcm(relay.get(), i * 16, &seg);
    // Taken while the queue is still held, which shows that the warning is printed by the push
    // itself and not by a queued item.
    std::string printed = tdu_log_capture_take();
    EXPECT_EQ(printed, "mflow_pcm_relay: WARNING: too many pending segments\n");
    EXPECT_FALSE(c3_is_uniquely_referenced(b.get())); // the waiting segments hold the buffer
    g.release();
    dispatch_sync(q.get(), [] {});
    EXPECT_EQ(rec->positions.size(), 32u);
    EXPECT_EQ(rec->positions.back(), 31 * 16);
    // The drain gave the room back: this push brings the count from 32 to 33, and the dropped
    // segment never turns up.
    relay->push_pcm(relay.get(), 33 * 16, &seg);
    dispatch_sync(q.get(), [] {});
    EXPECT_EQ(rec->positions.size(), 33u);
    EXPECT_TRUE(c3_is_uniquely_referenced(b.get()));
}

struct events {
    std::vector<std::string> log;
};

TEST(mflow_pcm_relay, termination_and_observers) {
    struct row {
        const char* name;
        bool terminate_in_stream;
        std::vector<std::string> expect;
    } rows[] = {
        // Idle: the function runs at once; the next stream reaches only the observers.
        {"idle", false, {"terminated", "observer begin", "observer end"}},
        // Open stream: right after the downstream's end, then the end observers.
        {"in stream",
         true,
         {"observer begin", "begin 0 44100 0", "push", "end", "terminated", "observer end", "observer begin",
          "observer end"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        c3_ref<dispatch_queue> q = dispatch_queue_create("relay term");
        auto rec = c3_ref<recorder>::adopt(new recorder());
        rec->queue = q.get();
        c3_ref<mflow_pcm_pushable> down = _downstream(rec.get());
        c3_ref<mflow_pcm_relay> relay = mflow_pcm_relay_create(q.get(), down.get());
        // The observers and the termination write into the recorder's log on the queue.
        mflow_pcm_relay_add_begin_handler(
            relay.get(), nullptr,
            [](void* c) { static_cast<recorder*>(c)->calls.push_back("observer begin"); }, rec.get());
        // Registered with a null queue, both observers run in sequence with the downstream calls,
        // so one log can fix the order of them all.
        mflow_pcm_relay_add_end_handler(
            relay.get(), nullptr, [](void* c) { static_cast<recorder*>(c)->calls.push_back("observer end"); },
            rec.get());
        auto terminated = [](void* c) { static_cast<recorder*>(c)->calls.push_back("terminated"); };
        mflow_pcm_def def{false};
        mflow_atime_ref ref;
        mflow_atime_ref_init(&ref, 0, 44100);
        c3_ref<mflow_pcm_buf> b = mflow_pcm_buf_create(8);
        mflow_pcm_seg seg{0, 8, 0, 0, b.get(), nullptr};
        auto stream = [&]() {
            relay->begin(relay.get(), &def, &ref, 0);
            relay->push_pcm(relay.get(), 0, &seg);
            relay->end(relay.get());
        };
        // The first stream is written out here so that the termination falls between its push and
        // its end. The downstream still gets that end; the later stream() call adds only the two
        // observer entries.
        if (r.terminate_in_stream) {
            relay->begin(relay.get(), &def, &ref, 0);
            relay->push_pcm(relay.get(), 0, &seg);
            mflow_pcm_relay_terminate(relay.get(), rec.get(), terminated);
            relay->end(relay.get());
        } else {
            mflow_pcm_relay_terminate(relay.get(), rec.get(), terminated);
        }
        stream();
        dispatch_sync(q.get(), [] {});
        EXPECT_EQ(rec->calls, r.expect);
    }
}

TEST(mflow_pcm_relay, observers_on_their_own_queue_and_removal) {
    c3_ref<dispatch_queue> q = dispatch_queue_create("relay obs");
    c3_ref<dispatch_queue> other = dispatch_queue_create("relay obs other");
    auto rec = c3_ref<recorder>::adopt(new recorder());
    rec->queue = q.get();
    c3_ref<mflow_pcm_pushable> down = _downstream(rec.get());
    c3_ref<mflow_pcm_relay> relay = mflow_pcm_relay_create(q.get(), down.get());
    // The two counters are kept apart so that equal values prove that every call ran on the
    // expected queue.
    struct seen {
        dispatch_queue* q;
        int on_q = 0, calls = 0;
    } s{other.get()};
    auto fct = [](void* c) {
        auto* s = static_cast<seen*>(c);
        s->calls++;
        s->on_q += dispatch_queue_is_current(s->q);
    };
    mflow_pcm_relay_add_begin_handler(relay.get(), other.get(), fct, &s);
    mflow_pcm_relay_add_end_handler(relay.get(), other.get(), fct, &s);
    // A handler is matched by function and context together: the function is registered, but with
    // &s and not with &rec.
    mflow_pcm_relay_remove_handler(relay.get(), fct, &rec); // no match: nothing changes
    mflow_pcm_def def{false};
    mflow_atime_ref ref;
    mflow_atime_ref_init(&ref, 0, 48000);
    relay->begin(relay.get(), &def, &ref, 0);
    relay->end(relay.get());
    // The relay's queue is drained first, so that any observer call it hands to the other queue is
    // already there when that one is drained.
    dispatch_sync(q.get(), [] {});
    dispatch_sync(other.get(), [] {});
    EXPECT_EQ(s.calls, 2);
    EXPECT_EQ(s.on_q, 2);
    mflow_pcm_relay_remove_handler(relay.get(), fct, &s); // the begin observer goes first
    relay->begin(relay.get(), &def, &ref, 0);
    relay->end(relay.get());
    dispatch_sync(q.get(), [] {});
    dispatch_sync(other.get(), [] {});
    // Two calls from the first stream plus the end call of the second. One removal takes out one
    // entry, although both were registered with the same function and context.
    EXPECT_EQ(s.calls, 3);
    EXPECT_EQ(relay->handlers.size(), 1u);
    EXPECT_EQ(relay->handlers[0].kind, MFLOW_PCM_RELAY_HANDLER_END);
}

} // namespace
