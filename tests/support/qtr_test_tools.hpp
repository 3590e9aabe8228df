// Helpers of the QuickTime reading tests: movies made by ffmpeg once per test
// run, ffprobe's packet list, and the samples our sources give.
#pragma once

#include "media/qtr/qtf_scan.hpp"
#include "media/qtr/qtf_source.hpp"
#include "support/media_test_tools.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace qtr_test {

struct sample {
    int64_t offset;
    int32_t size;
    int64_t dts; // running sum of the durations from the track's start
    int64_t cts;
    int32_t duration;
    bool sync;
    bool operator==(const sample& o) const {
        return offset == o.offset && size == o.size && dts == o.dts && cts == o.cts && sync == o.sync;
    }
};

inline std::ostream& operator<<(std::ostream& os, const sample& s) {
    return os << "{offset=" << s.offset << " size=" << s.size << " dts=" << s.dts << " cts=" << s.cts
              << " sync=" << s.sync << "}";
}

// ffprobe's packets of one stream ("v:0", "a:0") in file order of decoding.
inline std::vector<sample> ffprobe_packets(const std::string& path, const std::string& stream) {
    std::string out;
    media_test::run("ffprobe -v error -select_streams " + stream +
                        " -show_entries packet=pts,dts,duration,size,pos,flags -of compact=p=0 " +
                        shell_quote(path),
                    &out);
    std::vector<sample> v;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::map<std::string, std::string> kv;
        std::istringstream fields(line);
        std::string f;
        while (std::getline(fields, f, '|')) {
            size_t eq = f.find('=');
            if (eq != std::string::npos) kv[f.substr(0, eq)] = f.substr(eq + 1);
        }
        if (!kv.count("pos")) continue;
        sample s{};
        s.offset = kv["pos"] == "N/A" ? -1 : std::stoll(kv["pos"]);
        s.size = std::stoi(kv["size"]);
        s.dts = kv["dts"] == "N/A" ? 0 : std::stoll(kv["dts"]);
        s.cts = kv["pts"] == "N/A" ? 0 : std::stoll(kv["pts"]);
        s.duration = kv["duration"] == "N/A" ? 0 : std::stoi(kv["duration"]);
        s.sync = kv["flags"].size() > 0 && kv["flags"][0] == 'K';
        v.push_back(s);
    }
    return v;
}

// Movies made once per test run by ffmpeg (empty path when ffmpeg is missing).
struct fixtures {
    media_test::temp_dir dir;
    std::map<std::string, std::string> paths;

    static fixtures& get() {
        static fixtures f;
        return f;
    }
    std::string path(const std::string& name) {
        auto it = paths.find(name);
        if (it != paths.end()) return it->second;
        static const std::map<std::string, std::string> recipes = {
            // QuickTime, H.264 without B-frames and AAC
            {"plain.mov", "-f lavfi -i testsrc=size=128x96:rate=25 -f lavfi -i sine=f=440:r=48000 -t 2 "
                          "-c:v libx264 -bf 0 -g 12 -c:a aac"},
            // ISO MP4, H.264 with B-frames (an edit list with a media time)
            {"bframes.mp4", "-f lavfi -i testsrc=size=128x96:rate=25 -t 2 -c:v libx264 -bf 2 -g 12"},
            {"bframes.mov", "-f lavfi -i testsrc=size=128x96:rate=25 -t 2 -c:v libx264 -bf 3 -g 10"},
            {"frag.mp4", "-f lavfi -i testsrc=size=128x96:rate=25 -t 3 -c:v libx264 -bf 2 -g 12 "
                         "-movflags frag_keyframe+empty_moov"},
            {"faststart.mp4", "-f lavfi -i testsrc=size=128x96:rate=25 -t 2 -c:v libx264 -bf 0 -g 12 "
                              "-movflags faststart"},
            {"tags.mov", "-f lavfi -i testsrc=size=128x96:rate=25 -t 1 -c:v libx264 -g 12 "
                         "-movflags use_metadata_tags -metadata com.example.key=value -metadata title=hello"},
            // Edit lists of two entries: an empty edit of 0.5 s, then the
            // media from time 0, or (with B-frames) from a later media time
            {"edit.mov", "-f lavfi -i testsrc=size=128x96:rate=25 -t 2 -c:v libx264 -bf 0 -g 12 "
                         "-output_ts_offset 0.5"},
            {"edit_b.mov", "-f lavfi -i testsrc=size=128x96:rate=25 -t 2 -c:v libx264 -bf 2 -g 12 "
                           "-output_ts_offset 0.5"},
            // ISO MP4 with AAC straight in its sample entry: refused on purpose
            {"aac.mp4", "-f lavfi -i sine=f=440:r=48000 -t 1 -c:a aac"},
        };
        auto r = recipes.find(name);
        if (r == recipes.end() || !media_test::have_tool("ffmpeg")) return "";
        std::string p = dir / name;
        std::string out;
        if (media_test::run("ffmpeg -v error -y " + r->second + " " + shell_quote(p), &out) != 0) {
            ADD_FAILURE() << "ffmpeg failed for " << name << ": " << out;
            return "";
        }
        paths[name] = p;
        return p;
    }
};

// A "trak" of an open file: its cursor and the handler type.
struct trak_info {
    qtf_scan_atom trak;
    int32_t handler;
};

// The movie header and "trak" cursors of an open file, as the reader finds
// them; false when the file has no complete "moov".
inline bool find_traks(FILE* f, qtf_scan_atom* root, qtf_mvhd_params* mvhd, std::vector<trak_info>* traks) {
    if (qtf_get_root_atom(f, root) < 0) return false;
    qtf_scan_atom r = *root, moov, a;
    if (qtf_find_atom_by_fourcc(&r, qtf_fourcc("moov"), &moov) != 1) return false;
    if (qtf_find_atom_by_fourcc(&moov, qtf_fourcc("mvhd"), &a) != 1 || qtf_get_mvhd_params(&a, mvhd) < 0)
        return false;
    qtf_scan_atom trak;
    while (qtf_find_atom_by_fourcc(&moov, qtf_fourcc("trak"), &trak) == 1) {
        qtf_scan_atom t = trak, mdia, hdlr;
        uint32_t w[6] = {};
        if (qtf_find_atom_by_fourcc(&t, qtf_fourcc("mdia"), &mdia) == 1 &&
            qtf_find_atom_by_fourcc(&mdia, qtf_fourcc("hdlr"), &hdlr) == 1)
            qtf_get_hdlr_params(&hdlr, w);
        traks->push_back({trak, int32_t(w[2])});
    }
    return true;
}

// Reads a source's samples until it gives end, "not yet" or an error.
// Returns that last result; samples are appended to *out. The running decode
// time continues from the samples already in *out.
struct source_reader {
    c3_ref<qtf_source> source;
    c3_ref<qtf_frag> frag;
    int64_t next_dts = 0;
    bool started = false;

    int32_t read(std::vector<sample>* out, size_t limit = 1000000) {
        if (!source->opened) {
            int32_t rv = source->open();
            if (rv != 1) return rv;
        }
        if (!started) {
            next_dts = 0;
            if (source->start_pts.num && source->start_pts.den)
                next_dts = source->start_pts.num * source->time_scale / source->start_pts.den;
            started = true;
        }
        for (;;) {
            if (!frag) {
                int32_t rv = source->create_first_frag(&frag);
                if (rv != 1) return rv;
            }
            int32_t rv = frag->sample_next();
            if (rv < 0) return rv;
            if (rv == 0) {
                c3_ref<qtf_frag> next;
                rv = source->create_next_frag(&next);
                if (rv != 1) return rv;
                frag = next;
                continue;
            }
            out->push_back({frag->offset, frag->size, next_dts, next_dts + frag->cts_offset, frag->duration,
                            frag->sync});
            next_dts += frag->duration;
            if (out->size() >= limit) return -1;
        }
    }
};

} // namespace qtr_test
