/*
 * Adjusts the stream levels asked of the registered clients, once a second, from loss and lag
 * counters. A tick loads the counters, the step turns them into a timed list of entries, and _send
 * gives that same list to each client. Two levels are steered, each with an upper mark a, a base b
 * and a probe c. The first client added starts the timer and the last one removed stops it. The
 * shared state has no lock, so adds, removes and ticks must not overlap.
 */
#include "peer/client/rate_controller.hpp"

#include "foundation/tdu_log.hpp"
#include "peer/client/cli.hpp"
#include "peer/depac/depac.hpp"
#include "peer/depac/mflow_vdec_fifo.hpp"

#include <algorithm>
#include <cmath>

std::atomic<int32_t> cli_time_sample_count{0};

namespace {

constexpr int64_t kPeriodNs = NSEC_PER_SEC;
constexpr int64_t kLeewayNs = 100 * NSEC_PER_MSEC;

// The counters are running totals that may wrap: differences are taken
// modulo 2^32.
int32_t _delta(int32_t now, int32_t seen) {
    // From 2147483647 to -2147483648 this gives 1, where a signed subtraction would overflow.
    return static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(seen));
}

// Moves one level triple by the probing search.
void _move(int32_t& a, int32_t& b, int32_t& c, bool loss, bool searching) {
    // The new b is taken from the old c, so c has to change last. Searching from a=32, b=24, c=30,
    // loss gives 31, 24 and (30+24+4)/2 = 29; no loss gives 32, 26 and 31.
    if (loss) {
        if (a > c) a--;
        b = std::min(b, c - 4);
        c = searching ? (c + b + 4) / 2 : a - 2;
    } else {
        if (a < c) a++;
        b = std::max(b, c - 4);
        c = searching ? (a + c) / 2 : c + 1;
    }
}

void _send(rate_controller* rc, const stream_control* entries, int32_t count) {
    for (int32_t i = 0; i < rc->count; i++) {
        _client* cli = rc->clients[i];
        if (rc->send)
            rc->send(cli, entries, count);
        else
            cli_send_stream_control(cli, entries, count);
    }
}

} // namespace

// Step 8 gives 125 and step 32 gives 2000; steps up to 7 end at 100 and steps from 40 at 3000.
uint16_t rate_controller_frame_rate(int32_t i) {
    i = std::clamp(i, 0, 63);
    double v = std::nearbyint(2000.0 * (i / 32.0) * (i / 32.0));
    return static_cast<uint16_t>(std::clamp(v, 100.0, 3000.0));
}

rate_controller* rate_controller_get() {
    static rate_controller* rc = new rate_controller(); // lives as long as the process
    return rc;
}

int32_t rate_controller_step(rate_controller* rc, const rate_controller_counters* k,
                             stream_control out[RATE_CONTROLLER_MAX_ENTRIES]) {
    // The other totals stay untouched on this return, so their growth counts in the next step that
    // has samples.
    if (k->samples == rc->samples_seen) return 0;
    rc->samples_seen = k->samples;

    int32_t new_missing = _delta(k->missing, rc->missing_seen);
    int32_t new_expected = _delta(k->expected, rc->expected_seen);
    rc->missing_seen = k->missing;
    rc->expected_seen = k->expected;
    // 10240 expected allow 20 missing; 2000 would allow 3, so the floor of 10 applies.
    int32_t threshold = std::max(new_expected / 512, 10);
    bool loss = new_missing > threshold;
    bool congested = k->behind > 0;

    if (rc->restart) {
        rc->restart = false;
        rc->action = 0;
        rc->stable = 0;
        rc->a1 = rc->a2 = 32;
        rc->b1 = rc->b2 = 28;
        rc->c1 = rc->c2 = 34;
    } else if (rc->action == 0) {
        // Loss lowers the first base, lag the second. With a1=32, b1 going from 28 to 24 puts c1
        // at 30.
        if (loss || congested) {
            if (loss) rc->b1 -= 4;
            if (congested) rc->b2 -= 4;
            rc->searching = 1;
            rc->stable = 0;
            rc->c1 = (rc->a1 + rc->b1 + 4) / 2;
            rc->c2 = (rc->a2 + rc->b2 + 4) / 2;
        }
    } else {
        if (rc->action & 1) _move(rc->a1, rc->b1, rc->c1, loss, rc->searching != 0);
        if (rc->action & 2) _move(rc->a2, rc->b2, rc->c2, loss, rc->searching != 0);
    }

    // The next action.
    if (rc->searching) {
        // Both probes must be within 2 of their upper mark; until then, probing steps alternate
        // with steps at the base.
        if (rc->a1 - rc->c1 <= 2 && rc->a2 - rc->c2 <= 2) {
            rc->searching = 0;
            rc->c1 = rc->a1 - 2;
            rc->c2 = rc->a2 - 2;
            rc->stable = 1;
            rc->action = 0;
        } else if (rc->stable > 0) {
            rc->action = 3;
            rc->stable = 0;
        } else {
            rc->action = 0;
            rc->stable++;
        }
    } else {
        int32_t was = rc->stable++;
        // Counting from 0, four steps stay at the base and the fifth probes. A base more than 8
        // behind is probed alone: 16 against 28 gives action 1.
        if (was >= 4) {
            rc->stable = 0;
            if (rc->b1 < rc->b2 - 8)
                rc->action = 1;
            else if (rc->b2 < rc->b1 - 8)
                rc->action = 2;
            else
                rc->action = 3;
        } else {
            rc->action = 0;
        }
    }

    // Also keeps the values from going negative, which the cast to uint16_t would turn into large
    // numbers.
    rc->b1 = std::clamp(rc->b1, 0, 48);
    rc->b2 = std::clamp(rc->b2, 6, 40);

    int32_t n = 0;
    auto add = [&](int32_t delay, int32_t value, int32_t step) {
        out[n++] = stream_control{static_cast<uint16_t>(delay), 0, static_cast<uint16_t>(value),
                                  rate_controller_frame_rate(step)};
    };
    if (rc->action != 0) {
        rc->c1 = std::clamp(rc->c1, 0, 48);
        rc->c2 = std::clamp(rc->c2, 6, 40);
        add(0, rc->c1, rc->c2);
        add(1000, rc->b1, rc->b2);
    } else {
        add(0, rc->b1, rc->b2);
    }
    // Fall back toward value 8 at step 8, 1.5 s a step.
    int32_t x = rc->b1, y = rc->b2;
    while (n < RATE_CONTROLLER_MAX_ENTRIES) {
        x -= 8;
        y -= 8;
        // From 28 and 28 this adds 20 and 12, then stops at 4, if the array has room.
        if (x <= 7 && y < 8) break;
        x = std::max(x, 8);
        y = std::max(y, 8);
        add(1500, x, y);
    }
    return n;
}

void rate_controller_tick(rate_controller* rc) {
    rate_controller_counters k{depac_missing_count.load(), depac_expected_count.load(),
                               cli_time_sample_count.load(), mflow_vdec_vp8_behind_count.load()};
    stream_control entries[RATE_CONTROLLER_MAX_ENTRIES];
    int32_t n = rate_controller_step(rc, &k, entries);
    if (n > 0) _send(rc, entries, n);
}

void rate_controller_add(rate_controller* rc, _client* cli) {
    if (!cli) return;
    for (int32_t i = 0; i < rc->count; i++)
        if (rc->clients[i] == cli) return;
    rc->stable = 0;
    if (rc->count == RATE_CONTROLLER_MAX_CLIENTS) {
        tdu_log("rate_controller", TDU_LOG_WARNING, "%s", "rate_controller: WARNING: too many clients");
        return;
    }
    rc->clients[rc->count++] = cli;
    if (rc->count > 1) return;

    // The timer stays on the first client's queue even if that client is removed before the
    // others.
    dispatch_queue* q = cli->queue ? cli->queue.get() : dispatch_get_main_queue();
    rc->timer = dispatch_source_create_timer(q, rc->clock);
    uint32_t epoch = ++rc->timer_epoch;
    dispatch_source_set_event_handler(rc->timer.get(), [rc, epoch] {
        // A fire handed over just before the last removal never ticks.
        if (rc->timer_epoch != epoch || rc->count == 0) return;
        rate_controller_tick(rc);
    });
    dispatch_source_set_timer(rc->timer.get(), 0, kPeriodNs, kLeewayNs);
    rc->restart = true;
    // A dispatch source is created suspended, so it starts only here, after its handler and times
    // are set.
    dispatch_resume(rc->timer.get());
}

void rate_controller_remove(rate_controller* rc, _client* cli) {
    int32_t i = 0;
    while (i < rc->count && rc->clients[i] != cli)
        i++;
    if (i == rc->count) return;
    for (; i + 1 < rc->count; i++)
        rc->clients[i] = rc->clients[i + 1];
    rc->clients[--rc->count] = nullptr;
    if (rc->count > 0) return;
    // A count test alone would miss an old fire once a new client has been added.
    rc->timer_epoch++;
    dispatch_source_cancel(rc->timer.get());
    rc->timer = nullptr;
}
