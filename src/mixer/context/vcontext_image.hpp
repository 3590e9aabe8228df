// Still pictures for image resources: decoding what a "data:" or "file:" URL
// names, with the orientation that makes it upright.
#pragma once

#include <cstdint>
#include <vector>

// Encoded pictures larger than this are not read.
inline constexpr int64_t VCONTEXT_IMAGE_MAX_ENCODED = 64 * 1024 * 1024;

// A decoded picture: RGBA bytes, top row first, width * 4 bytes a row.
struct vcontext_decoded_image {
    int32_t width = 0;
    int32_t height = 0;
    int32_t alpha_flags = 0; // bit 0 has alpha, bit 1 premultiplied
    std::vector<uint8_t> rgba;
};

// Decodes the picture url names ("data:" with a base64 payload, or "file:"
// naming a regular file). rotation: clockwise degrees (0, 90, 180, 270) that
// make it upright. False (with one log line for oversized or unreadable
// input) when there is no picture.
bool vcontext_load_image_source(const char* url, vcontext_decoded_image* out, int32_t* rotation);
