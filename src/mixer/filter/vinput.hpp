// A source filter showing one input channel of the mixer context: the
// frames that other components hand into channel 0 to 10, or the black
// frame of the dummy channel (-1). Its properties are the reframing ones:
// "reframing_mode", "outer_fill_mode" and "outer_fill_color".
#pragma once

#include "mixer/filter/vsource.hpp"

#include <cstdint>

extern const c3_class vinput_class;

struct vinput : vsource {
    vfilter_prop* _props[3] = {nullptr, nullptr, nullptr};

    vinput() { clazz = &vinput_class; }
};

// A vinput of `vout` on context channel `channel`. A channel outside -1..10
// shows the black frame of the dummy channel, with one log line.
c3_ref<vinput> vinput_create(voutput* vout, int32_t channel);
void vinput_init(vinput* self, voutput* vout, int32_t channel);
