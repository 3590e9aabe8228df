// A real-time value block as a controller sends it in a header extension.
#include "peer/transport/rtv.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ptz_rtv last{0, 0, 0, 0};
    ptz_rtv changed;
    int32_t count = 0;
    const int32_t n = static_cast<int32_t>(size);
    int32_t used = rtv_parse_block(data, n, &last, &changed, &count);
    // A second block after the first, as a repeated packet brings it.
    if (used > 0 && used < n) rtv_parse_block(data + used, n - used, &last, &changed, &count);
    return 0;
}
