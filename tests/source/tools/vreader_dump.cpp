// vreader_dump MOVIE [--bgra] [--seek US,...] [--read I,J,...] [--out DIR]
//
// Opens MOVIE with the video reader and prints, one line each:
//   open codec=<1|2> size=<w>x<h> display=<w>x<h> par=<f> rotation=<deg> rate=<f> count=<n>
//        duration=<us> timecode=<us>            (on one line)
//   index i=<i> time=<us> key=<0|1>             per frame
//   seek t=<us> ok=<0|1> index=<i>              per --seek value
//   frame i=<i> time=<us> file=<path>           per --read index, in the order given
// Each read frame is written to DIR/frame-<i>.nv12 (the Y rows, then the
// CbCr rows, packed) or .bgra. A failure prints "error <code> <text>" and
// exits 1.
#include "source/mio/mio_vreader.hpp"
#include "support/tool_error.hpp"
#include "support/tool_help.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

int usage() {
    fprintf(stderr, "usage: vreader_dump MOVIE [--bgra] [--seek US,...] [--read I,J,...] [--out DIR]\n");
    return 2;
}

bool parse_list(const char* s, std::vector<int64_t>* out) {
    std::stringstream in(s);
    for (std::string item; std::getline(in, item, ',');) {
        char* end = nullptr;
        errno = 0;
        long long v = strtoll(item.c_str(), &end, 10);
        if (errno || end == item.c_str() || *end) return false;
        out->push_back(v);
    }
    return !out->empty();
}

bool write_frame(pixel_buffer* pb, const std::string& path) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = true;
    int32_t planes = pixel_buffer_is_planar(pb) ? pixel_buffer_get_plane_count(pb) : 1;
    for (int32_t p = 0; p < planes && ok; p++) {
        const uint8_t* base = pixel_buffer_is_planar(pb) ? pixel_buffer_get_base_address_of_plane(pb, p)
                                                         : pixel_buffer_get_base_address(pb);
        size_t stride = pixel_buffer_is_planar(pb) ? pixel_buffer_get_bytes_per_row_of_plane(pb, p)
                                                   : pixel_buffer_get_bytes_per_row(pb);
        int32_t rows = pixel_buffer_is_planar(pb) ? pixel_buffer_get_height_of_plane(pb, p)
                                                  : pixel_buffer_get_height(pb);
        // Both layouts carry two bytes per pixel pair in the CbCr rows and
        // four per pixel in BGRA rows: the packed row is the picture's width.
        size_t row = pixel_buffer_get_pixel_format_type(pb) == PIXEL_FORMAT_BGRA
                         ? size_t(pixel_buffer_get_width(pb)) * 4
                     : p == 0 ? size_t(pixel_buffer_get_width(pb))
                              : size_t(pixel_buffer_get_width_of_plane(pb, p)) * 2;
        for (int32_t y = 0; y < rows && ok; y++)
            ok = fwrite(base + size_t(y) * stride, 1, row, f) == row;
    }
    return fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char** argv) {
    if (tool_help_asked(argc, argv)) return tool_help([] { usage(); });
    if (argc < 2) return usage();
    std::string movie = argv[1];
    bool bgra = false;
    std::vector<int64_t> seeks, reads;
    std::string out_dir = ".";
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--bgra") {
            bgra = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        const char* v = argv[++i];
        if (a == "--seek") {
            if (!parse_list(v, &seeks)) return usage();
        } else if (a == "--read") {
            if (!parse_list(v, &reads)) return usage();
        } else if (a == "--out") {
            out_dir = v;
        } else {
            return usage();
        }
    }
    c3_ref<mio_vreader_avf> r = mio_vreader_avf_create();
    mio_vreader* v = r.get();
    v->set_path(v, movie.c_str());
    v->set_preferred_frame_type(v, bgra ? 1 : 0);
    int32_t rv = v->open(v);
    if (rv < 0) return tool_fail(rv);
    int32_t w = 0, h = 0;
    float dw = 0, dh = 0;
    v->get_frame_size(v, &w, &h);
    v->get_display_size(v, &dw, &dh);
    int32_t n = v->get_frame_count(v);
    printf("open codec=%d size=%dx%d display=%gx%g par=%g rotation=%d rate=%g count=%d duration=%" PRId64
           " timecode=%" PRId64 "\n",
           v->get_codec(v), w, h, double(dw), double(dh), double(v->get_pixel_aspect_ratio(v)),
           v->get_rotation(v), double(v->get_frame_rate(v)), n, v->get_duration(v), v->get_start_timecode(v));
    for (int32_t i = 0; i < n; i++)
        printf("index i=%d time=%" PRId64 " key=%d\n", i, v->get_frame_time(v, i),
               v->is_key_frame(v, i) ? 1 : 0);
    for (int64_t t : seeks) {
        bool ok = v->move_to_time(v, t);
        printf("seek t=%" PRId64 " ok=%d index=%d\n", t, ok ? 1 : 0, v->get_current_frame_index(v));
    }
    fflush(stdout);
    for (int64_t i : reads) {
        if (i < 0 || i >= n) return tool_fail(TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "no frame %" PRId64, i));
        v->set_current_frame_index(v, int32_t(i));
        pixel_buffer* pb = v->get_current_frame(v);
        if (!pb) return tool_fail(TDU_ERR(TDU_ERR_BAD_FORMAT, "frame %" PRId64 " cannot be decoded", i));
        std::string path = out_dir + "/frame-" + std::to_string(i) +
                           (pixel_buffer_get_pixel_format_type(pb) == PIXEL_FORMAT_BGRA ? ".bgra" : ".nv12");
        if (!write_frame(pb, path)) return tool_fail(TDU_ERR(TDU_ERR_IO, "cannot write %s", path.c_str()));
        printf("frame i=%" PRId64 " time=%" PRId64 " file=%s\n", i, v->get_frame_time(v, int32_t(i)),
               path.c_str());
        fflush(stdout);
    }
    return 0;
}
