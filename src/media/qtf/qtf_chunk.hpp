// Chunks of a QuickTime track being written: where in the file a run of
// samples starts and one entry per sample (size, duration and composition
// offset in track units). A track input fills them; the atom generator reads
// them when it writes a moov.
#pragma once

#include "foundation/c3_obj.hpp"
#include "foundation/tdu_list.hpp"

#include <cstdint>

extern const c3_class qtf_chunk_class;

struct qtf_sample_entry {
    int32_t size;               // bytes
    int32_t duration;           // track units
    int32_t composition_offset; // pts minus dts, track units
};

struct qtf_chunk : c3_obj {
    int64_t offset = 0;                 // file position of the chunk's first sample
    tdu_list<qtf_sample_entry> entries; // one per sample, in decode order
    qtf_chunk* next = nullptr;          // the list link; the list's owner holds one reference per chunk

    qtf_chunk() { clazz = &qtf_chunk_class; }
    ~qtf_chunk() override;
};

c3_ref<qtf_chunk> qtf_chunk_create();
// Releases first and every chunk linked after it.
void qtf_chunk_list_release(qtf_chunk* first);
