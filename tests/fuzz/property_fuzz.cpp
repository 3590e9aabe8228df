// A "key=value" property file as found on disk: the file is written once per
// input and read for a few keys.
#include "foundation/tdu_property.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // In memory where the system offers it: one file is written per input.
    static const std::string path = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                                    "/mirevo-property-fuzz-" + std::to_string(getpid());
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    char value[256];
    for (const char* key : {"name", "mid", "a", "", "key with space"})
        tdu_get_property(path.c_str(), key, value, sizeof value);
    return 0;
}
