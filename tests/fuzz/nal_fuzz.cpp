// The H.264 unit readers: a sequence parameter set's payload, SEI messages,
// access unit delimiters, and emulation-prevention removal in pieces. The
// first byte picks the parser so that one corpus serves all.
#include "media/avc/avc.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t* p = data + 1;
    const int32_t n = static_cast<int32_t>(size - 1);
    std::vector<uint8_t> rbsp(size);
    int32_t zero_run = data[0] & 3;
    int32_t r = avc_remove_emulation_prevention_three_byte(p, n, nullptr, rbsp.data(), n, nullptr, &zero_run);
    switch (data[0] >> 6) {
    case 0: {
        avc_sps sps;
        avc_decode_sps_rbsp(rbsp.data(), r, &sps);
        break;
    }
    case 1: {
        avc_sei_message messages[8];
        avc_decode_sei_rbsp(rbsp.data(), r, messages, 8);
        break;
    }
    case 2: {
        int32_t type = 0;
        avc_decode_access_unit_delimiter_nalu(p, n, &type);
        break;
    }
    default: {
        // In place, as the recorder does.
        std::vector<uint8_t> copy(p, p + n);
        avc_remove_emulation_prevention_three_byte(copy.data(), n, nullptr, copy.data(), n, nullptr, nullptr);
        break;
    }
    }
    return 0;
}
