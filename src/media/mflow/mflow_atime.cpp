#include "media/mflow/mflow_atime.hpp"

#include "foundation/tdu_err.hpp"

#include <numeric>

namespace {

// p / d rounded half away from zero (d > 0). The products come in 128 bits
// so that no position or rate overflows them.
int64_t _div_round(__int128 p, int64_t d) {
    int64_t half = d / 2;
    return static_cast<int64_t>((p >= 0 ? p + half : p - half) / d);
}

} // namespace

void mflow_atime_ref_init(mflow_atime_ref* ref, int64_t base_us, int32_t sample_rate) {
    TDU_ASSERT(sample_rate > 0);
    ref->base_us = base_us;
    int32_t num = sample_rate, den = 1000000;
    int32_t g = std::gcd(num, den);
    if (g >= 2) {
        num /= g;
        den /= g;
    }
    ref->ratio.num = num;
    ref->ratio.den = den;
}

int64_t mflow_atime_to_us(const mflow_atime_ref* ref, int64_t pos) {
    return ref->base_us + _div_round(static_cast<__int128>(pos) * ref->ratio.den, ref->ratio.num);
}

int64_t mflow_atime_from_us(const mflow_atime_ref* ref, int64_t us) {
    return _div_round(static_cast<__int128>(us - ref->base_us) * ref->ratio.num, ref->ratio.den);
}

int32_t mflow_atime_get_sample_rate(const mflow_atime_ref* ref) {
    // In 64 bits, so that a rate whose reduced numerator is above 2,147
    // (44,101 Hz, say) still comes back whole.
    return static_cast<int32_t>(_div_round(static_cast<__int128>(ref->ratio.num) * 1000000, ref->ratio.den));
}
