// Sample sources: what stands behind every track of the reader. A source
// knows one track of one medium, computes its timing and codec information
// once and hands out its fragments one after another.
//
// qtf_source_file reads one "trak" of a QuickTime or MP4 file: its first
// fragment walks the "trak" sample tables, the further ones are the movie
// fragments ("moof") after "moov". While the file is marked growing, what is
// not written yet gives 2 and the same place is tried again on the next call.
//
// Results: negative error, 0 end, 1 one item, 2 not yet available. A source
// belongs to one thread at a time.
#pragma once

#include "foundation/c3_obj.hpp"
#include "media/qtr/qtf_frag.hpp"
#include "media/qtr/qtf_scan.hpp"

#include <cstdint>

extern const c3_class qtf_source_class;
extern const c3_class qtf_source_file_class;

// A presentation time of num/den seconds; {0, 0} when none is known.
struct qtf_pts {
    int64_t num;
    int32_t den;
};

struct qtf_source : c3_obj {
    bool opened = false;
    qtf_pts start_pts = {0, 0};
    int32_t seg_d2p = 0;
    int32_t time_scale = 0;
    int32_t d2p_shift = 0;
    int32_t rotation = 0;
    int32_t pic_width = 0;
    int32_t pic_height = 0;
    float tkhd_width = 0;
    float tkhd_height = 0;
    bool has_pasp = false;
    int32_t pasp_h = 1;
    int32_t pasp_v = 1;
    int32_t sample_rate = 0;
    int32_t channel_count = 0;
    uint8_t* codec_config = nullptr; // owned
    int32_t codec_config_length = 0;

    qtf_source() { clazz = &qtf_source_class; }
    ~qtf_source() override;

    // 1 (the fields above are set), 2 or an error.
    virtual int32_t open() { return 0; }
    virtual int32_t create_first_frag(c3_ref<qtf_frag>* out) {
        *out = nullptr;
        return 0;
    }
    virtual int32_t create_next_frag(c3_ref<qtf_frag>* out) {
        *out = nullptr;
        return 0;
    }
    // Only segmented sources delete what lies before to_dts.
    virtual bool can_purge() const { return false; }
    virtual void purge_sample_data(int64_t /*from_dts*/, int64_t /*to_dts*/) {}
};

struct qtf_source_file : qtf_source {
    qtf_scan_atom root = {};
    qtf_scan_atom trak = {};
    qtf_mvhd_params mvhd = {};
    qtf_tkhd_params tkhd = {};
    qtf_mdhd_params mdhd = {};
    uint32_t trex[6] = {};
    uint32_t cslg[6] = {};
    bool growing = false;
    bool was_growing = false;

    qtf_source_file() { clazz = &qtf_source_file_class; }
    int32_t open() override;
    int32_t create_first_frag(c3_ref<qtf_frag>* out) override;
    int32_t create_next_frag(c3_ref<qtf_frag>* out) override;
};

c3_ref<qtf_source> qtf_source_create();
c3_ref<qtf_source_file> qtf_source_file_create();
void qtf_source_file_set_growing(qtf_source_file* source, bool growing);
// Copies the reader's root cursor, movie header and "trak" cursor.
void qtf_source_file_bind(qtf_source_file* source, const qtf_scan_atom* root, const qtf_mvhd_params* mvhd,
                          const qtf_scan_atom* trak);
