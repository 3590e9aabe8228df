// H.264 files read unit by unit: Annex B byte streams, 4-byte length
// prefixes and whole files, each from an in-memory file holding the input.
#include "media/avc/avc.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void read_all(const uint8_t* data, size_t size, int32_t (*reader)(FILE*, uint8_t**, int32_t*, int*)) {
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!f) return;
    uint8_t* buf = nullptr;
    int32_t cap = 0;
    for (int units = 0; units < 10000; units++) {
        int at_end = 0;
        if (reader(f, &buf, &cap, &at_end) < 0 || at_end) break;
    }
    free(buf);
    fclose(f);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    read_all(data, size, avc_nal_read);
    read_all(data, size, avc_nal_read_avc1);
    read_all(data, size, avc_nal_read_full_file);
    return 0;
}
