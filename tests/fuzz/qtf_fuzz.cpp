// A QuickTime or MP4 movie as a file on disk brings it: the box scanner over
// the whole atom tree with the parser of every atom type it knows, the
// reader's tracks and samples (complete and growing), its metadata, and the
// transport-stream inputs reading the samples' bytes.
#include "media/qtr/qtf_scan.hpp"
#include "qtf_fuzz_read.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Every table reader: the count first, then the entries into an array of
// that size (the readers refuse counts their atom cannot hold).
template <class T, class F> void table(F read) {
    int32_t n = read(nullptr, 0);
    if (n <= 0) return;
    std::vector<T> v(static_cast<size_t>(n));
    read(v.data(), n);
}

void parse(qtf_scan_atom* a) {
    uint32_t words[6];
    const int32_t t = a->fourcc;
    if (t == qtf_fourcc("mvhd")) {
        qtf_mvhd_params p;
        qtf_get_mvhd_params(a, &p);
    } else if (t == qtf_fourcc("tkhd")) {
        qtf_tkhd_params p;
        qtf_get_tkhd_params(a, &p);
    } else if (t == qtf_fourcc("mdhd")) {
        qtf_mdhd_params p;
        qtf_get_mdhd_params(a, &p);
    } else if (t == qtf_fourcc("hdlr")) {
        qtf_get_hdlr_params(a, words);
    } else if (t == qtf_fourcc("trex")) {
        qtf_get_trex_params(a, words);
    } else if (t == qtf_fourcc("cslg")) {
        qtf_get_cslg_params(a, words);
    } else if (t == qtf_fourcc("tfhd")) {
        qtf_tfhd_params p;
        qtf_get_tfhd_params(a, &p);
    } else if (t == qtf_fourcc("trun")) {
        qtf_trun_params p;
        qtf_get_trun_params(a, &p);
    } else if (t == qtf_fourcc("pasp")) {
        qtf_get_pasp_pixel_aspect_ratio(a, &words[0], &words[1]);
    } else if (t == qtf_fourcc("elst")) {
        table<qtf_elst_entry>([&](qtf_elst_entry* e, int32_t n) { return qtf_get_elst_array(a, e, n); });
    } else if (t == qtf_fourcc("stco") || t == qtf_fourcc("co64")) {
        table<uint64_t>([&](uint64_t* e, int32_t n) { return qtf_get_stco_array(a, e, n); });
    } else if (t == qtf_fourcc("stsz")) {
        // A common size stands for every sample: no array then, as the
        // sample tables keep it.
        uint32_t common = 0;
        if (qtf_get_stsz_array(a, &common, nullptr, 0) >= 0 && common == 0)
            table<uint32_t>([&](uint32_t* e, int32_t n) { return qtf_get_stsz_array(a, nullptr, e, n); });
    } else if (t == qtf_fourcc("stsc")) {
        table<qtf_stsc_entry>([&](qtf_stsc_entry* e, int32_t n) { return qtf_get_stsc_array(a, e, n); });
    } else if (t == qtf_fourcc("stts")) {
        table<qtf_stts_entry>([&](qtf_stts_entry* e, int32_t n) { return qtf_get_stts_array(a, e, n); });
    } else if (t == qtf_fourcc("ctts")) {
        table<qtf_ctts_entry>([&](qtf_ctts_entry* e, int32_t n) { return qtf_get_ctts_array(a, e, n); });
    } else if (t == qtf_fourcc("stss")) {
        table<uint32_t>([&](uint32_t* e, int32_t n) { return qtf_get_stss_array(a, e, n); });
    } else if (t == qtf_fourcc("sdtp")) {
        int32_t n = qtf_get_sdtp_array(a, 0, nullptr);
        if (n > 0) {
            std::vector<uint8_t> v(static_cast<size_t>(n));
            qtf_get_sdtp_array(a, n, v.data());
        }
    } else if (t == qtf_fourcc("meta")) {
        int32_t n = qtf_get_meta_array(a, nullptr, 0);
        if (n > 0) {
            std::vector<qtf_meta_prop> props(static_cast<size_t>(n), qtf_meta_prop{});
            qtf_get_meta_array(a, props.data(), n);
            for (qtf_meta_prop& p : props)
                qtf_meta_prop_clear(&p);
        }
    } else if (t == qtf_fourcc("avcC")) {
        qtf_avcC_params p;
        uint8_t set[64];
        qtf_get_avcC_params(a, &p);
        for (int32_t i = 0; i < 2; i++) {
            qtf_get_avcC_seq_par_set(a, i, set, sizeof set);
            qtf_get_avcC_pic_par_set(a, i, set, sizeof set);
        }
    } else if (t == qtf_fourcc("esds")) {
        uint8_t asc[64];
        qtf_get_audio_specific_config(a, asc, sizeof asc);
    } else if (t == qtf_fourcc("infe")) {
        qtf_infe_data* r = nullptr;
        if (qtf_get_infe_data(a, &r) == 0) qtf_infe_free(r);
    } else if (t == qtf_fourcc("avc1") || t == qtf_fourcc("hvc1")) {
        qtf_video_sample_desc d;
        qtf_get_video_sample_description(a, &d);
    } else if (t == qtf_fourcc("mp4a") || t == qtf_fourcc("lpcm")) {
        qtf_sound_sample_desc d;
        qtf_get_sound_sample_description(a, &d);
    }
}

// The atom tree, depth first; a damaged tree ends its walk with an error.
void walk(qtf_scan_atom* parent, int depth, int* budget) {
    qtf_scan_atom child;
    while (--*budget > 0 && qtf_get_next_atom(parent, &child) == 1) {
        parse(&child);
        if (depth < 12) walk(&child, depth + 1, budget);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The reader opens paths: the bytes go into an in-memory file.
    int fd = memfd_create("qtf_fuzz", 0);
    if (fd < 0) return 0;
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (FILE* f = fopen(path.c_str(), "rb")) {
        qtf_scan_atom root;
        if (qtf_get_root_atom(f, &root) == 0) {
            int budget = 4096;
            walk(&root, 0, &budget);
        }
        fclose(f);
    }
    qtf_fuzz::read_tracks(path, false);
    qtf_fuzz::read_tracks(path, true);
    qtf_fuzz::multiplex(path);
    close(fd);
    return 0;
}
