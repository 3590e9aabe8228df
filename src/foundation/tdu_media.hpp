// Numbers of media code: pixel aspect ratios, an 8-bit sample code, frame-rate
// names and durations, a frame clock that turns frame numbers into
// microseconds and back exactly, and FourCC texts.
#pragma once

#include <cstdint>

// The NTSC rates (24000/1001, 30000/1001, 60000/1001) as floats; they are
// compared exactly.
inline constexpr float TDU_MEDIA_NTSC24 = 24000.0f / 1001.0f;
inline constexpr float TDU_MEDIA_NTSC30 = 30000.0f / 1001.0f;
inline constexpr float TDU_MEDIA_NTSC60 = 60000.0f / 1001.0f;

// A time of value/timescale seconds. Flags: bit 0 valid, bit 1 rounded (the
// value could not be represented exactly in the time scale).
struct tdu_media_cmtime {
    int64_t value;
    int32_t timescale;
    uint32_t flags;
};
inline constexpr uint32_t TDU_MEDIA_CMTIME_VALID = 1;
inline constexpr uint32_t TDU_MEDIA_CMTIME_ROUNDED = 2;

struct tdu_media_frame_clock {
    int32_t mode; // 1 whole microseconds per frame, 2 num/den microseconds, 3 floating period
    float rate;   // the requested rate
    int64_t num;
    int64_t den;
    double period; // microseconds, mode 3
};

// The pixel aspect ratio as num:den: the common ratios by name, else
// round(ratio x 1000):1000.
void tdu_media_aspect_to_ratio(float ratio, int32_t* num, int32_t* den);
// 16-bit sample to an A-law-style 8-bit code (no even-bit inversion), as a
// signed byte; and back.
int tdu_media_alaw_compress(int16_t sample);
int16_t tdu_media_alaw_expand(int code);
// "ntsc24", "ntsc30", "ntsc60" and "ntsc<n>" for n x 1000/1001 rates, the
// number for whole rates, "%f" otherwise; cut to size - 1. Returns buf.
char* tdu_media_frame_rate_to_name(char* buf, int32_t size, float rate);
float tdu_media_frame_rate_from_name(const char* name);
// The frame duration at rate; an invalid time for a rate that is not above 0
// or that has no duration a time can hold.
tdu_media_cmtime tdu_media_frame_rate_to_cmtime(float rate);
// 0, or -1030 for a rate that is not a finite number above 0.
int32_t tdu_media_frame_clock_init(tdu_media_frame_clock* clock, float rate);
int64_t tdu_media_frame_clock_frame_to_us(const tdu_media_frame_clock* clock, int64_t n);
int64_t tdu_media_frame_clock_us_to_frame(const tdu_media_frame_clock* clock, int64_t t);
// The four characters from the most significant byte: a zero byte as "\0",
// other control bytes as '?'; cut to size - 1. Returns buf.
char* tdu_media_fourcc_to_str(char* buf, int32_t size, uint32_t code);
