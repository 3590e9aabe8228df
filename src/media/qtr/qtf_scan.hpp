// The QuickTime/MP4 box scanner: walks the atom tree of an open movie through
// small cursor records owned by the callers, and parses the atoms the reader
// needs (headers, timing boxes, sample tables, fragment headers, metadata
// items, sample descriptions, avcC records, MPEG-4 descriptors, item info).
//
// Every operation seeks before it reads, so cursors of one stream can be used
// in turn on one thread. All values in the file are big-endian.
//
// Files are outside input and may still be growing: a top-level atom that
// runs past the end of the file is "not there yet" (the list ends), a nested
// atom that runs past its parent is an error. Table readers refuse counts
// that the atom holding them cannot store, so callers can size their arrays
// from a count without allocating more than the file holds.
//
// Failures are negative error values reported into the error ring.
#pragma once

#include "foundation/tdu_br.hpp"
#include "media/qtf/qtf_writer.hpp" // qtf_meta_prop

#include <cstdint>
#include <cstdio>

// Four-character codes as big-endian 32-bit values.
constexpr int32_t qtf_fourcc(const char (&s)[5]) {
    return int32_t(tdu_fourcc(s));
}

inline constexpr uint32_t QTF_SCAN_FLAG_QT_BRAND = 1;

struct qtf_scan_atom {
    FILE* file;            // not owned
    int32_t fourcc;        // -1 root, 0 none (the end)
    int32_t parent_fourcc; // -1 for a top-level atom, 0 for the root
    uint32_t flags;        // QTF_SCAN_FLAG_QT_BRAND
    uint32_t header_size;  // 8 or 16; 0 for the root
    int64_t body_offset;
    int64_t body_size; // root: the size of the file
    int64_t next_offset;
};

struct qtf_mvhd_params {
    uint32_t version_flags;
    uint64_t creation_time;
    uint64_t modification_time;
    uint32_t time_scale;
    uint64_t duration;
    uint32_t preferred_rate;
    uint32_t preferred_volume;
    uint32_t matrix[9];
    uint32_t pre_defined[6];
    uint32_t next_track_id;
};

struct qtf_tkhd_params {
    uint32_t version_flags;
    uint64_t creation_time;
    uint64_t modification_time;
    uint32_t track_id;
    uint64_t duration;
    int32_t layer;
    int32_t alternate_group;
    float volume;
    float matrix[9];
    float width;
    float height;
};

struct qtf_mdhd_params {
    uint32_t version_flags;
    uint32_t creation_time;
    uint32_t modification_time;
    uint32_t time_scale;
    uint32_t duration;
    uint16_t language;
    uint16_t quality;
};

struct qtf_tfhd_params {
    uint32_t tf_flags;
    uint32_t track_id;
    uint64_t base_data_offset;
    uint32_t sample_description_index;
    uint32_t default_sample_duration;
    uint32_t default_sample_size;
    uint32_t default_sample_flags;
};

struct qtf_trun_params {
    uint32_t tr_flags;
    uint32_t sample_count;
    int32_t data_offset;
    uint32_t first_sample_flags;
    int64_t first_record_offset;
    uint32_t words_per_record;
    int32_t duration_index;
    int32_t size_index;
    int32_t flags_index;
    int32_t composition_offset_index;
};

struct qtf_elst_entry {
    uint64_t segment_duration;
    int64_t media_time;
    uint32_t media_rate;
};
struct qtf_stsc_entry {
    uint32_t first_chunk;
    uint32_t samples_per_chunk;
    uint32_t sample_description_index;
};
struct qtf_stts_entry {
    uint32_t sample_count;
    uint32_t sample_delta;
};
struct qtf_ctts_entry {
    uint32_t sample_count;
    uint32_t sample_offset; // signed in version 1 atoms: read as int32_t by the users
};

struct qtf_video_sample_desc {
    uint32_t data_reference_index;
    uint32_t version;
    uint32_t vendor;
    uint32_t temporal_quality;
    uint32_t spatial_quality;
    uint16_t width;
    uint16_t height;
    uint32_t horizontal_resolution;
    uint32_t vertical_resolution;
    uint32_t data_size;
    uint16_t frame_count;
    char compressor_name[32];
    uint16_t depth;
    uint16_t color_table_id;
};

struct qtf_sound_sample_desc {
    uint32_t data_reference_index;
    uint8_t is_quicktime;
    uint16_t version;   // QuickTime
    uint16_t revision;  // QuickTime
    uint32_t vendor;    // QuickTime
    uint32_t reserved1; // ISO
    uint32_t reserved2; // ISO
    uint16_t channel_count;
    uint16_t sample_size;
    int16_t compression_id; // pre_defined in ISO files
    uint16_t packet_size;   // reserved3 in ISO files
    double sample_rate;
    uint32_t samples_per_packet;
    uint32_t bytes_per_packet;
    uint32_t bytes_per_frame;
    uint32_t bytes_per_sample;
    uint32_t size_of_struct_only;
    double audio_sample_rate;
    uint32_t num_audio_channels;
    uint32_t always_7f000000;
    uint32_t const_bits_per_channel;
    uint32_t format_specific_flags;
    uint32_t const_bytes_per_audio_packet;
    uint32_t const_lpcm_frames_per_audio_packet;
    int64_t children_offset;
};

struct qtf_avcC_params {
    uint8_t configuration_version;
    uint8_t profile;
    uint8_t compatibility;
    uint8_t level;
    uint32_t nal_length_size;
    uint32_t sps_count;
    uint32_t pps_count;
};

struct qtf_mp4_descriptor {
    FILE* file;
    int64_t start;
    int64_t next_offset;
    uint32_t header_size;
    uint32_t length;
    uint8_t tag;
};

struct qtf_infe_data {
    uint8_t version;
    uint32_t flags;
    uint16_t item_id;
    uint16_t item_protection_index;
    uint32_t item_type;
    char* item_name;
    char* content_type;
    char* content_encoding;
    uint32_t extension_type;
    char* content_location;
    char* content_md5;
    uint64_t content_length;
    uint64_t transfer_length;
    uint8_t entry_count;
    uint32_t* group_ids;
    int64_t remaining;
};

// ---- strings -----------------------------------------------------------------------
// The four characters (and a NUL when asked) into buffer, or into a static
// buffer of the module when buffer is NULL (not reentrant then).
const char* qtf_fourcc_to_str(int32_t fourcc, char* buffer, bool terminate);
void qtf_pstrlcpy(char* destination, size_t size, const uint8_t* source);

// ---- cursors -----------------------------------------------------------------------
int32_t qtf_get_root_atom(FILE* file, qtf_scan_atom* root);
// Takes the file's current size as the root's size (for growing files).
int32_t qtf_adjust_root_atom(qtf_scan_atom* root);
// 1 child filled, 0 no further child (child cleared), or an error.
int32_t qtf_get_next_atom(qtf_scan_atom* parent, qtf_scan_atom* child);
int32_t qtf_rewind(qtf_scan_atom* atom);
// 1 found, 0 not found, or an error; searches on from the parent's position.
int32_t qtf_find_atom_by_fourcc(qtf_scan_atom* parent, int32_t fourcc, qtf_scan_atom* child);
inline bool qtf_atom_is_end(const qtf_scan_atom* atom) {
    return atom->fourcc == 0;
}
inline bool qtf_atom_is_root(const qtf_scan_atom* atom) {
    return atom->fourcc == -1;
}
inline int32_t qtf_atom_get_size(const qtf_scan_atom* atom) {
    return int32_t(atom->body_size);
}
// Copies min(body, capacity) bytes; returns the body size.
int32_t qtf_get_atom_data(const qtf_scan_atom* atom, void* buffer, int32_t capacity);

// ---- fixed-layout atoms ------------------------------------------------------------
int32_t qtf_get_mvhd_params(const qtf_scan_atom* atom, qtf_mvhd_params* params);
int32_t qtf_get_tkhd_params(const qtf_scan_atom* atom, qtf_tkhd_params* params);
int32_t qtf_get_mdhd_params(const qtf_scan_atom* atom, qtf_mdhd_params* params);
int32_t qtf_get_hdlr_params(const qtf_scan_atom* atom, uint32_t params[6]);
int32_t qtf_get_tfhd_params(const qtf_scan_atom* atom, qtf_tfhd_params* params);
int32_t qtf_get_trex_params(const qtf_scan_atom* atom, uint32_t params[6]);
int32_t qtf_get_trun_params(const qtf_scan_atom* atom, qtf_trun_params* params);
// The sample_count x words_per_record words of the records that follow the
// fields of params (read from the same atom), in host order.
int32_t qtf_get_trun_records(const qtf_scan_atom* atom, const qtf_trun_params* params, uint32_t* words);
int32_t qtf_get_cslg_params(const qtf_scan_atom* atom, uint32_t params[6]);
int32_t qtf_get_pasp_pixel_aspect_ratio(const qtf_scan_atom* atom, uint32_t* h, uint32_t* v);

// ---- tables: the entry count, min(count, capacity) entries filled ------------------
int32_t qtf_get_elst_array(const qtf_scan_atom* atom, qtf_elst_entry* entries, int32_t capacity);
int32_t qtf_get_stco_array(const qtf_scan_atom* atom, uint64_t* offsets, int32_t capacity);
int32_t qtf_get_stsz_array(const qtf_scan_atom* atom, uint32_t* common_size, uint32_t* sizes,
                           int32_t capacity);
int32_t qtf_get_stsc_array(const qtf_scan_atom* atom, qtf_stsc_entry* entries, int32_t capacity);
int32_t qtf_get_stts_array(const qtf_scan_atom* atom, qtf_stts_entry* entries, int32_t capacity);
int32_t qtf_get_ctts_array(const qtf_scan_atom* atom, qtf_ctts_entry* entries, int32_t capacity);
int32_t qtf_get_stss_array(const qtf_scan_atom* atom, uint32_t* numbers, int32_t capacity);
int32_t qtf_get_sdtp_array(const qtf_scan_atom* atom, int32_t capacity, uint8_t* bytes);

// ---- metadata and codec descriptions -------------------------------------------------
// Frees the key and (type 1) the value and zeroes the prop.
void qtf_meta_prop_clear(qtf_meta_prop* prop);
// "meta" > "hdlr" (mdta) + "keys" + "ilst": the key count; fills min(count,
// capacity) props, which the caller clears.
int32_t qtf_get_meta_array(const qtf_scan_atom* meta, qtf_meta_prop* props, int32_t capacity);
int32_t qtf_get_avcC_params(const qtf_scan_atom* atom, qtf_avcC_params* params);
int32_t qtf_get_avcC_seq_par_set(const qtf_scan_atom* atom, int32_t index, uint8_t* buffer, int32_t capacity);
int32_t qtf_get_avcC_pic_par_set(const qtf_scan_atom* atom, int32_t index, uint8_t* buffer, int32_t capacity);
int32_t qtf_get_video_sample_description(const qtf_scan_atom* atom, qtf_video_sample_desc* desc);
int32_t qtf_get_sound_sample_description(const qtf_scan_atom* atom, qtf_sound_sample_desc* desc);
int32_t qtf_get_esds_root_mp4_descriptor(const qtf_scan_atom* atom, qtf_mp4_descriptor* descriptor);
// The child's tag, or 0 at the end of the parent.
int32_t qtf_get_esds_next_mp4_descriptor(qtf_mp4_descriptor* parent, qtf_mp4_descriptor* child);
int32_t qtf_get_audio_specific_config(const qtf_scan_atom* atom, uint8_t* buffer, int32_t capacity);
int32_t qtf_get_infe_data(const qtf_scan_atom* atom, qtf_infe_data** out);
void qtf_infe_free(qtf_infe_data* record);
