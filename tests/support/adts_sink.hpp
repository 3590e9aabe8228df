// An AAC output that collects what an encoder delivers: the ES descriptor and
// priming from begin, the start time, each access unit behind an ADTS header
// made from the descriptor's AudioSpecificConfig, and the order of the calls.
// Used by the aac_encode test program and the encoder tests.
#pragma once

#include "media/aac/aac_util.hpp"
#include "media/aac/adts_util.hpp"
#include "media/mflow/mflow.hpp"
#include "media/mflow/mflow_pcm.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace media_test {

struct adts_sink : c3_obj {
    std::vector<uint8_t> descriptor;
    int32_t priming = -1;
    int64_t start_us = -1;
    aac_esd_info info{};
    bool usable = false; // the descriptor decoded
    bool failed = false; // an access unit could not be framed
    int units = 0;
    std::vector<uint8_t> adts;
    std::vector<std::string> calls; // "begin", "start", "push", "end"

    static adts_sink* of(mflow_aac_pushable* p) { return static_cast<adts_sink*>(p->owner.get()); }

    // A pushable whose owner is this sink.
    c3_ref<mflow_aac_pushable> pushable() {
        c3_ref<mflow_aac_pushable> p = mflow_aac_pushable_create();
        mflow_aac_pushable_set_owner(p.get(), this);
        p->begin = [](mflow_aac_pushable* p, const uint8_t* es, int size, int32_t priming) {
            adts_sink* s = of(p);
            s->calls.push_back("begin");
            s->descriptor.assign(es, es + size);
            s->priming = priming;
            s->usable = es && aac_decode_elementary_stream_descriptor(es, size, &s->info) == 0 &&
                        s->info.dec_specific_info_length > 0;
        };
        p->start = [](mflow_aac_pushable* p, int64_t start_us) {
            of(p)->calls.push_back("start");
            of(p)->start_us = start_us;
        };
        p->push = [](mflow_aac_pushable* p, mflow_aac_buf* buf) {
            adts_sink* s = of(p);
            s->calls.push_back("push");
            const aac_audio_specific_config& c = s->info.config;
            uint8_t header[7];
            if (!s->usable || adts_encode_frame_header(header, c.audioObjectType, c.samplingFrequencyIndex,
                                                       c.channelConfiguration, buf->used) != 0) {
                s->failed = true;
                return;
            }
            s->adts.insert(s->adts.end(), header, header + 7);
            s->adts.insert(s->adts.end(), buf->data, buf->data + buf->used);
            s->units++;
        };
        p->end = [](mflow_aac_pushable* p) { of(p)->calls.push_back("end"); };
        return p;
    }
};

} // namespace media_test
