// The QuickTime writer: records track inputs either into one plain QuickTime
// movie (mode 0) or into a segmented recording (mode 1): a directory holding
// "info.json" (the tracks), "metadata.json" (the recording's metadata) and,
// per track, a directory "track-<i>" with the segment movies
// "seg-<n>.mov" (two groups of pictures each), their index "seg-index" and
// "rec-lock", locked while the track is written so that readers know the
// recording still grows.
//
// A writer with its destinations and inputs is used from one queue at a
// time: the recorder configures, opens and closes it, and the producers'
// delivery queue feeds the inputs in between. Readers synchronise with a
// growing recording only through the files: complete "seg-index" lines and
// the lock on "rec-lock".
//
// A failure while recording (a sample, segment or index write, disk full)
// stops the recording: everything written in full stays readable, the locks
// are released, later input is dropped, and qtf_writer_get_error and
// qtf_writer_close give the error.
#pragma once

#include "foundation/c3_obj.hpp"
#include "foundation/c3_obj_list.hpp"
#include "foundation/tdu_list.hpp"

#include <cstdint>

struct qtf_input;

extern const c3_class qtf_writer_class;

inline constexpr int32_t QTF_WRITER_MODE_PLAIN = 0;
inline constexpr int32_t QTF_WRITER_MODE_SEGMENTED = 1;

inline constexpr int32_t QTF_META_PROP_STRING = 1;

struct qtf_meta_prop {
    char* key;    // owned
    int32_t type; // QTF_META_PROP_STRING
    char* value;  // owned
};

struct qtf_writer : c3_obj {
    int32_t mode = 0; // 0 plain movie, 1 segmented recording; other values: the writer does nothing
    uint8_t _open = 0;
    char* path = nullptr; // owned
    c3_ref<c3_obj_list> _dests;
    tdu_list<qtf_meta_prop> metadata;
    uint8_t metadata_changed = 0;
    void* start_time_user_data = nullptr;
    void (*start_time_callback)(void* user_data, int64_t start_time_us) = nullptr;
    void* segment_user_data = nullptr;
    void (*segment_callback)(void* user_data) = nullptr;
    int32_t _error = 0; // the failure that stopped the recording, 0 while none

    qtf_writer();
    ~qtf_writer() override;
};

c3_ref<qtf_writer> qtf_writer_create();
void qtf_writer_set_mode(qtf_writer* writer, int32_t mode);
void qtf_writer_set_start_time_callback(qtf_writer* writer, void* user_data,
                                        void (*callback)(void* user_data, int64_t start_time_us));
void qtf_writer_set_segment_callback(qtf_writer* writer, void* user_data, void (*callback)(void* user_data));
// Mode 1: one track per input; mode 0: every input into the one movie.
void qtf_writer_add_input(qtf_writer* writer, qtf_input* input);
// Copies both; a key already set keeps its place and takes the new value.
void qtf_writer_set_metadata(qtf_writer* writer, const char* key, const char* value);
// 0 or an error; a failed open closes again what it had opened and leaves
// the files and directories it created.
int32_t qtf_writer_open(qtf_writer* writer, const char* path);
// Finishes every track and closes the recording, also after a failure; 0, or
// the failure that stopped the recording, or the first close error.
int32_t qtf_writer_close(qtf_writer* writer);
bool qtf_writer_is_open(const qtf_writer* writer);
// 0 while recording goes well, else the failure that stopped it.
int32_t qtf_writer_get_error(const qtf_writer* writer);

// ---- used by the inputs and destinations -----------------------------------------
// Called by the start-time input with its first timestamp; 0 or the error
// that stopped the recording.
int32_t _qtf_writer_define_start_time(qtf_writer* writer, int64_t start_time);
// Stops the recording on the failure err (reported by the caller); the first
// failure is kept. Returns err.
int32_t _qtf_writer_fail(qtf_writer* writer, int32_t err);
