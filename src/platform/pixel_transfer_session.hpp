// Pixel transfer sessions: copy a whole picture from one pixel buffer into
// another of any supported format and size, converting the pixel format and
// stretching the picture to the destination's size with the session's filter.
//
// Colour: Y'CbCr formats use the session's matrix (BT.709 unless set);
// '420f' is full range, the other Y'CbCr formats video range.
//
// BGRA to '420v' or '420f' of the same size, the conversion in front of an
// encoder, is done directly (each 2x2 block gives its four luma values and
// one chroma pair from the block's mean colour); every other pair, and
// every change of size, goes through the general scaler.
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

inline constexpr int32_t PIXEL_TRANSFER_YCBCR_MATRIX_ITU_R_709_2 = 709;
inline constexpr int32_t PIXEL_TRANSFER_YCBCR_MATRIX_ITU_R_601_4 = 601;

extern const c3_class pixel_transfer_session_class;

struct _pixel_transfer_converter;

struct pixel_transfer_session : c3_obj {
    int32_t filter = PIXEL_TRANSFER_FILTER_BICUBIC;
    int32_t ycbcr_matrix = PIXEL_TRANSFER_YCBCR_MATRIX_ITU_R_709_2;
    _pixel_transfer_converter* converter = nullptr; // of the last transfer; owned

    pixel_transfer_session() { clazz = &pixel_transfer_session_class; }
    ~pixel_transfer_session() override;
};

// 0, or "illegal argument" for an unknown filter.
int32_t pixel_transfer_session_create(int32_t filter, c3_ref<pixel_transfer_session>* out);
// The matrix of the Y'CbCr side of later transfers (PIXEL_TRANSFER_YCBCR_MATRIX_*):
// the one the pictures' consumer says they are in. 0, or "illegal argument".
int32_t pixel_transfer_session_set_ycbcr_matrix(pixel_transfer_session* session, int32_t matrix);
// Converts and scales the whole of src into the whole of dst. 0, or "illegal
// argument" when src and dst are the same buffer, "not supported" when the
// converter cannot be made for the pair.
int32_t pixel_transfer_session_transfer_image(pixel_transfer_session* session, pixel_buffer* src,
                                              pixel_buffer* dst);
