// Easing curves: 32 curves from a progress t (normally 0 to 1) to an eased
// value, addressed by id and by name. Ids and names are stored in templates
// and property bundles, so both are fixed. Single-precision arithmetic.
#pragma once

#include <cstdint>

using easing_fn = float (*)(float t);

inline constexpr int32_t EASING_COUNT = 32;

// The id of the first curve with that name (exact, case-sensitive); 0 when
// none has it (also for "unknown").
int32_t easing_find(const char* name);
// The curve's name; NULL for an id outside 0..31.
const char* easing_name(int32_t id);
// The curve; NULL for id 0 and for ids outside 1..31.
easing_fn easing_func(int32_t id);

float linear(float t);
float easeInSine(float t);
float easeOutSine(float t);
float easeInOutSine(float t);
float easeInQuad(float t);
float easeOutQuad(float t);
float easeInOutQuad(float t);
float easeInCubic(float t);
float easeOutCubic(float t);
float easeInOutCubic(float t);
float easeInQuart(float t);
float easeOutQuart(float t);
float easeInOutQuart(float t);
float easeInQuint(float t);
float easeOutQuint(float t);
float easeInOutQuint(float t);
float easeInExpo(float t);
float easeOutExpo(float t);
float easeInOutExpo(float t);
float easeInCirc(float t);
float easeOutCirc(float t);
float easeInOutCirc(float t);
float easeInBack(float t);
float easeOutBack(float t);
float easeInOutBack(float t);
float easeInElastic(float t);
float easeOutElastic(float t);
float easeInOutElastic(float t);
float easeInBounce(float t);
float easeOutBounce(float t);
float easeInOutBounce(float t);
