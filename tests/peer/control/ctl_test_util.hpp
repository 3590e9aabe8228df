// Helpers of the control-text tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

// Runs an encoder into a buffer of the given size and returns the text.
template <typename F> std::string encode_text(F encode, int32_t size = 1024, int32_t* result = nullptr) {
    std::vector<char> buf(static_cast<size_t>(size > 0 ? size : 1), '#');
    int32_t r = encode(size > 0 ? buf.data() : nullptr, size);
    if (result) *result = r;
    return size > 0 ? std::string(buf.data()) : std::string();
}

// A record and the text it encodes to.
template <typename R> struct encode_case {
    const char* name;
    R record;
    const char* text;
};

// Every record encodes to its text.
template <typename R, typename E> void expect_encodes(E encode, std::initializer_list<encode_case<R>> cases) {
    for (const encode_case<R>& c : cases) {
        EXPECT_EQ(encode_text([&](char* b, int32_t s) { return encode(&c.record, b, s); }), c.text) << c.name;
    }
}

// A text and the record it decodes to.
template <typename R> struct decode_case {
    const char* text;
    R record;
};

// Every text decodes to its record, compared by expect_same(got, want, text).
// The record is filled with garbage first: decoders must reset what they do
// not set.
template <typename R, typename D, typename S>
void expect_decodes(D decode, S expect_same, std::initializer_list<decode_case<R>> cases) {
    for (const decode_case<R>& c : cases) {
        R got;
        memset(&got, 0x5A, sizeof got);
        EXPECT_EQ(decode(&got, c.text, -1), 0) << c.text;
        expect_same(got, c.record, c.text);
    }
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
