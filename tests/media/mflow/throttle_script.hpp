// A throttle (clocked or fake) driving a minimal source, commanded by text
// lines and reporting what the throttle does to the source, one line each.
// The source is a queue of due times: `frame <due>` queues one and tells the
// throttle; the throttle's calls come back as
//   enable ts=<ts> period=<period> | disable | deliver due=<due> lateness=<e>
//   | discard due=<due> value=<v>
// Commands: attach, detach, event <n>, tick <ts> <period>, frame <due>. The
// clock is called by hand: a tick calls the registered client with the given
// time stamp and period. With the fake throttle, a tick only sets the time
// that the fake gives the source's enable.
// Shared by the throttle tests and the throttle_trace test program.
#pragma once

#include "media/mflow/mflow_throttle.hpp"
#include "support/vclock_manual.hpp"

#include <charconv>
#include <cstdint>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

struct throttle_script {
    struct settable_time : tdu_clock {
        int64_t ns = 0;
        int64_t now_ns() const override { return ns; }
    };
    struct source : mflow_throttle_source {
        throttle_script* owner = nullptr;
        std::deque<int64_t> frames;
    };

    explicit throttle_script(bool fake) : fake(fake) {
        if (fake) {
            throttle = mflow_throttle_fake_create(&time);
        } else {
            clock = vclock_manual_create(nullptr, 0);
            throttle = mflow_throttle_create();
            mflow_throttle_set_clock(throttle.get(), clock.get());
        }
        src.owner = this;
        src.enable = [](mflow_throttle_source* s, int64_t ts, int32_t period) {
            _out(s, "enable ts=" + std::to_string(ts) + " period=" + std::to_string(period));
        };
        src.disable = [](mflow_throttle_source* s) {
            _out(s, "disable");
            static_cast<source*>(s)->frames.clear();
            _update(static_cast<source*>(s));
        };
        src.deliver_frame = [](mflow_throttle_source* s, int32_t lateness) {
            _out(s, "deliver due=" + std::to_string(_pop(s)) + " lateness=" + std::to_string(lateness));
        };
        src.discard_frame = [](mflow_throttle_source* s, int32_t value) {
            _out(s, "discard due=" + std::to_string(_pop(s)) + " value=" + std::to_string(value));
        };
    }

    ~throttle_script() {
        if (attached) mflow_throttle_detach_source(throttle.get(), &src);
    }

    // Runs one command line; false with the reason for a line that is not a
    // command or one the throttle cannot take now (attach twice, detach
    // while detached).
    bool line(const std::string& text, std::string* error) {
        std::istringstream in(text);
        std::vector<std::string> words;
        for (std::string w; in >> w;)
            words.push_back(w);
        if (words.empty()) return true;
        const std::string& cmd = words[0];
        int64_t a = 0, b = 0;
        if (cmd == "attach" && words.size() == 1) {
            if (attached) return _fail(error, "a source is already attached");
            attached = true;
            mflow_throttle_attach_source(throttle.get(), &src);
        } else if (cmd == "detach" && words.size() == 1) {
            if (!attached) return _fail(error, "no source is attached");
            attached = false;
            mflow_throttle_detach_source(throttle.get(), &src);
        } else if (cmd == "event" && words.size() == 2 && _int(words[1], &a) && a >= INT32_MIN &&
                   a <= INT32_MAX) {
            if (clock) clock->list.event(int32_t(a));
        } else if (cmd == "tick" && words.size() == 3 && _int(words[1], &a) && _int(words[2], &b) && b > 0 &&
                   b <= INT32_MAX) {
            if (a < INT64_MIN / 1000 || a > INT64_MAX / 1000) return _fail(error, "time stamp out of range");
            time.ns = a * 1000;
            if (clock) clock->list.frame(a, int32_t(b));
        } else if (cmd == "frame" && words.size() == 2 && _int(words[1], &a)) {
            src.frames.push_back(a);
            _update(&src);
            mflow_throttle_source_did_update_data(throttle.get());
        } else {
            return _fail(error, "not a command: " + text);
        }
        return true;
    }

    bool fake;
    settable_time time;
    c3_ref<vclock_manual> clock; // NULL with the fake throttle
    c3_ref<mflow_throttle> throttle;
    source src;
    bool attached = false;
    std::vector<std::string> out;

  private:
    static bool _fail(std::string* error, const std::string& why) {
        *error = why;
        return false;
    }
    static bool _int(const std::string& s, int64_t* v) {
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
        return ec == std::errc() && end == s.data() + s.size();
    }
    static void _out(mflow_throttle_source* s, std::string text) {
        static_cast<source*>(s)->owner->out.push_back(std::move(text));
    }
    static void _update(source* s) {
        s->first_available = !s->frames.empty();
        s->first_due = s->frames.empty() ? 0 : s->frames[0];
        s->second_available = s->frames.size() > 1;
        s->second_due = s->frames.size() > 1 ? s->frames[1] : 0;
    }
    static int64_t _pop(mflow_throttle_source* s) {
        auto* me = static_cast<source*>(s);
        TDU_ASSERT(!me->frames.empty());
        int64_t due = me->frames.front();
        me->frames.pop_front();
        _update(me);
        return due;
    }
};
