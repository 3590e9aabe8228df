#include "foundation/tdu_math.hpp"

namespace {

// Bit counts of 0 to 255, built at compile time.
struct _popcount_table {
    uint8_t n[256];
    constexpr _popcount_table() : n() {
        for (int i = 1; i < 256; i++)
            n[i] = static_cast<uint8_t>((i & 1) + n[i >> 1]);
    }
};
constexpr _popcount_table _bits;

} // namespace

uint64_t tdu_gcd_u64(uint64_t a, uint64_t b) {
    while (b != 0) {
        uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// The absolute values are taken as unsigned numbers, so that the most
// negative value has one too; a result that does not fit wraps as it would
// in the signed type.
int32_t tdu_gcd_i32(int32_t a, int32_t b) {
    uint64_t ua = a < 0 ? 0u - static_cast<uint64_t>(static_cast<int64_t>(a)) : static_cast<uint64_t>(a);
    uint64_t ub = b < 0 ? 0u - static_cast<uint64_t>(static_cast<int64_t>(b)) : static_cast<uint64_t>(b);
    return static_cast<int32_t>(tdu_gcd_u64(ua, ub));
}

int64_t tdu_gcd_i64(int64_t a, int64_t b) {
    uint64_t ua = a < 0 ? 0u - static_cast<uint64_t>(a) : static_cast<uint64_t>(a);
    uint64_t ub = b < 0 ? 0u - static_cast<uint64_t>(b) : static_cast<uint64_t>(b);
    return static_cast<int64_t>(tdu_gcd_u64(ua, ub));
}

int tdu_popcount8(uint8_t x) {
    return _bits.n[x];
}

int tdu_popcount16(uint16_t x) {
    return _bits.n[x & 0xFF] + _bits.n[x >> 8];
}

int tdu_popcount32(uint32_t x) {
    x = x - ((x >> 1) & 0x55555555u);
    x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
    x = (x + (x >> 4)) & 0x0F0F0F0Fu;
    return static_cast<int>((x * 0x01010101u) >> 24);
}
