// vdec_dump --codec h264|vp8 INPUT [--drop N[,N...]] [--out DIR]
//
// Runs a compressed file through the receiver's decoders and prints one line
// per decoded picture, for comparison with outside decoders:
//   frame n=<i> pts=<us> w=<W> h=<H> md5=<md5 of the Y, U and V planes without padding>
// and at the end "end frames=<n>". H.264 INPUT is an Annex B file (avcC from
// its first SPS and PPS; access units cut where a slice has first_mb_in_slice
// 0; parameter sets, delimiters and SEI not pushed; pts = decode index x
// 33,333); after each decode every picture in the ring is taken in pts order,
// and at the end of the file the pictures held for reordering follow. VP8
// INPUT is an IVF file pushed partition by partition with the file's times.
// --drop N sets the forbidden bit of frame N's first NAL unit (H.264) or
// leaves out its last partition (VP8); N counts decode order from 0. --out
// writes each picture as DIR/frame-<i, 5 digits>.yuv.
// Exit status: 0, 1 when the input cannot be read, 2 for a usage error.
#include "foundation/c3_obj.hpp"
#include "media/mflow/mflow_vdec_h264.hpp"
#include "media/mflow/mflow_vdec_vp8.hpp"
#include "media/mflow/mflow_vcontext.hpp"
#include "media/vp8/vp8_frame_header.hpp"
#include "support/picture_out.hpp"
#include "support/vdec_input.hpp"
#include "support/tool_help.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

int usage() {
    fprintf(stderr, "usage: vdec_dump --codec h264|vp8 INPUT [--drop N[,N...]] [--out DIR]\n");
    return 2;
}

// Takes every picture in the ring, lowest pts first.
void take_all(mflow_vdec_h264* d, picture_out* out) {
    for (;;) {
        bool any = false;
        int64_t lowest = 0;
        for (int64_t i = d->ring_out; i < d->ring_in; i++) {
            const auto& slot = d->img_fifo[i % MFLOW_VDEC_H264_RING_SIZE];
            if (slot.cm_sample && (!any || slot.pts < lowest)) {
                lowest = slot.pts;
                any = true;
            }
        }
        if (!any) return;
        c3_ref<sample_buffer> s = mflow_vdec_h264_take(d, lowest, false);
        pixel_buffer* img = sample_buffer_get_image_buffer(s.get());
        const uint8_t* planes[3];
        size_t strides[3];
        for (int p = 0; p < 3; p++) {
            planes[p] = pixel_buffer_get_base_address_of_plane(img, p);
            strides[p] = pixel_buffer_get_bytes_per_row_of_plane(img, p);
        }
        out->put(true, lowest, img->width, img->height, planes, strides);
    }
}

int run_h264(const std::string& input, const std::set<int64_t>& drops, picture_out* out) {
    vdec_input::h264_file file;
    if (!vdec_input::read_h264(input, &file)) {
        fprintf(stderr, "vdec_dump: cannot read an H.264 stream from %s\n", input.c_str());
        return 1;
    }
    auto d = mflow_vdec_h264_create();
    mflow_vdec_h264_set_avcC(d.get(), file.avcC.data(), int32_t(file.avcC.size()));
    mflow_vdec_h264_reset(d.get());
    for (size_t i = 0; i < file.frames.size(); i++) {
        auto& units = file.frames[i];
        if (drops.count(int64_t(i)) && !units.empty()) units[0][0] |= 0x80;
        for (const auto& u : units)
            mflow_vdec_h264_push_nalu(d.get(), u.data(), int32_t(u.size()));
        mflow_vdec_h264_decode(d.get(), int64_t(i) * 33333);
        take_all(d.get(), out);
    }
    mflow_vdec_h264_finish_delayed_frames(d.get());
    take_all(d.get(), out);
    mflow_vdec_h264_flush(d.get());
    return 0;
}

// The mixer context of the tool: every planar picture goes to the output.
struct dump_context : vcontext {
    picture_out* out = nullptr;
    vcontext_frame_info info{};
    int64_t pts = 0;
};

int run_vp8(const std::string& input, const std::set<int64_t>& drops, picture_out* out) {
    std::vector<vdec_input::ivf_frame> frames;
    if (!vdec_input::read_ivf(input, &frames)) {
        fprintf(stderr, "vdec_dump: cannot read an IVF file from %s\n", input.c_str());
        return 1;
    }
    auto ctx = c3_ref<dump_context>::adopt(new dump_context());
    ctx->out = out;
    ctx->provide_frame_slot = [](vcontext* me, int32_t, const vcontext_frame_info* info, const uint8_t* y,
                                 const uint8_t* u, const uint8_t* v) {
        auto* c = static_cast<dump_context*>(me);
        if (info) c->info = *info;
        const uint8_t* planes[3] = {y, u, v};
        const size_t stride = size_t(c->info.buffer_width);
        const size_t strides[3] = {stride, stride / 2, stride / 2};
        c->out->put(true, c->pts, c->info.width, c->info.height, planes, strides);
    };
    auto d = mflow_vdec_vp8_create();
    mflow_vdec_vp8_set_output(d.get(), ctx.get(), 0);
    mflow_vdec_vp8_clear(d.get());
    for (size_t i = 0; i < frames.size(); i++) {
        const auto& f = frames[i];
        int32_t offsets[9], sizes[9];
        int32_t n = vp8_frame_partitions(f.data.data(), int32_t(f.data.size()), offsets, sizes);
        if (n < 0) {
            fprintf(stderr, "vdec_dump: frame %zu: cannot read its partitions: pushed whole\n", i);
            offsets[0] = 0;
            sizes[0] = int32_t(f.data.size());
            n = 1;
        }
        if (drops.count(int64_t(i)) && n > 1) n--;
        for (int32_t k = 0; k < n; k++)
            mflow_vdec_vp8_add_partition(d.get(), k, f.data.data() + offsets[k], sizes[k], true);
        ctx->pts = f.pts_us;
        mflow_vdec_vp8_frame_decode(d.get());
        mflow_vdec_vp8_deliver(d.get());
    }
    return 0;
}

bool parse_drops(const char* text, std::set<int64_t>* drops) {
    std::string s = text;
    size_t at = 0;
    while (at <= s.size()) {
        size_t comma = s.find(',', at);
        std::string item = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (item.empty() || item.find_first_not_of("0123456789") != std::string::npos || item.size() > 12)
            return false;
        drops->insert(std::stoll(item));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (tool_help_asked(argc, argv)) return tool_help([] { usage(); });
    std::string codec, input, dir;
    std::set<int64_t> drops;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--codec" && i + 1 < argc) {
            codec = argv[++i];
        } else if (a == "--drop" && i + 1 < argc) {
            if (!parse_drops(argv[++i], &drops)) return usage();
        } else if (a == "--out" && i + 1 < argc) {
            dir = argv[++i];
        } else if (a.size() > 1 && a[0] == '-') {
            return usage();
        } else if (input.empty()) {
            input = a;
        } else {
            return usage();
        }
    }
    if (input.empty() || (codec != "h264" && codec != "vp8")) return usage();
    picture_out out;
    out.dir = dir;
    out.program = "vdec_dump";
    int rc = codec == "h264" ? run_h264(input, drops, &out) : run_vp8(input, drops, &out);
    if (rc != 0) return rc;
    printf("end frames=%d\n", out.count);
    return 0;
}
