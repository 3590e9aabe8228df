/*
 * Keeps a byte sequence as an ordered list of pieces, each a pointer and length into a
 * reference-counted memory block. Appending adds pieces, either over a new block or over blocks
 * that another buffer already uses, and the block's destructor frees or hands back the memory
 * after the last piece lets go. Reads and writes first check the range against the total length,
 * then locate the starting piece and step through the following ones. That stepping has no bounds
 * check of its own, so the total must stay equal to the sum of the piece lengths.
 */
#include "platform/block_buffer.hpp"

#include "foundation/tdu_err.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

const c3_class block_buffer_class = {"block_buffer", &c3_obj_class};
const c3_class _block_memory_class = {"block_memory", &c3_obj_class};

// Memory from malloc is freed here, while foreign memory goes to its keeper with the start and
// size of the whole block, whatever part the pieces covered. Without a release function nothing
// happens to it.
_block_memory::~_block_memory() {
    if (owned) {
        free(memory);
    } else if (keeper.release) {
        keeper.release(keeper.ctx, memory, size);
    }
}

namespace {

c3_ref<block_buffer> _new_buffer() {
    auto* bb = new (std::nothrow) block_buffer();
    if (!bb) TDU_FATAL(tdu_err_from_sys(ENOMEM), "%s", "cannot alloc block_buffer object");
    return c3_ref<block_buffer>::adopt(bb);
}

// Index of the piece holding byte `offset` and the offset inside it.
bool _find(const block_buffer* bb, size_t offset, size_t* index, size_t* inner) {
    // Adds up piece lengths until the running end passes the offset. With pieces of 10 and 20
    // bytes, offset 12 gives index 1 and inner 2, and offset 10 gives index 1 and inner 0. An
    // offset equal to the total length is not found, and the outputs then keep their values.
    size_t start = 0;
    for (size_t i = 0; i < bb->pieces.size(); i++) {
        size_t n = bb->pieces[i].length;
        if (offset < start + n) {
            *index = i;
            *inner = offset - start;
            return true;
        }
        start += n;
    }
    return false;
}

// Subtracting after the first comparison avoids offset + length, which could wrap around for huge
// values. An empty range passes, even one right at the end of the buffer.
bool _range_ok(const block_buffer* bb, size_t offset, size_t length) {
    return offset <= bb->length && length <= bb->length - offset;
}

} // namespace

c3_ref<block_buffer> block_buffer_create_empty(int32_t sub_block_capacity) {
    auto bb = _new_buffer();
    // A negative capacity must not reach the cast, where it would become an enormous size. The
    // value only reserves room, so more pieces can still be appended later.
    if (sub_block_capacity > 0) bb->pieces.reserve(static_cast<size_t>(sub_block_capacity));
    return bb;
}

int32_t block_buffer_append_memory_block(block_buffer* bb, void* memory, size_t block_length,
                                         const block_buffer_keeper* keeper, size_t offset,
                                         size_t data_length) {
    // The range is checked before a block object exists, so on this error the keeper has not been
    // stored and cannot be called.
    if (!bb || data_length == 0 || offset > block_length || data_length > block_length - offset)
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "block_buffer: range %zu+%zu outside a block of %zu bytes",
                       offset, data_length, block_length);
    auto* m = new (std::nothrow) _block_memory();
    if (!m) TDU_FATAL(tdu_err_from_sys(ENOMEM), "%s", "cannot alloc block_buffer memory");
    auto mem = c3_ref<_block_memory>::adopt(m);
    if (!memory) {
        // malloc alignment (16 bytes) suits the float and SIMD users.
        memory = malloc(block_length);
        if (!memory)
            TDU_FATAL(tdu_err_from_sys(ENOMEM), "cannot alloc block_buffer memory (%zu bytes)", block_length);
        // Marks the block for free() in the destructor; the keeper stays empty on this path.
        m->owned = true;
    } else if (keeper) {
        m->keeper = *keeper;
    }
    // The block records the start of the memory, not the start of the piece, because free and the
    // keeper need the original pointer. Only the piece's data pointer includes the offset.
    m->memory = memory;
    m->size = block_length;
    bb->pieces.push_back({std::move(mem), static_cast<uint8_t*>(memory) + offset, data_length});
    bb->length += data_length;
    return 0;
}

int32_t block_buffer_create_with_memory_block(void* memory, size_t block_length,
                                              const block_buffer_keeper* keeper, size_t offset,
                                              size_t data_length, c3_ref<block_buffer>* out) {
    auto bb = _new_buffer();
    int32_t rv =
        block_buffer_append_memory_block(bb.get(), memory, block_length, keeper, offset, data_length);
    // *out is assigned only after the append succeeds, so a failure leaves the caller's reference
    // as it was.
    if (rv < 0) return TDU_ERR_PASS(rv, "%s", "cannot create block_buffer");
    *out = std::move(bb);
    return 0;
}

int32_t block_buffer_append_buffer_reference(block_buffer* bb, block_buffer* target, size_t offset,
                                             size_t data_length) {
    if (!bb || !target || data_length == 0 || !_range_ok(target, offset, data_length))
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT,
                       "block_buffer: reference %zu+%zu outside a buffer of %zu bytes", offset, data_length,
                       target ? target->length : 0);
    size_t index = 0, inner = 0;
    // The result needs no test: a non-empty range that fits the target starts below its length, so
    // a piece is found.
    _find(target, offset, &index, &inner);
    // Taken from the target first: bb and target may be the same buffer.
    std::vector<block_buffer::piece> add;
    // Only the first piece is entered part-way; inner is 0 from then on. For pieces of 10 and 20
    // bytes, offset 8 and length 7 give 2 bytes from the first and 5 from the second.
    for (size_t left = data_length; left > 0; index++, inner = 0) {
        const auto& p = target->pieces[index];
        size_t n = p.length - inner < left ? p.length - inner : left;
        // The new piece holds the memory block itself and not the target, so the bytes outlive the
        // target, and pieces appended to the target later do not show up here.
        add.push_back({p.memory, p.data + inner, n});
        left -= n;
    }
    // Growing bb->pieces may move its elements, which would invalidate p in the loop above if both
    // buffers were the same.
    for (auto& p : add)
        bb->pieces.push_back(std::move(p));
    bb->length += data_length;
    return 0;
}

int32_t block_buffer_create_with_buffer_reference(block_buffer* target, size_t offset, size_t data_length,
                                                  c3_ref<block_buffer>* out) {
    auto bb = _new_buffer();
    int32_t rv = block_buffer_append_buffer_reference(bb.get(), target, offset, data_length);
    if (rv < 0) return TDU_ERR_PASS(rv, "%s", "cannot create block_buffer");
    *out = std::move(bb);
    return 0;
}

int32_t block_buffer_get_data_pointer(const block_buffer* bb, size_t offset, size_t* length_at_offset,
                                      size_t* total_length, uint8_t** pointer) {
    size_t index = 0, inner = 0;
    if (!bb || !_find(bb, offset, &index, &inner))
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "block_buffer: offset %zu outside a buffer of %zu bytes",
                       offset, bb ? bb->length : 0);
    const auto& p = bb->pieces[index];
    // A caller can step through the buffer by adding this length to offset until it reaches the
    // total.
    if (length_at_offset) *length_at_offset = p.length - inner;
    if (total_length) *total_length = bb->length;
    if (pointer) *pointer = p.data + inner;
    return 0;
}

namespace {

// Calls fn(piece pointer, n, position in the range) over [offset, offset + length).
template <typename F> void _walk(const block_buffer* bb, size_t offset, size_t length, F&& fn) {
    size_t index = 0, inner = 0;
    // An empty range at the very end passes the range check but has no piece, so it ends here
    // without calling fn. This is also why a null dest or src is accepted when length is 0.
    if (length == 0 || !_find(bb, offset, &index, &inner)) return;
    for (size_t done = 0; done < length; index++, inner = 0) {
        const auto& p = bb->pieces[index];
        size_t n = p.length - inner < length - done ? p.length - inner : length - done;
        // The third argument is the distance from the start of the range, which lets the callbacks
        // index the flat side of the copy directly.
        fn(p.data + inner, n, done);
        done += n;
    }
}

} // namespace

int32_t block_buffer_copy_data_bytes(const block_buffer* bb, size_t offset, size_t length, void* dest) {
    if (!bb || !_range_ok(bb, offset, length) || (length && !dest))
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT,
                       "block_buffer: copy of %zu+%zu outside a buffer of %zu bytes", offset, length,
                       bb ? bb->length : 0);
    auto* out = static_cast<uint8_t*>(dest);
    _walk(bb, offset, length, [out](uint8_t* p, size_t n, size_t at) { memcpy(out + at, p, n); });
    return 0;
}

int32_t block_buffer_replace_data_bytes(block_buffer* bb, const void* src, size_t offset, size_t length) {
    if (!bb || !_range_ok(bb, offset, length) || (length && !src))
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT,
                       "block_buffer: write of %zu+%zu outside a buffer of %zu bytes", offset, length,
                       bb ? bb->length : 0);
    auto* in = static_cast<const uint8_t*>(src);
    // The bytes are written into the shared block, so every buffer that references the same memory
    // sees the change.
    _walk(bb, offset, length, [in](uint8_t* p, size_t n, size_t at) { memcpy(p, in + at, n); });
    return 0;
}

bool block_buffer_is_range_contiguous(const block_buffer* bb, size_t offset, size_t length) {
    size_t index = 0, inner = 0;
    if (!bb || !_range_ok(bb, offset, length) || !_find(bb, offset, &index, &inner)) return false;
    // Contiguity is judged by piece: a range that crosses into a second piece gives false even if
    // the two happen to be adjacent in memory.
    return bb->pieces[index].length - inner >= length;
}
