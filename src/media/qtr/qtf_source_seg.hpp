// The sample source of one track directory of a segmented recording. It
// reads "seg-index" by complete lines only, opens each listed segment movie
// in turn and passes on its fragments, follows a recording in progress as
// long as its writer holds "rec-lock", skips segments that were purged and
// deletes finished segments on request.
//
// Segment names come from the index, a file of the recording: only names of
// the writer's form ("seg-<n>.mov") are opened or deleted.
//
// A source belongs to one thread at a time; the writer (another thread or
// process) is met only through whole index lines and the lock.
#pragma once

#include "foundation/tdu_list.hpp"
#include "media/qtr/qtf_source.hpp"

#include <cstdint>
#include <cstdio>

struct qtf_reader_file;
struct qtf_track;

extern const c3_class qtf_source_seg_class;

struct qtf_seg_entry {
    char* name; // owned
    int32_t duration;
    bool exists;
};

struct qtf_source_seg : qtf_source {
    char* dir = nullptr;   // owned: the track directory
    FILE* index = nullptr; // "seg-index"
    int64_t purged_duration = 0;
    qtf_reader_file* _seg = nullptr; // owned reference: the current segment's reader
    qtf_track* _seg_track = nullptr; // owned reference: its first track
    tdu_list<qtf_seg_entry> segments;

    qtf_source_seg() { clazz = &qtf_source_seg_class; }
    ~qtf_source_seg() override;
    int32_t open() override;
    int32_t create_first_frag(c3_ref<qtf_frag>* out) override;
    int32_t create_next_frag(c3_ref<qtf_frag>* out) override;
    bool can_purge() const override { return true; }
    // from_dts must be INT64_MIN; deletes the segments that end at or before
    // to_dts (track units), never the one being read.
    void purge_sample_data(int64_t from_dts, int64_t to_dts) override;
};

c3_ref<qtf_source_seg> qtf_source_seg_create();
void qtf_source_seg_set_path(qtf_source_seg* source, const char* dir);
