// areader_dump FILE [--rate R] [--start-us US] [--meta KEY]... [--pull POS:LEN]... [--out FILE.f32]
//
// Opens FILE with the audio reader (at rate R when given) and prints, one
// line each:
//   open rate=<r> count=<n> stereo=<0|1>
//   meta <key>=<value>            (meta <key> - when the file has none)
//   pull pos=<p> len=<n>          per --pull, in the order given
// Each pull goes through the reader's pull source (the file starting at
// stream time US, a stream time base at the reader's rate from 0) and
// gathers exactly LEN frames from stream position POS, appended as
// interleaved 32-bit float little-endian samples (one channel for mono) to
// FILE.f32. A failure prints "error <code> <text>" and exits 1.
#include "source/mio/mio_areader.hpp"
#include "source/mio/mio_areader_pullable.hpp"
#include "support/tool_error.hpp"
#include "support/tool_help.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

int usage() {
    fprintf(stderr, "usage: areader_dump FILE [--rate R] [--start-us US] [--meta KEY]... [--pull POS:LEN]... "
                    "[--out FILE.f32]\n");
    return 2;
}

bool parse_i64(const char* s, int64_t* out) {
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(s, &end, 10);
    if (errno || end == s || *end) return false;
    *out = v;
    return true;
}

const float* channel(const mflow_pcm_buf* b, uint16_t offset) {
    return b && b->samples ? b->samples + offset : nullptr;
}

} // namespace

int main(int argc, char** argv) {
    if (tool_help_asked(argc, argv)) return tool_help([] { usage(); });
    if (argc < 2) return usage();
    std::string file = argv[1];
    int64_t rate = 0, start_us = 0;
    std::vector<std::string> keys;
    std::vector<std::pair<int64_t, int64_t>> pulls;
    std::string out_path;
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        const char* v = argv[++i];
        if (a == "--rate") {
            if (!parse_i64(v, &rate) || rate < 0 || rate > INT32_MAX) return usage();
        } else if (a == "--start-us") {
            if (!parse_i64(v, &start_us)) return usage();
        } else if (a == "--meta") {
            keys.push_back(v);
        } else if (a == "--pull") {
            std::string s = v;
            size_t colon = s.find(':', 1);
            int64_t pos = 0, len = 0;
            if (colon == std::string::npos || !parse_i64(s.substr(0, colon).c_str(), &pos) ||
                !parse_i64(s.substr(colon + 1).c_str(), &len) || len < 0)
                return usage();
            pulls.emplace_back(pos, len);
        } else if (a == "--out") {
            out_path = v;
        } else {
            return usage();
        }
    }

    c3_ref<mio_areader> r = mio_areader_create();
    r->set_path(r.get(), file.c_str());
    r->set_sample_rate(r.get(), uint32_t(rate));
    int32_t rv = r->open(r.get());
    if (rv < 0) return tool_fail(rv);
    printf("open rate=%d count=%" PRId64 " stereo=%d\n", r->get_sample_rate(r.get()),
           r->get_sample_count(r.get()), r->stereo ? 1 : 0);
    for (const std::string& k : keys) {
        char* value = r->get_user_metadata(r.get(), k.c_str());
        if (value)
            printf("meta %s=%s\n", k.c_str(), value);
        else
            printf("meta %s -\n", k.c_str());
        free(value);
    }
    fflush(stdout);
    if (pulls.empty()) return 0;
    if (r->get_sample_rate(r.get()) <= 0)
        return tool_fail(TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "no samples to pull"));

    FILE* out = nullptr;
    if (!out_path.empty() && !(out = fopen(out_path.c_str(), "ab")))
        return tool_fail(TDU_ERR(tdu_err_from_sys(errno), "cannot open %s", out_path.c_str()));
    c3_ref<mio_areader_pullable> p = mio_areader_pullable_create(r.get());
    mio_areader_pullable_start_time_us(p.get(), start_us);
    mflow_atime_ref ref;
    mflow_atime_ref_init(&ref, 0, r->get_sample_rate(r.get()));
    p->begin(p.get(), &ref);
    int channels = r->stereo ? 2 : 1;
    std::vector<float> frames;
    for (auto [pos, len] : pulls) {
        int64_t at = pos, left = len;
        while (left > 0) {
            mflow_pcm_seg seg{};
            p->pull(p.get(), at, int32_t(left < 65535 ? left : 65535), &seg);
            if (seg.slen == 0) {
                c3_release(seg.left);
                c3_release(seg.right);
                if (out) fclose(out);
                return tool_fail(TDU_ERR(TDU_ERR_ILLEGAL_STATE, "empty answer at position %" PRId64, at));
            }
            const float* ch[2] = {channel(seg.left, seg.offset), channel(seg.right, seg.offset)};
            if (!ch[1]) ch[1] = (seg.flags & MFLOW_PCM_BUF_FLAG_STEREO) ? nullptr : ch[0];
            frames.assign(size_t(seg.slen) * size_t(channels), 0.0f);
            for (int c = 0; c < channels; c++)
                if (ch[c])
                    for (uint16_t s = 0; s < seg.slen; s++)
                        frames[size_t(s) * size_t(channels) + size_t(c)] = ch[c][s];
            bool ok = !out || fwrite(frames.data(), sizeof(float), frames.size(), out) == frames.size();
            at += seg.slen;
            left -= seg.slen;
            c3_release(seg.left);
            c3_release(seg.right);
            if (!ok) {
                fclose(out);
                return tool_fail(TDU_ERR(TDU_ERR_IO, "cannot write %s", out_path.c_str()));
            }
        }
        printf("pull pos=%" PRId64 " len=%" PRId64 "\n", pos, len);
        fflush(stdout);
    }
    p->end(p.get());
    if (out && fclose(out) != 0) return tool_fail(TDU_ERR(TDU_ERR_IO, "cannot write %s", out_path.c_str()));
    return 0;
}
