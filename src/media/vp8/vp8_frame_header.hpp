// The VP8 frame header as far as a receiver needs it to cut a frame into its
// partitions: the frame tag, and the start of the first partition read with
// a boolean decoder up to the number of DCT partitions. Partition 0 of a
// frame, as the RTP payload and the decoder's input fragments carry it, runs
// from the first byte of the frame to the first DCT partition: the tag (and
// for key frames the start code and the size), the first partition and the
// table of the DCT partitions' sizes.
//
// Plain functions over caller-owned memory; the bytes are untrusted: every
// read is bounds-checked, and bits the data does not hold read as zeros.
#pragma once

#include <cstdint>

inline constexpr int32_t VP8_MAX_DCT_PARTITIONS = 8;

struct vp8_frame_header {
    bool key_frame;
    int32_t header_size;       // 10 for key frames, 3 otherwise
    int32_t first_part_size;   // from the frame tag
    int32_t log2_partitions;   // log2_nbr_of_dct_partitions: 0 to 3
    int64_t partition0_extent; // bytes from the frame's start to its first DCT partition
};

// Reads the header from the frame's first bytes (all of the frame, or only
// its first packet's payload). 0, or TDU_ERR_BAD_FORMAT when the data is
// shorter than the frame tag (3 bytes; 10 for a key frame).
int32_t vp8_frame_header_read(const uint8_t* data, int32_t size, vp8_frame_header* out);

// Cuts one whole frame into partition 0 and its DCT partitions (the last one
// takes the rest of the frame): the number of partitions (2 to 9) with each
// one's offset and size, or TDU_ERR_BAD_FORMAT when the header or the size
// table does not fit the frame.
int32_t vp8_frame_partitions(const uint8_t* data, int32_t size, int32_t offsets[9], int32_t sizes[9]);
