// Block buffers: a byte sequence made of pieces of memory that the buffer
// references without copying. A piece is either memory the buffer allocated,
// foreign memory handed over with a keeper that is told when the last
// reference to it goes, or a sub-range of another block buffer. Encoded frames,
// audio samples and access units travel through the media layer this way.
//
// A block buffer is built by one thread (create, append, replace) and may be
// read by any thread afterwards; the reference counts are atomic.
#pragma once

#include "foundation/c3_obj.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

extern const c3_class block_buffer_class;
extern const c3_class _block_memory_class;

// Told once, with the memory it was given for, when no block buffer
// references that memory any more. A keeper with no release function leaves
// the memory alone (the caller keeps it alive long enough).
struct block_buffer_keeper {
    void (*release)(void* ctx, void* memory, size_t size);
    void* ctx;
};

// One allocation or one piece of foreign memory, shared by the pieces of
// every buffer that references it.
struct _block_memory : c3_obj {
    void* memory = nullptr;
    size_t size = 0;
    block_buffer_keeper keeper{}; // release NULL: nothing to do
    bool owned = false;           // allocated by the block buffer
    _block_memory() { clazz = &_block_memory_class; }
    ~_block_memory() override;
};

struct block_buffer : c3_obj {
    struct piece {
        c3_ref<_block_memory> memory;
        uint8_t* data; // first byte of the piece
        size_t length;
    };
    std::vector<piece> pieces;
    size_t length = 0; // sum of the pieces' lengths

    block_buffer() { clazz = &block_buffer_class; }
};

// An empty buffer with room for sub_block_capacity pieces.
c3_ref<block_buffer> block_buffer_create_empty(int32_t sub_block_capacity);

// A buffer of one piece: bytes [offset, offset + data_length) of a memory block
// of block_length bytes. memory NULL: the buffer allocates the block itself
// (contents unset; fill it with block_buffer_replace_data_bytes) and keeper is
// ignored. Otherwise the memory is the caller's, released through keeper (may
// be NULL) when the last reference goes. 0 and *out set, or "illegal
// argument" when the range lies outside the block or is empty; the keeper is
// then not called.
int32_t block_buffer_create_with_memory_block(void* memory, size_t block_length,
                                              const block_buffer_keeper* keeper, size_t offset,
                                              size_t data_length, c3_ref<block_buffer>* out);
// The same appended to an existing buffer: 0 or "illegal argument".
int32_t block_buffer_append_memory_block(block_buffer* bb, void* memory, size_t block_length,
                                         const block_buffer_keeper* keeper, size_t offset,
                                         size_t data_length);

// A buffer (or an appended piece) referencing bytes [offset, offset +
// data_length) of target without copying; the bytes stay alive while
// referenced. data_length 0 means "to the end of target". A range outside
// target is "illegal argument".
int32_t block_buffer_create_with_buffer_reference(block_buffer* target, size_t offset, size_t data_length,
                                                  c3_ref<block_buffer>* out);
int32_t block_buffer_append_buffer_reference(block_buffer* bb, block_buffer* target, size_t offset,
                                             size_t data_length);

inline size_t block_buffer_get_data_length(const block_buffer* bb) {
    return bb->length;
}

// The contiguous bytes at offset: *pointer, how many bytes follow it in the
// same piece (*length_at_offset) and the buffer's total length; each output
// may be NULL. An offset at or beyond the end is "illegal argument".
int32_t block_buffer_get_data_pointer(const block_buffer* bb, size_t offset, size_t* length_at_offset,
                                      size_t* total_length, uint8_t** pointer);
// Copies length bytes from offset into dest ("illegal argument" when the range
// does not lie in the buffer).
int32_t block_buffer_copy_data_bytes(const block_buffer* bb, size_t offset, size_t length, void* dest);
// Overwrites length bytes from offset with src; same range rule.
int32_t block_buffer_replace_data_bytes(block_buffer* bb, const void* src, size_t offset, size_t length);
// True when [offset, offset + length) lies in one piece.
bool block_buffer_is_range_contiguous(const block_buffer* bb, size_t offset, size_t length);
