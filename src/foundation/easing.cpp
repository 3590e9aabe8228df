/*
 * Computes eased values from a progress t and finds a curve by id or name. The curves are pure
 * functions with no shared state, so they can be called from several threads at once. A constant
 * table ties each id, which is the index, to a name and a function: easing_find turns a name into
 * an id, and easing_func turns that id into a function to call. No curve clamps t, so a caller
 * that needs 0 to 1 must clamp it first.
 */
#include "foundation/easing.hpp"

#include <cmath>
#include <cstring>

namespace {

constexpr float _PI = 3.1415927f;
constexpr float _PI_2 = _PI / 2;
constexpr float _13_PI_2 = 20.420353f; // 13 pi / 2

struct _entry {
    const char* name;
    easing_fn fn;
};

} // namespace

float linear(float t) {
    return t;
}
float easeInSine(float t) {
    return sinf((t - 1) * _PI_2) + 1;
}
float easeOutSine(float t) {
    return sinf(t * _PI_2);
}
float easeInOutSine(float t) {
    return 0.5f * (1 - cosf(_PI * t));
}
float easeInQuad(float t) {
    return t * t;
}
float easeOutQuad(float t) {
    return -(t * (t - 2));
}
// The halves meet at t = 0.5, where both formulas give 0.5.
float easeInOutQuad(float t) {
    return t < 0.5f ? 2 * t * t : (-2 * t * t) + (4 * t) - 1;
}
float easeInCubic(float t) {
    return t * t * t;
}
float easeOutCubic(float t) {
    float f = t - 1;
    return f * f * f + 1;
}
float easeInOutCubic(float t) {
    if (t < 0.5f) return 4 * t * t * t;
    float f = 2 * t - 2;
    return 0.5f * f * f * f + 1;
}
float easeInQuart(float t) {
    return t * t * t * t;
}
// The factor (1 - t) is -f, so the product is -f^4: t = 0.5 gives 1 - 0.0625 = 0.9375.
float easeOutQuart(float t) {
    float f = t - 1;
    return f * f * f * (1 - t) + 1;
}
float easeInOutQuart(float t) {
    if (t < 0.5f) return 8 * t * t * t * t;
    float f = t - 1;
    return -8 * f * f * f * f + 1;
}
float easeInQuint(float t) {
    return t * t * t * t * t;
}
float easeOutQuint(float t) {
    float f = t - 1;
    return f * f * f * f * f + 1;
}
float easeInOutQuint(float t) {
    if (t < 0.5f) return 16 * t * t * t * t * t;
    float f = 2 * t - 2;
    return 0.5f * f * f * f * f * f + 1;
}
// The formula alone gives 2^-10, about 0.001, at t = 0; the exact test makes the curve start at 0.
float easeInExpo(float t) {
    return t == 0.0f ? t : exp2f(10 * (t - 1));
}
float easeOutExpo(float t) {
    return t == 1.0f ? t : 1 - exp2f(-10 * t);
}
float easeInOutExpo(float t) {
    if (t == 0.0f || t == 1.0f) return t;
    if (t < 0.5f) return 0.5f * exp2f(20 * t - 10);
    return -0.5f * exp2f(-20 * t + 10) + 1;
}
// Needs t within -1 to 1, else the root of a negative number yields NaN.
float easeInCirc(float t) {
    return 1 - sqrtf(1 - t * t);
}
float easeOutCirc(float t) {
    return sqrtf((2 - t) * t);
}
float easeInOutCirc(float t) {
    if (t < 0.5f) return 0.5f * (1 - sqrtf(1 - 4 * (t * t)));
    return 0.5f * (sqrtf(-((2 * t) - 3) * ((2 * t) - 1)) + 1);
}
// Dips below 0 on the way: t = 0.5 gives 0.125 - 0.5 = -0.375. Users of the result must accept
// values outside 0 to 1.
float easeInBack(float t) {
    return t * t * t - t * sinf(t * _PI);
}
float easeOutBack(float t) {
    float f = 1 - t;
    return 1 - (f * f * f - f * sinf(f * _PI));
}
float easeInOutBack(float t) {
    if (t < 0.5f) {
        float f = 2 * t;
        return 0.5f * (f * f * f - f * sinf(f * _PI));
    }
    float f = 1 - (2 * t - 1);
    return 0.5f * (1 - (f * f * f - f * sinf(f * _PI))) + 0.5f;
}
// The sine factor is 1 at t = 1, as 13 pi / 2 is a quarter turn past three full turns, so the
// curve ends at 1.
float easeInElastic(float t) {
    return sinf(_13_PI_2 * t) * exp2f(10 * (t - 1));
}
float easeOutElastic(float t) {
    return sinf(-_13_PI_2 * (t + 1)) * exp2f(-10 * t) + 1;
}
float easeInOutElastic(float t) {
    if (t < 0.5f) return 0.5f * sinf(_13_PI_2 * (2 * t)) * exp2f(10 * ((2 * t) - 1));
    return 0.5f * (sinf(-_13_PI_2 * (2 * t)) * exp2f(-10 * (2 * t - 1)) + 2);
}
// Four parabolas that meet at 1, at t = 4/11, 8/11 and 0.9; the second one dips to 0.7 between its
// ends. Changing a coefficient or a limit alone makes the curve jump.
float easeOutBounce(float t) {
    if (t < 0.36363637f) return (121 * 0.0625f * t * t);
    if (t < 0.72727275f) return (9.075f * t * t) - (9.9f * t) + 3.4f;
    if (t < 0.9f) return (12.066482f * t * t) - (19.635458f * t) + 8.898061f;
    return (10.8f * t * t) - (20.52f * t) + 10.72f;
}
float easeInBounce(float t) {
    return 1 - easeOutBounce(1 - t);
}
float easeInOutBounce(float t) {
    if (t < 0.5f) return 0.5f * easeInBounce(t * 2);
    return 0.5f * easeOutBounce(t * 2 - 1) + 0.5f;
}

namespace {

// The position is the id, so an insertion in the middle renumbers what follows. Each slot needs a
// name, because easing_find passes it to strcmp.
const _entry _table[EASING_COUNT] = {
    {"unknown", nullptr},
    {"linear", linear},
    {"easeInSine", easeInSine},
    {"easeOutSine", easeOutSine},
    {"easeInOutSine", easeInOutSine},
    {"easeInQuad", easeInQuad},
    {"easeOutQuad", easeOutQuad},
    {"easeInOutQuad", easeInOutQuad},
    {"easeInCubic", easeInCubic},
    {"easeOutCubic", easeOutCubic},
    {"easeInOutCubic", easeInOutCubic},
    {"easeInQuart", easeInQuart},
    {"easeOutQuart", easeOutQuart},
    {"easeInOutQuart", easeInOutQuart},
    {"easeInQuint", easeInQuint},
    {"easeOutQuint", easeOutQuint},
    {"easeInOutQuint", easeInOutQuint},
    {"easeInExpo", easeInExpo},
    {"easeOutExpo", easeOutExpo},
    {"easeInOutExpo", easeInOutExpo},
    {"easeInCirc", easeInCirc},
    {"easeOutCirc", easeOutCirc},
    {"easeInOutCirc", easeInOutCirc},
    {"easeInBack", easeInBack},
    {"easeOutBack", easeOutBack},
    {"easeInOutBack", easeInOutBack},
    {"easeInElastic", easeInElastic},
    {"easeOutElastic", easeOutElastic},
    {"easeInOutElastic", easeInOutElastic},
    {"easeInBounce", easeInBounce},
    {"easeOutBounce", easeOutBounce},
    {"easeInOutBounce", easeInOutBounce},
};

} // namespace

int32_t easing_find(const char* name) {
    if (!name) return 0;
    // Starts at 1 because 0 is the answer for no match.
    for (int32_t id = 1; id < EASING_COUNT; id++) {
        if (!strcmp(_table[id].name, name)) return id;
    }
    return 0;
}

const char* easing_name(int32_t id) {
    return id >= 0 && id < EASING_COUNT ? _table[id].name : nullptr;
}

easing_fn easing_func(int32_t id) {
    return id >= 0 && id < EASING_COUNT ? _table[id].fn : nullptr;
}
