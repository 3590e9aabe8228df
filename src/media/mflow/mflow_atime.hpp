// The time base of an audio stream: sample positions to microseconds and
// back. A position counts samples from the stream's origin; base_us is the
// time of position 0, and the rate is kept as sample_rate : 1,000,000 reduced
// by their greatest common divisor, so that conversions are exact products.
// Every conversion rounds halves away from zero.
#pragma once

#include <cstdint>

struct mflow_atime_ref {
    int64_t base_us;
    struct {
        int32_t num; // reduced sample rate
        int32_t den; // reduced 1,000,000
    } ratio;
};

void mflow_atime_ref_init(mflow_atime_ref* ref, int64_t base_us, int32_t sample_rate);
// base_us + pos x den / num.
int64_t mflow_atime_to_us(const mflow_atime_ref* ref, int64_t pos);
// (us - base_us) x num / den.
int64_t mflow_atime_from_us(const mflow_atime_ref* ref, int64_t us);
// num x 1,000,000 / den.
int32_t mflow_atime_get_sample_rate(const mflow_atime_ref* ref);
