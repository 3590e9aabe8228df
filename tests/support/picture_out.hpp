// The picture lines of the decoder test programs: one line per picture,
//   frame n=<i> pts=<us or -> w=<W> h=<H> md5=<md5 of the Y, U and V planes>
// with the planes' rows taken without padding (as `ffmpeg -f framemd5` sums
// a yuv420p picture), and optionally each picture as DIR/frame-<i, 5
// digits>.yuv. Links libavutil (md5).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

struct picture_out {
    std::string dir;
    const char* program = "picture_out"; // for the message of a file that cannot be written
    int32_t count = 0;
    bool failed = false; // a picture could not be written (the message went to standard error)

    // The md5 of rows of w bytes from each plane (Y of w x h, U and V of
    // half size rounded up), as 32 hex digits; with a folder the picture is
    // also written as frame-<count, 5 digits>.yuv, whose name goes to *file
    // ("" when nothing was written).
    std::string digest(int32_t w, int32_t h, const uint8_t* const planes[3], const size_t strides[3],
                       std::string* file = nullptr) {
        AVMD5* md5 = av_md5_alloc();
        av_md5_init(md5);
        FILE* f = nullptr;
        if (file) file->clear();
        if (!dir.empty()) {
            char name[32];
            snprintf(name, sizeof name, "frame-%05d.yuv", count);
            name_ = name;
            f = fopen((dir + "/" + name).c_str(), "wb");
            if (!f) cannot_write();
        }
        bool written = f != nullptr;
        for (int p = 0; p < 3; p++) {
            int32_t pw = p == 0 ? w : (w + 1) / 2, ph = p == 0 ? h : (h + 1) / 2;
            for (int32_t y = 0; y < ph; y++) {
                const uint8_t* row = planes[p] + size_t(y) * strides[p];
                av_md5_update(md5, row, size_t(pw));
                if (f && fwrite(row, 1, size_t(pw), f) != size_t(pw)) written = false;
            }
        }
        if (f && fclose(f) != 0) written = false;
        if (f && !written) cannot_write();
        if (written && file) *file = name_;
        uint8_t sum[16];
        av_md5_final(md5, sum);
        av_free(md5);
        char hex[33];
        for (int i = 0; i < 16; i++)
            snprintf(hex + 2 * i, 3, "%02x", sum[i]);
        return hex;
    }

  private:
    std::string name_;

    void cannot_write() {
        fprintf(stderr, "%s: cannot write %s/%s\n", program, dir.c_str(), name_.c_str());
        failed = true;
    }

  public:
    // One picture line; has_pts false prints "-".
    void put(bool has_pts, int64_t pts, int32_t w, int32_t h, const uint8_t* const planes[3],
             const size_t strides[3]) {
        const std::string hex = digest(w, h, planes, strides);
        if (has_pts)
            printf("frame n=%d pts=%lld w=%d h=%d md5=%s\n", count, static_cast<long long>(pts), w, h,
                   hex.c_str());
        else
            printf("frame n=%d pts=- w=%d h=%d md5=%s\n", count, w, h, hex.c_str());
        count++;
    }
};
