// Helpers of the control-text tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

// Runs an encoder into a buffer of the given size and returns the text.
template <typename F> std::string encode_text(F encode, int32_t size = 1024, int32_t* result = nullptr) {
    std::vector<char> buf(static_cast<size_t>(size > 0 ? size : 1), '#');
    int32_t r = encode(size > 0 ? buf.data() : nullptr, size);
    if (result) *result = r;
    return size > 0 ? std::string(buf.data()) : std::string();
}

// Equal, or both NaN.
inline bool same_float(float a, float b) {
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

// Texts that a peer might send by mistake or on purpose: every decoder must
// take them without harm.
inline std::vector<std::string> hostile_texts() {
    std::vector<std::string> t = {
        "",
        ";",
        ",",
        "=",
        "((((",
        "))))",
        "(",
        ")",
        "\\",
        "\\;",
        "a\\",
        "=;=;=",
        ",,,,",
        "x(",
        "x(=",
        "x(y=(",
        "poi=1,",
        "poi=,",
        "poi=1,2,3",
        "seq=",
        "seq=0x",
        "seq=99999999999999999999",
        "igain=1e999",
        "free=1e300PiB",
        "free=-1e300PiB",
        "free=nanB",
        "free=infB",
        "size=x",
        "size=1x",
        "size=99999999999x1",
        "vfr=ntsc",
        "vfr=ntscx",
        "vfr=ntsc1e40",
        "vfr=" + std::string(200, '9'),
        "f(m=",
        "e(m=m(ap=1,",
        "e(m=m(ap",
        "stab(m=std;lat=",
        "z(fmax=;rmax=)",
        "video(size=1x1,",
        "vstream(vfr=,,",
        "srot(m.front=-",
        "ch,ch,ch,ch,ch,g,g",
        "torch=t",
        "torch=0.5tt",
        std::string("a\0b=1", 5),
        std::string(5000, '('),
        std::string(5000, ';'),
        std::string(5000, ','),
    };
    return t;
}
