// i420_conv: pictures into a planar 4:2:0 (I420) picture, reduced by a whole
// factor on the way: every factor-th sample of every factor-th row is taken
// (point sampling, no filtering), so that reducing costs no separate pass.
//
// A plane is read with a sample step, the distance in bytes between two
// horizontally consecutive samples taken: bi-planar 4:2:0 (NV12) and packed
// 4:2:2 (UYVY) become plain plane copies with steps, as a reduced copy of a
// planar picture is.
//
// The destination is a 'y420' pixel buffer whose size is the reduced size;
// sources must hold factor x that size. The functions run on the caller's
// queue and touch nothing else.
#pragma once

#include "platform/pixel_buffer.hpp"

#include <cstddef>
#include <cstdint>

// Copies width x height samples: destination row i, sample j is
// src[i * src_stride + j * step]. A step of 0 or 1 reads contiguous bytes.
void i420_conv_copy_plane(uint8_t* dst, ptrdiff_t dst_stride, int32_t width, int32_t height,
                          const uint8_t* src, ptrdiff_t src_stride, int32_t step);

// Fills dst from a raw frame of the media-flow video input (layout
// MFLOW_VFRAME_LAYOUT_420_BIPLANAR: plane0 luma, plane1 CbCr, both with
// stride bytes per row; MFLOW_VFRAME_LAYOUT_422_2VUY: plane0 the first Y,
// plane1 the first Cb, plane2 the first Cr of rows of stride bytes).
// 0, or TDU_ERR_NOT_SUPPORTED (not reported) for any other layout.
int32_t i420_conv_from_raw(pixel_buffer* dst, int layout, ptrdiff_t stride, const uint8_t* plane0,
                           const uint8_t* plane1, const uint8_t* plane2, int32_t factor);

// Fills dst from a packed B G R A picture: luma from every factor-th pixel,
// each chroma sample from the mean of the 2 x 2 reduced pixels it covers;
// video-range BT.601, as the camera's '420v' pictures are.
void i420_conv_from_bgra(pixel_buffer* dst, const uint8_t* src, ptrdiff_t stride, int32_t factor);
