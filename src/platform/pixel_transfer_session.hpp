// Pixel transfer sessions: copy a whole picture from one pixel buffer into
// another of any supported format and size, converting the pixel format and
// stretching the picture to the destination's size with the session's filter.
//
// Colour: Y'CbCr formats use the BT.709 matrix; '420f' is full range, the
// other Y'CbCr formats video range.
//
// A session keeps the converter of its last transfer and makes a new one when
// the formats or sizes change. One session is used by one thread at a time.
#pragma once

#include "foundation/c3_obj.hpp"
#include "platform/pixel_buffer.hpp"

#include <cstdint>

inline constexpr int32_t PIXEL_TRANSFER_FILTER_BILINEAR = 0;
inline constexpr int32_t PIXEL_TRANSFER_FILTER_BICUBIC = 1;
inline constexpr int32_t PIXEL_TRANSFER_FILTER_LANCZOS = 2;

extern const c3_class pixel_transfer_session_class;

struct _pixel_transfer_converter;

struct pixel_transfer_session : c3_obj {
    int32_t filter = PIXEL_TRANSFER_FILTER_BICUBIC;
    _pixel_transfer_converter* converter = nullptr; // of the last transfer; owned

    pixel_transfer_session() { clazz = &pixel_transfer_session_class; }
    ~pixel_transfer_session() override;
};

// 0, or "illegal argument" for an unknown filter.
int32_t pixel_transfer_session_create(int32_t filter, c3_ref<pixel_transfer_session>* out);
// Converts and scales the whole of src into the whole of dst. 0, or "illegal
// argument" when src and dst are the same buffer, "not supported" when the
// converter cannot be made for the pair.
int32_t pixel_transfer_session_transfer_image(pixel_transfer_session* session, pixel_buffer* src,
                                              pixel_buffer* dst);
