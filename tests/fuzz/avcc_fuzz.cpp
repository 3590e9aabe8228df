// An AVC decoder configuration record as a stream or a movie brings it: the
// record's header and parameter sets, and the recorder's reading of it (the
// first SPS and the picture size taken from it).
#include "media/avc/avc.hpp"
#include "media/qtf/qtf_input.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int32_t n = static_cast<int32_t>(size);
    avc_avcC_header h{};
    if (avc_avcC_decode(data, n, &h) >= 0) {
        for (int32_t i = 0; i < 32; i++) {
            int32_t offset = 0, nal_size = 0;
            if (avc_avcC_get_sps(data, n, i, &offset, &nal_size) >= 0 && nal_size > 1) {
                std::vector<uint8_t> rbsp(static_cast<size_t>(nal_size));
                int32_t r = avc_remove_emulation_prevention_three_byte(
                    data + offset + 1, nal_size - 1, nullptr, rbsp.data(), nal_size, nullptr, nullptr);
                avc_sps sps;
                avc_decode_sps_rbsp(rbsp.data(), r, &sps);
            }
            avc_avcC_get_pps(data, n, i, &offset, &nal_size);
        }
    }
    c3_ref<qtf_input_avc> input = qtf_input_avc_create();
    c3_ref<mflow_nalu_pushable> pushable = qtf_input_avc_create_pushable(input.get());
    pushable->begin(pushable.get(), data, n);
    pushable->end(pushable.get());
    return 0;
}
