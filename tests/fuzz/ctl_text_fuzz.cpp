// Every decoder of the control texts a peer sends (camera and audio
// control, PTZ, storage, battery, rotation, source and recording
// configuration, configuration-switch capabilities).
#include "support/ctl_decode_all.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ctl_decode_all(reinterpret_cast<const char*>(data), size);
    return 0;
}
