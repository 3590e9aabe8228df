// The QuickTime reader: opens one plain QuickTime or MP4 movie (mode 0) or a
// segmented recording directory as the QuickTime writer makes it (mode 1:
// "info.json", "metadata.json", one "track-<n>" directory per track), hands
// out its tracks and gives its metadata items and XMP packet, read once on
// first demand.
//
// Names read from a recording (track directories, segment files) are used
// only when they are one plain path component of the form the writer
// produces; anything else is an error and nothing outside the recording is
// opened or deleted.
//
// A reader, its tracks and their sources belong to one thread at a time. The
// tracks of a plain file share the reader's stream; every read seeks first.
#pragma once

#include "foundation/c3_obj.hpp"
#include "foundation/tdu_list.hpp"
#include "media/qtr/qtf_scan.hpp"
#include "media/qtr/qtf_track.hpp"

#include <cstdint>
#include <cstdio>

extern const c3_class qtf_reader_class;
extern const c3_class qtf_reader_file_class;

inline constexpr int32_t QTF_READER_MODE_PLAIN = 0;
inline constexpr int32_t QTF_READER_MODE_SEGMENTED = 1;

struct qtf_reader : c3_obj {
    bool metadata_read = false;
    tdu_list<qtf_meta_prop> props;
    char* xmp = nullptr; // owned, NUL-terminated

    qtf_reader() { clazz = &qtf_reader_class; }
    ~qtf_reader() override;
    // The next track_get_next starts again with the first track.
    virtual int32_t track_rewind() { return 0; }
    // 1 and a new track owned by the caller, 0 and none at the end, or an error.
    virtual int32_t track_get_next(c3_ref<qtf_track>* out) {
        *out = nullptr;
        return 0;
    }
    // Fills props and xmp.
    virtual int32_t read_metadata() { return 0; }
};

struct qtf_reader_track_entry {
    int32_t codec; // QTF_TRACK_CODEC_AVC for "avc", QTF_TRACK_CODEC_AAC for "aac", 0 other
    int32_t reserved;
    char* name; // owned, or NULL
};

struct qtf_reader_file : qtf_reader {
    int32_t mode = QTF_READER_MODE_PLAIN;
    char* path = nullptr; // owned
    FILE* file = nullptr;
    qtf_scan_atom root = {};
    qtf_scan_atom moov = {};
    qtf_mvhd_params mvhd = {};
    bool growing = false;
    tdu_list<qtf_reader_track_entry> entries;
    int32_t next_track = 0;

    qtf_reader_file() { clazz = &qtf_reader_file_class; }
    ~qtf_reader_file() override;
    int32_t track_rewind() override;
    int32_t track_get_next(c3_ref<qtf_track>* out) override;
    int32_t read_metadata() override;
};

c3_ref<qtf_reader> qtf_reader_create();
c3_ref<qtf_reader_file> qtf_reader_file_create();
// Returns the previous value; true only while no plain file is open.
bool qtf_reader_file_set_growing(qtf_reader_file* reader, bool growing);
// A directory opens as a segmented recording, anything else as a plain file.
int32_t qtf_reader_file_open(qtf_reader_file* reader, const char* path);
void qtf_reader_file_close(qtf_reader_file* reader);
bool qtf_reader_file_is_open(const qtf_reader_file* reader);
// The text value of the first prop with this key (owned by the reader), or NULL.
const char* qtf_reader_get_metadata(qtf_reader* reader, const char* key);
const char* qtf_reader_get_xmp(qtf_reader* reader);

// True when name is prefix, one or more decimal digits, then suffix: the
// form of the names the writer gives to track directories and segments.
bool _qtf_is_writer_name(const char* name, const char* prefix, const char* suffix);
