/*
 * Allocates the float and byte buffers of the audio path and the pools that recycle them. Samples
 * a buffer owns go with a nonzero max, samples it borrows with a max of 0, and the destructors
 * rely on that split to decide what may be freed. The pools build entries through their
 * create_entry overrides. For captured audio, get_segment reads a sample buffer into the pool's
 * scratch list, attaches the block buffer to one entry per channel and hands the entries to the
 * caller; their last release drops the block buffer before the entry can be reused.
 */
#include "media/mflow/mflow_pcm.hpp"

#include "foundation/tdu_err.hpp"

#include <cerrno>
#include <cstdlib>
#include <new>

const c3_class mflow_pcm_buf_class = {"mflow_pcm_buf", nullptr};
const c3_class mflow_pcm_buf_cm_class = {"mflow_pcm_buf_cm", nullptr};
const c3_class mflow_pcm_buf_pool_class = {"mflow_pcm_buf_pool", nullptr};
const c3_class mflow_pcm_buf_cm_pool_class = {"mflow_pcm_buf_cm_pool", nullptr};
const c3_class mflow_aac_buf_class = {"mflow_aac_buf", nullptr};
const c3_class mflow_aac_buf_pool_class = {"mflow_aac_buf_pool", nullptr};

namespace {

// Allocates without exceptions, so that a failure ends in TDU_FATAL with the caller's message. The
// callers adopt the result without a check of their own.
template <typename T, typename... A> T* _new(const char* message, A... args) {
    T* p = new (std::nothrow) T(args...);
    if (!p) TDU_FATAL(tdu_err_from_sys(ENOMEM), "%s", message);
    return p;
}

} // namespace

// ---- PCM buffers --------------------------------------------------------------
mflow_pcm_buf::mflow_pcm_buf(int32_t slen) {
    clazz = &mflow_pcm_buf_class;
    mflow_pcm_buf_resize(this, slen);
}

mflow_pcm_buf::~mflow_pcm_buf() {
    // Samples with a max of 0 belong to someone else, and passing them to free would corrupt the
    // heap. A subclass that borrows memory has to clear samples before this destructor runs.
    TDU_ASSERT(!(samples && !max));
    free(samples);
}

c3_ref<mflow_pcm_buf> mflow_pcm_buf_create(int32_t slen) {
    return c3_ref<mflow_pcm_buf>::adopt(_new<mflow_pcm_buf>("cannot alloc mflow_pcm_buf object", slen));
}

// Must not be called while anyone still reads the old samples, since they are freed even when the
// new length is the same. Pointer and capacity are cleared first, so a length of 0 leaves a
// consistent empty buffer.
void mflow_pcm_buf_resize(mflow_pcm_buf* b, int32_t slen) {
    TDU_ASSERT(slen >= 0);
    free(b->samples);
    b->samples = nullptr;
    b->max = 0;
    if (slen == 0) return;
    b->samples = static_cast<float*>(calloc(static_cast<size_t>(slen), sizeof(float)));
    if (!b->samples)
        TDU_FATAL(tdu_err_from_sys(ENOMEM), "cannot alloc mflow_pcm_buf samples (slen=%d)", slen);
    b->max = slen;
}

// A length of 0 makes the parent allocate nothing. The class pointer is set here because the
// parent's constructor has already set its own.
mflow_pcm_buf_cm::mflow_pcm_buf_cm() : mflow_pcm_buf(0) {
    clazz = &mflow_pcm_buf_cm_class;
}

mflow_pcm_buf_cm::~mflow_pcm_buf_cm() {
    _block_buf.reset();
    // The parent's destructor runs next; a null pointer passes its assertion and makes its free a
    // no-op.
    samples = nullptr;
}

c3_ref<mflow_pcm_buf_cm> mflow_pcm_buf_cm_create() {
    return c3_ref<mflow_pcm_buf_cm>::adopt(_new<mflow_pcm_buf_cm>("cannot alloc mflow_pcm_buf_cm object"));
}

// ---- PCM pools ---------------------------------------------------------------
mflow_pcm_buf_pool::mflow_pcm_buf_pool(int32_t count, int32_t slen)
    : c3_pool_basic(count), _entry_slen(slen) {
    clazz = &mflow_pcm_buf_pool_class;
}

// The size is read when an entry is made, so raising _entry_slen affects later entries only. Code
// that raises it must check max on the entries it gets and resize the older ones.
c3_ref<c3_pool_entry> mflow_pcm_buf_pool::create_entry() {
    return mflow_pcm_buf_create(_entry_slen);
}

c3_ref<mflow_pcm_buf_pool> mflow_pcm_buf_pool_create(int32_t count, int32_t slen) {
    return c3_ref<mflow_pcm_buf_pool>::adopt(
        _new<mflow_pcm_buf_pool>("cannot alloc mflow_pcm_buf_pool object", count, slen));
}

namespace {

// Every entry's last release: drop the block buffer's memory before the
// entry goes idle (or dies with its pool).
void _cm_return(c3_pool_entry* entry) {
    // The handler is given a plain pool entry, so the exact class is checked before the downcast
    // that reaches the block buffer.
    TDU_ASSERT(entry->clazz == &mflow_pcm_buf_cm_class);
    auto* b = static_cast<mflow_pcm_buf_cm*>(entry);
    b->_block_buf.reset();
    b->samples = nullptr;
    // Comes last: once the entry is back, another taker may get it, and get_segment asserts that a
    // right entry arrives without a block buffer.
    _c3_pool_detachable_return(entry);
}

} // namespace

mflow_pcm_buf_cm_pool::mflow_pcm_buf_cm_pool(int32_t count) : c3_pool_detachable(count) {
    clazz = &mflow_pcm_buf_cm_pool_class;
    return_handler = _cm_return;
}

mflow_pcm_buf_cm_pool::~mflow_pcm_buf_cm_pool() {
    free(_audio_buf_list);
}

c3_ref<c3_pool_entry> mflow_pcm_buf_cm_pool::create_entry() {
    return mflow_pcm_buf_cm_create();
}

c3_ref<mflow_pcm_buf_cm_pool> mflow_pcm_buf_cm_pool_create(int32_t count) {
    return c3_ref<mflow_pcm_buf_cm_pool>::adopt(
        _new<mflow_pcm_buf_cm_pool>("cannot alloc mflow_pcm_buf_cm_pool object", count));
}

void mflow_pcm_buf_cm_pool_get_segment(mflow_pcm_buf_cm_pool* pool, sample_buffer* sb, mflow_pcm_seg* out) {
    // The list doubles as the mark that the format has been checked. It is allocated once and
    // overwritten by each later call, so it may not be read after the next one.
    if (!pool->_audio_buf_list) {
        const audio_stream_description* desc =
            format_description_get_stream_basic_description(sample_buffer_get_format_description(sb));
        TDU_ASSERT(desc);
        TDU_ASSERT(desc->format_id == AUDIO_FORMAT_LINEAR_PCM);
        TDU_ASSERT(desc->bits_per_channel == 32);
        TDU_ASSERT(desc->format_flags & AUDIO_FORMAT_FLAG_IS_FLOAT);
        TDU_ASSERT(desc->format_flags & AUDIO_FORMAT_FLAG_IS_NON_INTERLEAVED);
        TDU_ASSERT(!(desc->format_flags & AUDIO_FORMAT_FLAG_IS_BIG_ENDIAN));
        TDU_ASSERT(desc->channels_per_frame != 0);
        pool->_audio_buf_list_count = static_cast<int32_t>(desc->channels_per_frame);
        // The list's header takes 8 bytes with its padding and each buffer 16: 24 bytes for mono,
        // 40 for stereo.
        pool->_audio_buf_list_size = 16 * static_cast<size_t>(pool->_audio_buf_list_count) + 8;
        pool->_audio_buf_list = static_cast<audio_buffer_list*>(calloc(1, pool->_audio_buf_list_size));
        if (!pool->_audio_buf_list)
            TDU_FATAL(tdu_err_from_sys(ENOMEM), "%s", "cannot alloc mflow_pcm_buf_cm_pool list");
    }
    audio_buffer_list* list = pool->_audio_buf_list;
    size_t needed = 0;
    c3_ref<block_buffer> block;
    int32_t rv = sample_buffer_get_audio_buffer_list_with_retained_block_buffer(
        sb, &needed, list, pool->_audio_buf_list_size,
        SAMPLE_BUFFER_FLAG_AUDIO_BUFFER_LIST_ASSURE_16_BYTE_ALIGNMENT, &block);
    TDU_ASSERT(rv == 0);
    // Catches a later sample buffer with another channel count: its list would need a different
    // size than the one fixed by the first call.
    TDU_ASSERT(needed == pool->_audio_buf_list_size);
    TDU_ASSERT(list->number_buffers == static_cast<uint32_t>(pool->_audio_buf_list_count));

    *out = {};
    // The right entry copies the block reference and the left one, filled afterwards, takes it by
    // move. In the other order the right entry would get an empty reference. If no left entry is
    // free, the local reference is dropped on return.
    if (pool->_audio_buf_list_count > 1) {
        if (auto e = _c3_pool_detachable_get_entry(pool)) {
            // Detaching passes the entry's reference to the segment, so the caller has to release
            // left and right when done.
            auto* right = static_cast<mflow_pcm_buf_cm*>(e.detach());
            TDU_ASSERT(!right->_block_buf);
            right->_block_buf = block;
            right->samples = static_cast<float*>(list->buffers[1].data);
            out->right = right;
        }
        out->flags |= MFLOW_PCM_BUF_FLAG_STEREO;
    }
    if (auto e = _c3_pool_detachable_get_entry(pool)) {
        auto* left = static_cast<mflow_pcm_buf_cm*>(e.detach());
        left->_block_buf = std::move(block);
        left->samples = static_cast<float*>(list->buffers[0].data);
        out->left = left;
    }
    int64_t length = sample_buffer_get_num_samples(sb);
    // The segment stores its length in 16 bits, so 65,535 samples is the most one can describe.
    // The length is set even if no entry was free.
    TDU_ASSERT(length <= UINT16_MAX);
    out->slen = static_cast<uint16_t>(length);
}

// ---- AAC buffers --------------------------------------------------------------
mflow_aac_buf::mflow_aac_buf(int32_t size) {
    clazz = &mflow_aac_buf_class;
    TDU_ASSERT(size >= 0);
    // A size of 0 still allocates one byte, because malloc(0) may return null and would then look
    // like a failed allocation.
    data = static_cast<uint8_t*>(malloc(size > 0 ? static_cast<size_t>(size) : 1));
    if (!data) TDU_FATAL(tdu_err_from_sys(ENOMEM), "%s", "cannot alloc mflow_aac_buf object");
}

mflow_aac_buf::~mflow_aac_buf() {
    free(data);
}

c3_ref<mflow_aac_buf> mflow_aac_buf_create(int32_t size) {
    return c3_ref<mflow_aac_buf>::adopt(_new<mflow_aac_buf>("cannot alloc mflow_aac_buf object", size));
}

mflow_aac_buf_pool::mflow_aac_buf_pool(int32_t count, int32_t size)
    : c3_pool_basic(count), _entry_size(size) {
    clazz = &mflow_aac_buf_pool_class;
}

c3_ref<c3_pool_entry> mflow_aac_buf_pool::create_entry() {
    return mflow_aac_buf_create(_entry_size);
}

c3_ref<mflow_aac_buf_pool> mflow_aac_buf_pool_create(int32_t count, int32_t size) {
    return c3_ref<mflow_aac_buf_pool>::adopt(
        _new<mflow_aac_buf_pool>("cannot alloc mflow_aac_buf_pool object", count, size));
}
