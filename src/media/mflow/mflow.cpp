/*
 * Allocates the bare media-flow interface objects, ties them to their owners, and implements two
 * shared behaviours: the plug set of a PCM pullable and the feeding of native frames to
 * implementers that take raw ones. A plug enters through mflow_pcm_pullable_set_plug as an atomic
 * pending entry, and mflow_slot_set_commit later moves it into the current array. One reference
 * travels with the plug along that path, so whoever takes an entry out must release it or store
 * it. The slots of a created object are NULL until its implementer fills them.
 */
#include "media/mflow/mflow.hpp"

#include "foundation/tdu_bw.hpp"
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"

#include <cerrno>
#include <cstdio>
#include <new>

// Only the video push interface names a parent record.
const c3_class mflow_pcm_pushable_class = {"mflow_pcm_pushable", nullptr};
const c3_class mflow_pcm_pullable_class = {"mflow_pcm_pullable", nullptr};
const c3_class mflow_vpushable_class = {"mflow_vpushable", &c3_obj_class};
const c3_class mflow_nalu_pushable_class = {"mflow_nalu_pushable", nullptr};
const c3_class mflow_aac_pushable_class = {"mflow_aac_pushable", nullptr};
const c3_class mflow_vumeter_class = {"mflow_vumeter", nullptr};
const c3_class mflow_venc_class = {"mflow_venc", nullptr};
const c3_class mflow_aenc_class = {"mflow_aenc", nullptr};
const c3_class mflow_vdec_class = {"mflow_vdec", nullptr};
const c3_class mflow_vdec_info_class = {"mflow_vdec_info", nullptr};

namespace {

// The bare interfaces: a failed allocation is fatal with the interface's name.
template <typename T> c3_ref<T> _create(const char* message) {
    T* p = new (std::nothrow) T();
    if (!p) TDU_FATAL(tdu_err_from_sys(ENOMEM), "%s", message);
    return c3_ref<T>::adopt(p);
}

// Retains the new owner before releasing the old one, so that setting the
// same owner again keeps exactly one reference.
void _set_owner(c3_ref<c3_obj>& field, c3_obj* owner) {
    field = c3_ref<c3_obj>::retain(owner);
}

// Only the address counts: it tells "empty this position" apart from NULL, "nothing pending". The
// object is static and holds no reference for the plug set, so code that takes a pending entry
// compares it with the marker before releasing it.
mflow_plug _removal_marker_object;

} // namespace

mflow_plug* const mflow_slot_removal_marker = &_removal_marker_object;

c3_ref<mflow_pcm_pushable> mflow_pcm_pushable_create() {
    return _create<mflow_pcm_pushable>("cannot alloc mflow_pcm_pushable object");
}
void mflow_pcm_pushable_set_owner(mflow_pcm_pushable* p, c3_obj* owner) {
    _set_owner(p->owner, owner);
}

c3_ref<mflow_pcm_pullable> mflow_pcm_pullable_create() {
    return _create<mflow_pcm_pullable>("cannot alloc mflow_pcm_pullable object");
}
void mflow_pcm_pullable_set_owner(mflow_pcm_pullable* p, c3_obj* owner) {
    _set_owner(p->owner, owner);
}

mflow_pcm_pullable::~mflow_pcm_pullable() {
    for (int i = 0; i < 3; i++) {
        mflow_plug* pending = plugs.pending[i].exchange(nullptr);
        if (pending != mflow_slot_removal_marker) c3_release(pending);
    }
    // No detach slot is called here: a plug that is still current is released without being told.
    for (int i = 0; i < 3; i++)
        c3_release(std::exchange(plugs.current[i], nullptr));
}

void mflow_pcm_pullable_set_plug(mflow_pcm_pullable* p, int32_t position, mflow_plug* plug) {
    if (position < 0 || position > 2) return;
    // The reference is taken before the entry is published, because a commit on another thread may
    // take the plug out and release it right after the exchange.
    mflow_plug* entry = plug ? c3_retain(plug) : mflow_slot_removal_marker;
    // The exchange gives the old entry to exactly one taker, this call or a commit. If A and then
    // B are set before a commit, the second call releases A, which is never attached.
    mflow_plug* old = p->plugs.pending[position].exchange(entry);
    if (old != mflow_slot_removal_marker) c3_release(old);
}

void mflow_slot_set_commit(mflow_slot_set* set, int32_t position, bool notify, void* ctx) {
    TDU_ASSERT(position >= 0 && position <= 2);
    // Taking and clearing are one step, so a plug set after this line stays pending for the next
    // commit.
    mflow_plug* taken = set->pending[position].exchange(nullptr);
    if (!taken) return;
    // The position is already empty while detach runs.
    if (mflow_plug* cur = std::exchange(set->current[position], nullptr)) {
        if (notify && cur->detach) cur->detach(cur, position, notify, ctx);
        c3_release(cur);
    }
    if (taken == mflow_slot_removal_marker) return;
    // The pending reference becomes the current one.
    set->current[position] = taken;
    // The two words are passed by address and belong to the set, so plugs at different positions
    // work on the same pair.
    if (notify && taken->attach) taken->attach(taken, &set->shared_a, &set->shared_b, ctx);
}

c3_ref<mflow_vpushable> mflow_vpushable_create() {
    return _create<mflow_vpushable>("cannot alloc mflow_vpushable object");
}
void mflow_vpushable_set_owner(mflow_vpushable* p, c3_obj* owner) {
    _set_owner(p->owner, owner);
}

void mflow_vpushable_push_native_as_raw(mflow_vpushable* p, int64_t pts_us, pixel_buffer* frame) {
    TDU_ASSERT(p->push_raw_frame);
    // The plane addresses count only while the buffer is locked, so push_raw_frame must finish
    // with the memory, or copy it, before it returns.
    pixel_buffer_lock_base_address(frame, 0);
    uint32_t type = pixel_buffer_get_pixel_format_type(frame);
    if (type == PIXEL_FORMAT_2VUY) {
        // The bytes run Cb Y Cr Y, so the first Cb is at offset 0, the first Y at 1 and the first
        // Cr at 2.
        uint8_t* base = pixel_buffer_get_base_address(frame);
        p->push_raw_frame(p, pts_us, MFLOW_VFRAME_LAYOUT_422_2VUY,
                          static_cast<int>(pixel_buffer_get_bytes_per_row(frame)), base + 1, base, base + 2);
    } else if (type == PIXEL_FORMAT_420V) {
        if (!pixel_buffer_is_planar(frame)) {
            TDU_LOG_LIMITED("mflow", TDU_LOG_WARNING, "ingore frame with format type %d",
                            static_cast<int>(type));
        } else if (pixel_buffer_get_plane_count(frame) == 2) {
            // Cb and Cr are interleaved in the second plane, which leaves plane2 NULL.
            p->push_raw_frame(p, pts_us, MFLOW_VFRAME_LAYOUT_420_BIPLANAR,
                              static_cast<int>(pixel_buffer_get_bytes_per_row_of_plane(frame, 0)),
                              pixel_buffer_get_base_address_of_plane(frame, 0),
                              pixel_buffer_get_base_address_of_plane(frame, 1), nullptr);
        }
    } else {
        // Written big-endian, the type reads as its four characters: 0x42475241 prints as "BGRA".
        // The fifth byte stays zero and ends the string.
        char text[5] = {};
        tdu_bw_u32be_at(text, type);
        TDU_LOG_LIMITED("venc", TDU_LOG_WARNING, "venc: ignore frame with unsupported format type %s", text);
    }
    pixel_buffer_unlock_base_address(frame, 0);
}

c3_ref<mflow_nalu_pushable> mflow_nalu_pushable_create() {
    return _create<mflow_nalu_pushable>("cannot alloc mflow_nalu_pushable object");
}
void mflow_nalu_pushable_set_owner(mflow_nalu_pushable* p, c3_obj* owner) {
    _set_owner(p->owner, owner);
}

c3_ref<mflow_aac_pushable> mflow_aac_pushable_create() {
    return _create<mflow_aac_pushable>("cannot alloc mflow_aac_pushable object");
}
void mflow_aac_pushable_set_owner(mflow_aac_pushable* p, c3_obj* owner) {
    _set_owner(p->owner, owner);
}

c3_ref<mflow_vumeter> mflow_vumeter_create() {
    // Running out of memory is not fatal here, unlike in the other creators, so the caller must
    // test the result.
    return c3_ref<mflow_vumeter>::adopt(new (std::nothrow) mflow_vumeter());
}
void mflow_vumeter_set_owner(mflow_vumeter* v, c3_obj* owner) {
    _set_owner(v->owner, owner);
}

c3_ref<mflow_vdec_info> mflow_vdec_info_create() {
    return _create<mflow_vdec_info>("cannot alloc mflow_vdec_info object");
}

void mflow_vdec_set_info(mflow_vdec* d, mflow_vdec_info* info) {
    d->info = c3_ref<mflow_vdec_info>::retain(info);
}
