// The MPEG clock fields (a PES time stamp, a pack header's system clock
// reference) at every position of the input, each from a buffer of exactly
// its size, and the hexadecimal dump of the whole input.
#include "foundation/tdu_log.hpp"
#include "source/service/mpeg_util.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The dump's lines are taken and dropped: formatting them is the test.
    static const bool quiet = [] {
        tdu_log_set_hook([](const char*, int, const char*, void*) {}, nullptr);
        return true;
    }();
    (void)quiet;
    if (size > 4096) return 0;
    for (size_t i = 0; i + 6 <= size; i++) {
        std::unique_ptr<uint8_t[]> pes(new uint8_t[5]), scr(new uint8_t[6]);
        memcpy(pes.get(), data + i, 5);
        memcpy(scr.get(), data + i, 6);
        if (!(mpeg_pes_ts_seconds(pes.get()) >= 0) || !(mpeg_pack_scr_seconds(scr.get()) >= 0))
            __builtin_trap();
    }
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    memcpy(copy.get(), data, size);
    hex_dump(copy.get(), static_cast<int32_t>(size));
    return 0;
}
