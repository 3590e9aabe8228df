/*
 * Converts media numbers between forms: aspect ratios, 8-bit sample codes, frame rates as names or
 * durations, and FourCC texts. Most functions are self-contained and keep no state. The frame
 * clock is the exception: tdu_media_frame_clock_init must succeed first, as it picks the mode and
 * the fraction or period that both conversions then read.
 */
#include "foundation/tdu_media.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_math.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

namespace {

// A size of 0 or less leaves buf untouched; otherwise the result ends in a NUL, even when the text
// is cut.
void _store(char* buf, int32_t size, const char* text, size_t len) {
    if (size <= 0) return;
    size_t n = len < static_cast<size_t>(size) - 1 ? len : static_cast<size_t>(size) - 1;
    memcpy(buf, text, n);
    buf[n] = 0;
}

bool _is_ntsc_multiple(float rate) {
    return fmodf(1001.0f * rate, 1000.0f) == 0.0f;
}

bool _is_whole(float rate) {
    return std::isfinite(rate) && std::nearbyint(rate) == rate;
}

// Locale-independent strtof: leading white space and '+' are accepted, and
// anything that does not start with a number reads as 0.
float _read_float(const char* s) {
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\f' || *s == '\v')
        s++;
    if (*s == '+') s++;
    float v = 0;
    auto r = std::from_chars(s, s + strlen(s), v);
    // A number outside the float range also reads as 0. Text after the number is ignored, so
    // "25fps" reads as 25.
    if (r.ec != std::errc()) return 0;
    return v;
}

tdu_media_cmtime _make(int64_t value, int32_t timescale) {
    return tdu_media_cmtime{value, timescale, TDU_MEDIA_CMTIME_VALID};
}

// seconds in the time scale; invalid when it does not fit.
tdu_media_cmtime _make_with_seconds(double seconds, int32_t timescale) {
    double p = seconds * timescale;
    // The bound lies just below 2^63 (about 9.223e18), so llround cannot overflow.
    if (!std::isfinite(p) || std::fabs(p) >= 9.2e18) return tdu_media_cmtime{0, 0, 0};
    int64_t v = std::llround(p);
    tdu_media_cmtime t = _make(v, timescale);
    if (static_cast<double>(v) != p) t.flags |= TDU_MEDIA_CMTIME_ROUNDED;
    return t;
}

} // namespace

void tdu_media_aspect_to_ratio(float ratio, int32_t* num, int32_t* den) {
    static const struct {
        float value;
        int32_t num, den;
    } known[] = {
        {1.0f, 1, 1},
        {16.0f / 9.0f, 16, 9},
        {4.0f / 3.0f, 4, 3},
        {10.0f / 11.0f, 10, 11},
        {59.0f / 54.0f, 59, 54},
        {12.0f / 11.0f, 12, 11},
        {16.0f / 11.0f, 16, 11},
    };
    // Only a ratio equal to the same float quotient matches. Others are not reduced: 1.5 gives
    // 1500:1000.
    for (const auto& k : known) {
        if (ratio == k.value) {
            *num = k.num;
            *den = k.den;
            return;
        }
    }
    *num = static_cast<int32_t>(std::lround(ratio * 1000.0f));
    *den = 1000;
}

int tdu_media_alaw_compress(int16_t sample) {
    int m = sample < 0 ? -1 : 0;
    // For a negative sample this is -sample - 1, so -32768 becomes 32767 and still fits.
    int v = sample ^ m; // 0 to 32767
    int code;
    if (v < 256) {
        code = v >> 4;
    } else {
        int i = __builtin_clz(static_cast<unsigned>(v)) - 16; // leading zeros in 16 bits: 1 to 7
        int lead = 15 - i;
        // The high bits hold the segment, the low four the bits after the leading one. For v =
        // 1000 the top bit is 9, so i = 6, the segment is 2 and (1000 >> 5) & 15 = 15: code 47. A
        // sample of -1001 has the same v and gives -48.
        code = ((8 - i) << 4) | ((v >> (lead - 4)) & 0xF);
    }
    return code ^ m;
}

int16_t tdu_media_alaw_expand(int code) {
    int c = static_cast<int8_t>(code);
    int s = c < 0 ? -1 : 0;
    int x = c ^ s;
    int e = (x >> 4) & 7;
    if (e == 0) return static_cast<int16_t>(c * 16);
    // Puts back the leading one that the code leaves out: 47 has e = 2 and expands to 31 << 5 =
    // 992, the lower edge of its step. The final xor restores the sign.
    return static_cast<int16_t>((((x & 0xF) | 0x10) << (e + 3)) ^ s);
}

char* tdu_media_frame_rate_to_name(char* buf, int32_t size, float rate) {
    std::string text;
    if (rate == TDU_MEDIA_NTSC24) {
        text = "ntsc24";
    } else if (rate == TDU_MEDIA_NTSC30) {
        text = "ntsc30";
    } else if (rate == TDU_MEDIA_NTSC60) {
        text = "ntsc60";
    } else if (_is_ntsc_multiple(rate)) {
        text = "ntsc" + std::to_string(std::llround(1001.0 * rate / 1000.0));
    } else {
        char t[400];
        auto r = _is_whole(rate)
                     ? std::to_chars(t, t + sizeof t, static_cast<double>(rate), std::chars_format::fixed, 0)
                     : std::to_chars(t, t + sizeof t, static_cast<double>(rate), std::chars_format::fixed, 6);
        text.assign(t, r.ptr);
    }
    _store(buf, size, text.data(), text.size());
    return buf;
}

float tdu_media_frame_rate_from_name(const char* name) {
    if (strncmp(name, "ntsc", 4) != 0) return _read_float(name);
    if (strcmp(name, "ntsc24") == 0) return TDU_MEDIA_NTSC24;
    if (strcmp(name, "ntsc30") == 0) return TDU_MEDIA_NTSC30;
    if (strcmp(name, "ntsc60") == 0) return TDU_MEDIA_NTSC60;
    return static_cast<float>(static_cast<double>(_read_float(name + 4)) * 1000.0 / 1001.0);
}

tdu_media_cmtime tdu_media_frame_rate_to_cmtime(float rate) {
    // A rate that is not above 0 has no frame duration (the forms below would
    // give a zero time scale or a negative duration).
    if (!(rate > 0) || !std::isfinite(rate)) return tdu_media_cmtime{0, 0, 0};
    if (rate == TDU_MEDIA_NTSC24) return _make(1001, 24000);
    if (rate == TDU_MEDIA_NTSC30) return _make(1001, 30000);
    if (rate == TDU_MEDIA_NTSC60) return _make(1001, 60000);
    if (_is_whole(rate) && rate >= 1 && rate <= 2147483647.0f) return _make(1, static_cast<int32_t>(rate));
    if (_is_ntsc_multiple(rate)) {
        double ts = std::round(1001.0 * rate);
        if (ts >= 1 && ts <= 2147483647.0) return _make(1001, static_cast<int32_t>(ts));
    }
    // Reached by rates such as 0.5, which gives 12000000/6000000. Only a value that had to be
    // rounded is tried again in the finer scale; one too large for 64 bits stays invalid.
    tdu_media_cmtime t = _make_with_seconds(1.0 / rate, 6000000);
    if (t.flags & TDU_MEDIA_CMTIME_ROUNDED) t = _make_with_seconds(1.0 / rate, 1000000000);
    return t;
}

int32_t tdu_media_frame_clock_init(tdu_media_frame_clock* clock, float rate) {
    if (!(rate > 0) || !std::isfinite(rate))
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "frame clock rate %g not above 0",
                       static_cast<double>(rate));
    clock->rate = rate;
    clock->period = 0;
    auto set = [clock](int32_t mode, int64_t num, int64_t den) {
        clock->mode = mode;
        clock->num = num;
        clock->den = den;
    };
    if (rate == 24.0f)
        set(2, 125000, 3);
    else if (rate == 25.0f)
        set(1, 40000, 1);
    else if (rate == 30.0f)
        set(2, 100000, 3);
    else if (rate == 60.0f)
        set(2, 50000, 3);
    else if (rate == TDU_MEDIA_NTSC24)
        set(2, 125125, 3);
    else if (rate == TDU_MEDIA_NTSC30)
        set(2, 100100, 3);
    else if (_is_whole(rate) && rate < 9.2e18f) {
        int64_t r = static_cast<int64_t>(rate);
        // Reduces 1000000/r to lowest terms. At 50 the divisor is 50, giving 20000/1 and mode 1;
        // at 120 it is 40, giving 25000/3 and mode 2.
        int64_t g = tdu_gcd_i64(1000000, r);
        int64_t num = 1000000 / g;
        int64_t den = r / g;
        set(den == 1 ? 1 : 2, num, den);
    } else {
        set(3, 0, 0);
        clock->period = 1000000.0 / rate;
    }
    return 0;
}

int64_t tdu_media_frame_clock_frame_to_us(const tdu_media_frame_clock* clock, int64_t n) {
    switch (clock->mode) {
    case 1:
        return n * clock->num;
    case 2:
        // Adding half of den before the floor division rounds to the nearest microsecond, for
        // negative frames too. At 24 frames a second, frame 1 gives (125000 + 1) / 3 = 41667. Each
        // result comes from n itself, so rounding errors do not add up; n * num must fit in 64
        // bits.
        return tdu_asym_div_i64(n * clock->num + clock->den / 2, clock->den);
    default:
        return std::llround(static_cast<double>(n) * clock->period);
    }
}

int64_t tdu_media_frame_clock_us_to_frame(const tdu_media_frame_clock* clock, int64_t t) {
    switch (clock->mode) {
    case 2:
        // Gives the nearest frame, not the one being shown. At 24 frames a second 20833 gives
        // 124999 / 125000 = 0 and 20834 gives 125002 / 125000 = 1.
        return tdu_asym_div_i64(t * clock->den + clock->num / 2, clock->num);
    case 1:
        return tdu_asym_div_i64(t + clock->num / 2, clock->num);
    default:
        return std::llround(static_cast<double>(t) / clock->period);
    }
}

char* tdu_media_fourcc_to_str(char* buf, int32_t size, uint32_t code) {
    // Four zero bytes take two characters each, 8 in all; _store gets the length, so t needs no
    // NUL.
    char t[9];
    size_t n = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
        unsigned char c = static_cast<unsigned char>(code >> shift);
        if (c == 0) {
            t[n++] = '\\';
            t[n++] = '0';
        } else if (c < 0x20) {
            t[n++] = '?';
        } else {
            t[n++] = static_cast<char>(c);
        }
    }
    _store(buf, size, t, n);
    return buf;
}
