// Tools of the capture tests: frame sinks that record what reaches them,
// delegates that record what they are told, and a fixture that runs the
// synthetic device through a whole provider on a manual clock.
#pragma once

#include "foundation/dispatch.hpp"
#include "foundation/tdu_clock.hpp"
#include "foundation/tdu_thread.hpp"
#include "media/mflow/mflow.hpp"
#include "source/capture/avprovider.hpp"
#include "support/synthetic_capture_device.hpp"
#include "support/tdu_manual_clock.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace capture_test {

inline constexpr int64_t kLimitNs = 20 * NSEC_PER_SEC;
// The limit of frames_until: what it waits for may take a hundred pictures
// through a real encoder on a loaded machine.
inline constexpr int64_t kFramesLimitNs = 120 * NSEC_PER_SEC;
// The synthetic device's timer period at 30 frames per second.
inline constexpr int64_t kPeriod30 = NSEC_PER_SEC / 30;

// What one output receives, in order: "begin", "info <rot> <w>x<h>",
// "value <v>", "frame", "end"; taken frames with their times and pictures.
struct sink : c3_obj {
    mutable std::mutex m;
    std::vector<std::string> events;
    std::vector<int64_t> times;
    std::vector<const pixel_buffer*> images;
    std::vector<c3_ref<pixel_buffer>> kept; // when keep is set

    bool keep = false;

    void add(std::string e) {
        std::lock_guard<std::mutex> g(m);
        events.push_back(std::move(e));
    }
    std::vector<std::string> take_events() {
        std::lock_guard<std::mutex> g(m);
        return std::exchange(events, {});
    }
    size_t frames() const {
        std::lock_guard<std::mutex> g(m);
        return times.size();
    }
    std::vector<int64_t> frame_times() const {
        std::lock_guard<std::mutex> g(m);
        return times;
    }
    int64_t last_time() const {
        std::lock_guard<std::mutex> g(m);
        return times.empty() ? 0 : times.back();
    }
    const pixel_buffer* last_image() const {
        std::lock_guard<std::mutex> g(m);
        return images.empty() ? nullptr : images.back();
    }
};

template <typename T> void _fill(T* p, sink* s) {
    mflow_vpushable_set_owner(p, s);
    p->begin = [](mflow_vpushable* self) { static_cast<sink*>(self->owner.get())->add("begin"); };
    p->set_frame_info = [](mflow_vpushable* self, int rot, float w, float h) {
        static_cast<sink*>(self->owner.get())
            ->add("info " + std::to_string(rot) + " " + std::to_string(static_cast<int>(w)) + "x" +
                  std::to_string(static_cast<int>(h)));
    };
    p->push_native_frame = [](mflow_vpushable* self, int64_t t, pixel_buffer* frame) {
        auto* s = static_cast<sink*>(self->owner.get());
        std::lock_guard<std::mutex> g(s->m);
        s->events.push_back("frame");
        s->times.push_back(t);
        s->images.push_back(frame);
        if (s->keep) s->kept.push_back(c3_ref<pixel_buffer>::retain(frame));
    };
    p->end = [](mflow_vpushable* self) { static_cast<sink*>(self->owner.get())->add("end"); };
}

inline c3_ref<mflow_vpushable> make_pusher(sink* s) {
    auto p = mflow_vpushable_create();
    _fill(p.get(), s);
    return p;
}

inline c3_ref<mflow_venc> make_encoder(sink* s) {
    auto e = c3_ref<mflow_venc>::adopt(new mflow_venc());
    _fill(static_cast<mflow_vpushable*>(e.get()), s);
    e->set_control_value = [](mflow_venc* self, int v) {
        static_cast<sink*>(self->owner.get())->add("value " + std::to_string(v));
    };
    e->set_frame_rate = [](mflow_venc* self, int32_t milli_fps) {
        static_cast<sink*>(self->owner.get())->add("rate " + std::to_string(milli_fps));
    };
    return e;
}

struct state_recorder : AVProviderStateDelegate, AVProviderCaptureSessionStateDelegate {
    AVProvider* provider = nullptr;
    std::vector<std::string> events; // main thread
    void avProviderInfoDidBecomeUnavailable() override { events.push_back("unavailable"); }
    void avProviderInfoDidBecomeAvailable() override {
        events.push_back("available " + std::to_string(provider->width()) + "x" +
                         std::to_string(provider->height()));
    }
    void captureSessionDidResume() override { events.push_back("resume"); }
    void captureSessionDidSuspend() override { events.push_back("suspend"); }
    size_t count(const std::string& prefix) const {
        size_t n = 0;
        for (const auto& e : events)
            n += e.rfind(prefix, 0) == 0;
        return n;
    }
};

inline bool run_until(const std::function<bool()>& done) {
    return dispatch_main_run_until(done, kLimitNs);
}

// A queue whose next items wait until open() is called.
struct stalled_queue {
    std::shared_ptr<std::promise<void>> gate = std::make_shared<std::promise<void>>();
    explicit stalled_queue(dispatch_queue* q) {
        std::shared_future<void> f = gate->get_future().share();
        dispatch_async(q, [f] { f.wait(); });
    }
    void open() {
        if (gate) gate->set_value();
        gate.reset();
    }
    ~stalled_queue() { open(); }
};

// A provider whose subclass hooks a test can steer: a switch picks the
// device format of the requested size, and a frame rate can be asked for.
class test_provider : public AVProvider {
  public:
    static std::shared_ptr<test_provider> create(std::shared_ptr<capture_device> dev, tdu_clock* clock,
                                                 float rate = 0) {
        std::shared_ptr<test_provider> p(new test_provider(std::move(dev), clock, rate));
        p->_initAll();
        return p;
    }
    bool hasVideo() const override { return true; }
    int32_t req_width = 0, req_height = 0;
    std::atomic<int32_t> stops{0}; // sessions whose stop has run to its end
    // Runs on "avprovider cap" in the middle of every detection; set before
    // the first start.
    std::function<void()> while_detecting;

    void sessionDidStopRunning() override {
        AVProvider::sessionDidStopRunning();
        stops++;
    }

  protected:
    presentation_size presentationDimensionHook(presentation_size s) override {
        if (while_detecting) while_detecting();
        return s;
    }
    test_provider(std::shared_ptr<capture_device> dev, tdu_clock* clock, float rate)
        : AVProvider(clock), dev_(std::move(dev)), rate_(rate) {}
    void _initInputs() override {
        _beginConf();
        _setPreset(AVCaptureSessionPresetHigh);
        auto formats = dev_->formats();
        for (size_t i = 0; i < formats.size(); i++)
            if (formats[i].width == req_width && formats[i].height == req_height &&
                dev_->lock_for_configuration() == 0) {
                dev_->set_active_format(static_cast<int32_t>(i));
                dev_->unlock_for_configuration();
            }
        _setFrameRate(rate_);
        _setVideoDevice(dev_);
        _commitConf();
    }
    bool prepareSwitch(const src_conf* c) override {
        if (!c || (c->v_frame_size.width == req_width && c->v_frame_size.height == req_height)) return false;
        req_width = c->v_frame_size.width;
        req_height = c->v_frame_size.height;
        return true;
    }

  private:
    std::shared_ptr<capture_device> dev_;
    float rate_;
};

class provider_fixture : public ::testing::Test {
  protected:
    void SetUp() override { dispatch_main_init(); }

    void TearDown() override {
        if (provider) {
            provider->stopCapture();
            settle();
            provider.reset();
        }
    }

    // A provider over a synthetic device on a manual clock that starts at
    // start_ns.
    void make(synthetic_capture_device_config cfg = {}, int64_t start_ns = NSEC_PER_SEC, float rate = 0) {
        provider.reset();
        device.reset();
        clock = std::make_unique<tdu_manual_clock>(start_ns);
        cfg.clock = clock.get();
        device = synthetic_capture_device::create(cfg);
        provider = test_provider::create(device, clock.get(), rate);
        states = std::make_shared<state_recorder>();
        states->provider = provider.get();
        provider->setStateDelegate(states);
        provider->setCaptureSessionStateDelegate(states);
        witness = c3_ref<sink>::adopt(new sink());
        witness_pusher = make_pusher(witness.get());
        witness_queue = dispatch_queue_create("test witness");
    }

    // Waits until everything asked of the provider's queues before has run:
    // a removal that matches nothing passes both of them and ends on main.
    // Three rounds cover the longest chain: a switch that stops the session,
    // whose end starts it again.
    void settle() {
        for (int round = 0; round < 3; round++) {
            bool done = false;
            provider->disableVideoOutput(nullptr, [&] { done = true; });
            ASSERT_TRUE(run_until([&] { return done; }));
        }
    }

    // Starts capture and lets the first frame be detected.
    void start_and_detect() {
        provider->startCapture();
        ASSERT_TRUE(run_until([&] { return device->is_running(); }));
        settle();
        size_t before = states->count("available");
        tdu_manual_clock_advance(clock.get(), kPeriod30);
        ASSERT_TRUE(run_until([&] { return states->count("available") > before; }));
    }

    // Registers the witness, an output without encoder that sees every frame.
    void add_witness() {
        ASSERT_EQ(provider->enableVideoOutput(witness_pusher.get(), witness_queue.get()), 0);
        settle();
    }

    // One frame period: waits until the frame has been handed to every
    // output and the queues in `drain` have run its tasks.
    void frame(int n = 1) {
        for (int i = 0; i < n; i++) {
            size_t before = witness->frames();
            tdu_manual_clock_advance(clock.get(), kPeriod30);
            ASSERT_TRUE(run_until([&] { return witness->frames() > before; }));
            settle();
            for (dispatch_queue* q : drain)
                dispatch_sync(q, [] {});
        }
    }

    // Frame periods until done() holds, looked at before each: for an
    // outcome that takes an unknown number of pictures (a recorder's encoder
    // runs on its own queue and the provider skips the pictures that find it
    // busy, more of them on a loaded machine). False when kFramesLimitNs
    // passes first; *pushed counts the periods.
    bool frames_until(const std::function<bool()>& done, int* pushed = nullptr) {
        const int64_t end = tdu_clock_now(nullptr) + kFramesLimitNs;
        while (!done()) {
            if (tdu_clock_now(nullptr) > end || HasFatalFailure()) return false;
            frame();
            if (pushed) ++*pushed;
        }
        return true;
    }

    // An output with an encoder on a queue of its own, registered now and
    // drained after every frame.
    struct encoder_output {
        c3_ref<sink> s;
        c3_ref<mflow_venc> e;
        c3_ref<dispatch_queue> q;
    };
    encoder_output add_encoder() {
        encoder_output o{c3_ref<sink>::adopt(new sink()), nullptr, dispatch_queue_create("test enc")};
        o.e = make_encoder(o.s.get());
        EXPECT_EQ(provider->enableVideoOutput(o.e.get(), o.e.get(), o.q.get()), 0);
        settle();
        drain.push_back(o.q.get());
        return o;
    }

    // Ends one case of a table: capture stopped, provider gone.
    void finish() {
        drain.clear();
        provider->stopCapture();
        settle();
        provider.reset();
    }

    // The provider's microsecond time of the clock's now.
    int64_t now_us() const { return clock->now_ns() / NSEC_PER_USEC + tdu_apl_mach_abs_time_to_us(0); }

    std::unique_ptr<tdu_manual_clock> clock;
    std::shared_ptr<synthetic_capture_device> device;
    std::shared_ptr<test_provider> provider;
    std::shared_ptr<state_recorder> states;
    c3_ref<sink> witness;
    c3_ref<mflow_vpushable> witness_pusher;
    c3_ref<dispatch_queue> witness_queue;
    std::vector<dispatch_queue*> drain;
};

} // namespace capture_test
