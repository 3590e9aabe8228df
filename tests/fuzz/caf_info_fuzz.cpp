// A CAF file on disk brings its chunk list and information chunk: the
// reader of the information pairs walks every chunk header the file claims.
#include "platform/audio_file.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The reader opens paths: the bytes go into an in-memory file.
    int fd = memfd_create("caf_info_fuzz", 0);
    if (fd < 0) return 0;
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    std::vector<std::pair<std::string, std::string>> pairs;
    audio_file_read_info(path.c_str(), &pairs);
    close(fd);
    return 0;
}
