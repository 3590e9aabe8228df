// Fragments of a track: each iterates the samples of one stretch of a track
// and describes the current sample (where its bytes are, how long it lasts,
// its composition offset, whether it is a sync sample).
//
// qtf_frag_moov walks the sample tables of a "trak"; qtf_frag_moof walks the
// runs of one track in one movie fragment. Tables come from outside files:
// tables that do not agree with each other end the iteration with an error,
// and nothing is allocated beyond what the atoms can hold.
//
// A fragment belongs to one thread at a time.
#pragma once

#include "foundation/c3_obj.hpp"
#include "media/qtr/qtf_scan.hpp"

#include <cstdint>
#include <cstdio>

extern const c3_class qtf_frag_class;
extern const c3_class qtf_frag_moov_class;
extern const c3_class qtf_frag_moof_class;

struct qtf_frag : c3_obj {
    int32_t error = 0; // sticky
    FILE* file = nullptr;
    int64_t offset = 0;
    int32_t size = 0;
    int32_t duration = 0;
    int32_t cts_offset = 0;
    bool sync = false;

    qtf_frag() { clazz = &qtf_frag_class; }
    // 1 (the fields describe the next sample; the first call gives the
    // first), 0 at the end, or an error.
    virtual int32_t sample_next() { return 0; }
};

struct qtf_frag_moov : qtf_frag {
    int32_t sample_count = 0;
    uint32_t* sample_sizes = nullptr; // NULL when every sample has common_size
    uint32_t common_size = 0;
    int32_t chunk_count = 0;
    uint64_t* chunk_offsets = nullptr;
    int32_t sample2chunk_count = 0;
    qtf_stsc_entry* sample2chunk_entries = nullptr;
    int32_t sample2time_count = 0;
    qtf_stts_entry* sample2time_entries = nullptr;
    int32_t dts2pts_count = 0;
    qtf_ctts_entry* dts2pts_entries = nullptr;
    int32_t sync_count = 0;
    uint32_t* sync_samples = nullptr; // NULL without "stss": every sample is sync

    int32_t sample_index = 0;
    int32_t _c_idx = 0;
    uint32_t _c_s_rem = 0;
    int32_t _s2c_idx = 0;
    int64_t _s2c_c_rem = 0;
    int32_t _s2t_idx = 0;
    uint32_t _s2t_s_rem = 0;
    int32_t _d2p_idx = 0;
    uint32_t _d2p_rem = 0;
    int32_t _stss_idx = 0;
    bool _first = true;

    qtf_frag_moov() { clazz = &qtf_frag_moov_class; }
    ~qtf_frag_moov() override;
    int32_t sample_next() override;
};

struct qtf_trun_run {
    qtf_trun_run* next;
    qtf_trun_params params;
    uint32_t* words; // sample_count x words_per_record, host order
};

struct qtf_frag_moof : qtf_frag {
    qtf_trun_run* runs = nullptr;
    bool _first = true;
    int64_t base_data_offset = 0;
    uint32_t default_sample_size = 0;
    uint32_t default_sample_duration = 0;
    uint32_t default_sample_flags = 0;
    qtf_trun_run* _run = nullptr;
    uint32_t _index = 0;

    qtf_frag_moof() { clazz = &qtf_frag_moof_class; }
    ~qtf_frag_moof() override;
    int32_t sample_next() override;
};

c3_ref<qtf_frag> qtf_frag_create();
c3_ref<qtf_frag_moov> qtf_frag_moov_create();
c3_ref<qtf_frag_moof> qtf_frag_moof_create();
// Reads the sample tables of the "trak"; 0 or an error.
int32_t qtf_frag_moov_open(qtf_frag_moov* frag, const qtf_scan_atom* trak);
// trex: the six words of the track's "trex", or NULL. 1 when the "moof"
// holds samples of the track, 0 when not, or an error.
int32_t qtf_frag_moof_open(qtf_frag_moof* frag, const qtf_scan_atom* moof, uint32_t track_id,
                           const uint32_t* trex);
