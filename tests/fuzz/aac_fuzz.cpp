// The AAC configuration readers: an AudioSpecificConfig, an ES descriptor
// chain (the body of an "esds" atom) and ADTS frame headers in a stream.
#include "media/aac/aac_util.hpp"
#include "media/aac/adts_util.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int32_t n = static_cast<int32_t>(size);
    aac_audio_specific_config config{};
    if (aac_decode_audio_specific_config(data, n, &config) >= 0) aac_get_sample_rate(&config);
    aac_esd_info info{};
    aac_decode_elementary_stream_descriptor(data, n, &info);
    // ADTS frames one after the other, as a stream holds them.
    int32_t at = 0;
    for (int frames = 0; frames < 1000 && at < n; frames++) {
        int32_t payload = 0, blocks = 0;
        adts_decode_frame_header(data + at, n - at, 1, &payload, &blocks);
        int32_t frame = adts_decode_frame_size(data + at, n - at);
        if (frame <= 0) break;
        at += frame;
    }
    return 0;
}
