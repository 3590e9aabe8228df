// A destination of the QuickTime writer: owns the open media file, cuts the
// segments of a segmented recording, writes the headers through the atom
// generator and keeps the segment index and the recording lock.
//
// Used only by the writer and its inputs, from one queue at a time.
#pragma once

#include "foundation/c3_obj.hpp"
#include "foundation/c3_obj_list.hpp"
#include "foundation/tdu_file.hpp"
#include "media/qtf/qtf_gen.hpp"

#include <cstdint>
#include <cstdio>

struct qtf_input;
struct qtf_writer;

extern const c3_class qtf_dest_class;

// Room for the paths the writer builds.
inline constexpr size_t QTF_PATH_MAX = 1024;

struct qtf_dest : c3_obj {
    int32_t segment_number = 0;    // of the next finished segment
    int32_t segment_length = 2;    // leading chunks per segment
    int32_t chunks_left = 0;       // in the open segment; 0 when none is open
    int index_fd = -1;             // "seg-index" (mode 1)
    char* path = nullptr;          // owned: the movie file (mode 0) or the track directory (mode 1)
    FILE* file = nullptr;          // the plain movie or the current segment
    tdu_lock_file* lock = nullptr; // "rec-lock" (mode 1)
    c3_ref<c3_obj_list> _inputs;
    int32_t leading_input = 0;
    int32_t chunk_input = 0; // input whose chunk is in progress
    c3_ref<qtf_gen> moov_gen;
    c3_ref<qtf_gen> ftyp_gen;
    int64_t header_end = 0;   // just after the ftyp: where "wide" starts
    int64_t media_end = 0;    // after the last sample
    int64_t complete_end = 0; // after the last sample written in full
    int32_t mode = 0;
    uint8_t _ref_time_defined = 0;
    int64_t start_time = 0;        // microseconds
    qtf_writer* _writer = nullptr; // not owned: set while open
    char* _segment_path = nullptr; // owned: the file being written

    qtf_dest();
    ~qtf_dest() override;
};

c3_ref<qtf_dest> qtf_dest_create();
void qtf_dest_set_mode(qtf_dest* dest, int32_t mode);
// Appends the input and gives it its index.
void qtf_dest_add_input(qtf_dest* dest, qtf_input* input);
int32_t qtf_dest_open(qtf_dest* dest, qtf_writer* writer, const char* path);
// Finishes the open segment (or the plain movie), detaches the inputs and
// closes every file and the lock; everything is closed even after a failure,
// whose error is returned.
int32_t qtf_dest_close(qtf_dest* dest);
bool qtf_dest_segment_is_open(const qtf_dest* dest);

// ---- used by the writer and the inputs ------------------------------------------
// 0, or TDU_ERR_ILLEGAL_STATE when the start time was already defined.
int32_t _qtf_dest_set_start_time(qtf_dest* dest, int64_t start_time);
// 0 or the error that stopped the recording.
int32_t _qtf_dest_chunk_begin(qtf_dest* dest, int32_t input_index);
void _qtf_dest_chunk_end(qtf_dest* dest);
// After a failure: keeps what was written in full (the open segment is
// finished with the complete samples when it can be, else removed), closes
// the files and releases the lock. The inputs stay attached until close.
void _qtf_dest_stop(qtf_dest* dest);
// Rewrites the media data header of a file whose media data runs from
// header_end (the "wide" atom) to media_end: a 32-bit "mdat" size when it
// fits, else the "wide" place becomes a 64-bit "mdat" header. 0 or an error.
int32_t _qtf_dest_write_mdat_size(FILE* file, int64_t header_end, int64_t media_end);
// buf (QTF_PATH_MAX bytes) = dir + "/" + name; a path that does not fit is
// refused (TDU_ERR_ILLEGAL_ARGUMENT) rather than cut.
int32_t _qtf_path_join(char* buf, const char* dir, const char* name);
