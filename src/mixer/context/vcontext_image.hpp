// Still pictures for image resources: decoding what a "data:" or "file:" URL
// names, with the orientation that makes it upright.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

// Encoded pictures larger than this are not read.
inline constexpr int64_t VCONTEXT_IMAGE_MAX_ENCODED = 64 * 1024 * 1024;

// The memory that the decoded pictures and rendered texts of one context may
// hold together, at 4 bytes a pixel: a texture stays in main memory while it
// lives (llvmpipe), and a template may hold hundreds of pictures that each
// decode to over 100 MB, or texts that each draw up to 128 MiB. 512 MiB
// holds 64 pictures of 1920 x 1080, or four of 5600 x 5600.
inline constexpr int64_t VCONTEXT_IMAGE_BUDGET = 512LL * 1024 * 1024;

// The bytes that the pictures of one context hold, against a limit.
struct vcontext_image_budget {
    std::atomic<int64_t> limit{VCONTEXT_IMAGE_BUDGET};
    std::atomic<int64_t> used{0};
    // Asked when a picture does not fit: frees pictures that nothing uses;
    // true when that gave some bytes back. Empty: nothing to free.
    std::function<bool()> reclaim;
};

// Takes bytes when they fit under the limit (else nothing): whether taken.
bool vcontext_image_budget_take(vcontext_image_budget* b, int64_t bytes);
void vcontext_image_budget_give(vcontext_image_budget* b, int64_t bytes);
// Takes the 4 bytes a pixel of a w x h picture from the budget, freeing the
// pictures that nothing uses once when they do not fit: true with *taken the
// bytes taken, else false with one line naming the picture (what) and the
// budget.
bool vcontext_image_budget_admit(vcontext_image_budget* b, int64_t w, int64_t h, const char* what,
                                 int64_t* taken);

// A decoded picture: RGBA bytes, top row first, width * 4 bytes a row.
struct vcontext_decoded_image {
    int32_t width = 0;
    int32_t height = 0;
    int32_t alpha_flags = 0; // bit 0 has alpha, bit 1 premultiplied
    std::vector<uint8_t> rgba;
    // Taken from the budget for this picture; the caller gives it back when
    // the picture is freed.
    int64_t budget_bytes = 0;
};

// Decodes the picture url names ("data:" with a base64 payload, or "file:"
// naming a regular file). rotation: clockwise degrees (0, 90, 180, 270) that
// make it upright. False (with one log line for oversized or unreadable
// input) when there is no picture. With a budget, the picture's pixel size
// is read from its header and taken from the budget before it is decoded;
// a picture past the budget is refused (one log line) without decoding it.
bool vcontext_load_image_source(const char* url, vcontext_decoded_image* out, int32_t* rotation,
                                vcontext_image_budget* budget = nullptr);
