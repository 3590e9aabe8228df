// Image bytes through a "data:" URL: the decoder of still pictures must give
// a picture of the size it reports or no picture, never crash or hang.
#include "foundation/tdu_enc.hpp"
#include "mixer/context/vcontext_image.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    // The first byte picks the media type hint.
    static const char* const k_types[] = {"image/png", "image/jpeg", "image/gif", "application/octet-stream"};
    const char* type = size > 0 ? k_types[data[0] % 4] : k_types[3];
    std::string url = std::string("data:") + type + ";base64,";
    const size_t at = url.size();
    url.resize(at + size * 4 / 3 + 8);
    const int32_t n = size > 0 ? static_cast<int32_t>(size - 1) : 0;
    tdu_base64_encode(size > 0 ? data + 1 : data, n, &url[at], static_cast<int32_t>(url.size() - at));
    url.resize(at + std::char_traits<char>::length(url.c_str() + at));
    vcontext_decoded_image img;
    int32_t rotation = -1;
    if (vcontext_load_image_source(url.c_str(), &img, &rotation)) {
        if (img.rgba.size() != static_cast<size_t>(img.width) * img.height * 4) abort();
        if (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270) abort();
    }
    return 0;
}
