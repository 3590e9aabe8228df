// aac_encode IN.wav OUT.aac: encodes a WAV file (16-bit integer or 32-bit
// float PCM, one or two channels) with the media layer's AAC encoder into an
// ADTS stream, so that outside tools can judge the encoder. A test program;
// not installed.
#include "foundation/dispatch.hpp"
#include "media/mflow/mflow_aenc_aac.hpp"
#include "support/adts_sink.hpp"
#include "support/tool_help.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// One decoded file: frame i of channel c is at samples[i * channels + c].
struct wav {
    int channels = 0;
    int rate = 0;
    std::vector<float> samples; // interleaved
};

// Reads n little-endian bytes, at most 4, starting from the highest: 44 AC gives 0xAC, then
// 0xAC44, which is 44100.
uint32_t _le(const uint8_t* p, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

// Walks the RIFF chunks up to the first data chunk, which must follow a format chunk. On false,
// why is set and out may be partly filled.
bool _read_wav(const char* path, wav* out, std::string* why) {
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // A file that cannot be opened leaves b empty and ends here too.
    if (b.size() < 12 || memcmp(b.data(), "RIFF", 4) || memcmp(b.data() + 8, "WAVE", 4)) {
        *why = "not a RIFF WAVE file";
        return false;
    }
    int format = 0, bits = 0;
    bool have_fmt = false;
    // The condition keeps the 8-byte chunk header inside the buffer, so body never passes b.size()
    // and the subtraction below cannot wrap.
    for (size_t at = 12; at + 8 <= b.size();) {
        uint32_t size = _le(&b[at + 4], 4);
        size_t body = at + 8;
        // A chunk that claims more bytes than the file has is cut to what is there, so a truncated
        // recording is still read.
        if (size > b.size() - body) size = uint32_t(b.size() - body);
        if (!memcmp(&b[at], "fmt ", 4) && size >= 16) {
            format = int(_le(&b[body], 2));
            out->channels = int(_le(&b[body + 2], 2));
            out->rate = int(_le(&b[body + 4], 4));
            bits = int(_le(&b[body + 14], 2));
            if (format == 0xFFFE && size >= 26) format = int(_le(&b[body + 24], 2)); // extensible: sub-format
            have_fmt = true;
        } else if (!memcmp(&b[at], "data", 4)) {
            if (!have_fmt) break;
            if (format == 1 && bits == 16) {
                // Dividing by 32768 maps -32768 to -1.0 and 16384 to 0.5; an odd last byte is
                // dropped.
                for (size_t i = 0; i + 2 <= size; i += 2)
                    out->samples.push_back(float(int16_t(_le(&b[body + i], 2))) / 32768.0f);
            } else if (format == 3 && bits == 32) {
                for (size_t i = 0; i + 4 <= size; i += 4) {
                    uint32_t v = _le(&b[body + i], 4);
                    float s;
                    memcpy(&s, &v, 4);
                    out->samples.push_back(s);
                }
            } else {
                *why = "only 16-bit integer and 32-bit float PCM are read";
                return false;
            }
            // main divides by the channel count, so 0 must not get through.
            if (out->channels != 1 && out->channels != 2) {
                *why = "only one or two channels are read";
                return false;
            }
            return true;
        }
        // Chunks are padded to an even length: a 5-byte body moves at by 8 + 5 + 1 = 14.
        at = body + size + (size & 1);
    }
    *why = "no format or data chunk";
    return false;
}

int usage() {
    fprintf(stderr, "usage: aac_encode IN.wav OUT.aac\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (tool_help_asked(argc, argv)) return tool_help([] { usage(); });
    if (argc != 3) return usage();
    wav in;
    std::string why;
    if (!_read_wav(argv[1], &in, &why)) {
        fprintf(stderr, "aac_encode: %s: %s\n", argv[1], why.c_str());
        return 1;
    }
    auto sink = c3_ref<media_test::adts_sink>::adopt(new media_test::adts_sink());
    c3_ref<mflow_aac_pushable> out = sink->pushable();

    mflow_aenc_aac_params params{0, in.rate, in.channels == 2};
    c3_ref<mflow_aenc_aac> enc = mflow_aenc_aac_create(&params);
    c3_ref<dispatch_queue> queue = dispatch_queue_create("aac_encode out");
    mflow_aenc_aac_set_output(enc.get(), out.get(), queue.get());

    mflow_atime_ref ref;
    mflow_atime_ref_init(&ref, 0, in.rate);
    mflow_pcm_def def{in.channels == 2};
    enc->begin(enc.get(), &def, &ref, 0);
    // Counts samples per channel; an incomplete last stereo pair is dropped by the division.
    size_t frames = in.samples.size() / size_t(in.channels);
    // Pushes blocks of up to 1024 frames, the last one shorter: 2500 frames go as 1024, 1024 and
    // 452.
    for (size_t at = 0; at < frames; at += 1024) {
        auto n = int32_t(std::min<size_t>(1024, frames - at));
        c3_ref<mflow_pcm_buf> l = mflow_pcm_buf_create(n);
        // Stays null for mono, which also leaves the stereo flag of the segment unset.
        c3_ref<mflow_pcm_buf> r = in.channels == 2 ? mflow_pcm_buf_create(n) : nullptr;
        for (int32_t i = 0; i < n; i++) {
            l->samples[i] = in.samples[(at + size_t(i)) * size_t(in.channels)];
            if (r) r->samples[i] = in.samples[(at + size_t(i)) * 2 + 1];
        }
        mflow_pcm_seg seg{0, uint16_t(n), uint16_t(r ? MFLOW_PCM_BUF_FLAG_STEREO : 0), 0, l.get(), r.get()};
        // The position counts frames from 0, in the same rate the time reference was set up with.
        enc->push_pcm(enc.get(), int64_t(at), &seg);
    }
    enc->end(enc.get());
    // The encoder was given this queue for its output. The empty block waits behind what is
    // already queued there, so the sink is looked at only afterwards.
    dispatch_sync(queue.get(), [] {});
    if (sink->failed || !sink->usable) {
        fprintf(stderr, "aac_encode: encoding failed\n");
        return 1;
    }
    FILE* f = fopen(argv[2], "wb");
    // The result of fclose counts too, since buffered bytes may reach the file only then.
    if (!f || fwrite(sink->adts.data(), 1, sink->adts.size(), f) != sink->adts.size() || fclose(f) != 0) {
        fprintf(stderr, "aac_encode: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
