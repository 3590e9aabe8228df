// Pixel buffers: one picture in memory, described by its pixel format, size
// and planes (base address, size and bytes per row of each). Packed formats
// report 0 planes and give their memory through the base address; planar
// formats report their planes and no base address. A buffer owns its memory,
// or wraps foreign memory (a decoder frame, a shared-memory image, a capture
// buffer) and calls the owner's release function when it dies.
//
// Attachments are keyed values that travel with the picture; a propagated
// attachment is one that copies of the picture take along.
//
// A buffer's pixels are written by its producer before it is handed on and
// only read afterwards; attachments likewise are set before the hand-over.
#pragma once

#include "foundation/c3_obj.hpp"
#include "foundation/tdu_br.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

constexpr uint32_t pixel_fourcc(const char (&s)[5]) {
    return tdu_fourcc(s);
}

// Bi-planar 4:2:0 (NV12): luma plane, then interleaved Cb/Cr at half size;
// '420v' video range, '420f' full range.
inline constexpr uint32_t PIXEL_FORMAT_420V = pixel_fourcc("420v");
inline constexpr uint32_t PIXEL_FORMAT_420F = pixel_fourcc("420f");
// Packed 4:2:2, bytes Cb Y0 Cr Y1 (UYVY).
inline constexpr uint32_t PIXEL_FORMAT_2VUY = pixel_fourcc("2vuy");
// Packed 32-bit, bytes B G R A.
inline constexpr uint32_t PIXEL_FORMAT_BGRA = pixel_fourcc("BGRA");
// Tri-planar 4:2:0 (I420): Y, Cb, Cr.
inline constexpr uint32_t PIXEL_FORMAT_Y420 = pixel_fourcc("y420");

inline constexpr uint32_t PIXEL_BUFFER_LOCK_READ_ONLY = 1;

inline constexpr int32_t PIXEL_BUFFER_ATTACHMENT_SHOULD_NOT_PROPAGATE = 0;
inline constexpr int32_t PIXEL_BUFFER_ATTACHMENT_SHOULD_PROPAGATE = 1;

// Key of the pixel aspect ratio (a pixel_aspect_ratio value); pictures
// without it have square pixels.
inline constexpr const char* PIXEL_BUFFER_ATTACHMENT_PIXEL_ASPECT_RATIO = "PixelAspectRatio";
// Key set (int64 1) on 'y420' pictures whose samples use the full range;
// without it their samples are video range.
inline constexpr const char* PIXEL_BUFFER_ATTACHMENT_YCBCR_FULL_RANGE = "YCbCrFullRange";

struct pixel_aspect_ratio {
    int32_t horizontal_spacing;
    int32_t vertical_spacing;
    bool operator==(const pixel_aspect_ratio&) const = default;
};

using pixel_buffer_attachment_value = std::variant<int64_t, double, std::string, pixel_aspect_ratio>;

struct pixel_buffer_attachment {
    std::string key;
    pixel_buffer_attachment_value value;
    int32_t mode; // PIXEL_BUFFER_ATTACHMENT_SHOULD_(NOT_)PROPAGATE
};

struct pixel_buffer_plane {
    uint8_t* base;
    int32_t width;  // in pixels (for interleaved chroma: in Cb/Cr pairs)
    int32_t height; // in rows
    size_t bytes_per_row;
};

struct pixel_buffer_pool;
extern const c3_class pixel_buffer_class;

struct pixel_buffer : c3_obj {
    uint32_t format = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t plane_count = 0;           // 0 for packed formats
    pixel_buffer_plane planes[3] = {}; // packed formats: planes[0] is the picture
    std::atomic<int32_t> lock_count{0};
    std::vector<pixel_buffer_attachment> attachments;

    // Memory: owned (freed at the end) or foreign (release called once).
    void* memory = nullptr;
    void (*release)(void* ctx) = nullptr;
    void* release_ctx = nullptr;
    // The pool the buffer returns to at its last release (not owned while
    // idle; a buffer that is out holds one reference to it).
    pixel_buffer_pool* pool = nullptr;

    pixel_buffer() { clazz = &pixel_buffer_class; }
    ~pixel_buffer() override;
    void dealloc() override;
};

// A buffer of the format and size with memory of its own (rows aligned to 64
// bytes, contents unset). 0, or "illegal argument" for an unknown format or a
// size below 1.
int32_t pixel_buffer_create(uint32_t format, int32_t width, int32_t height, c3_ref<pixel_buffer>* out);
// Wraps a packed picture ('2vuy', 'BGRA') at base with bytes_per_row; release
// (may be NULL) is called with ctx when the buffer dies. A planar format, a
// NULL base or rows too short for the width are "illegal argument", and
// release is then not called.
int32_t pixel_buffer_create_with_bytes(uint32_t format, int32_t width, int32_t height, void* base,
                                       size_t bytes_per_row, void (*release)(void* ctx), void* ctx,
                                       c3_ref<pixel_buffer>* out);
// Wraps a planar picture ('420v', '420f': 2 planes; 'y420': 3 planes); the
// plane sizes follow from the format and size, the caller gives each plane's
// address and bytes per row. Same failures as above.
int32_t pixel_buffer_create_with_planar_bytes(uint32_t format, int32_t width, int32_t height,
                                              int32_t plane_count, void* const* plane_bases,
                                              const size_t* plane_bytes_per_row, void (*release)(void* ctx),
                                              void* ctx, c3_ref<pixel_buffer>* out);

inline uint32_t pixel_buffer_get_pixel_format_type(const pixel_buffer* pb) {
    return pb->format;
}
inline int32_t pixel_buffer_get_width(const pixel_buffer* pb) {
    return pb->width;
}
inline int32_t pixel_buffer_get_height(const pixel_buffer* pb) {
    return pb->height;
}
inline bool pixel_buffer_is_planar(const pixel_buffer* pb) {
    return pb->plane_count > 0;
}
inline int32_t pixel_buffer_get_plane_count(const pixel_buffer* pb) {
    return pb->plane_count;
}
// Packed buffers: the picture's first byte and row length; planar: NULL and 0.
uint8_t* pixel_buffer_get_base_address(const pixel_buffer* pb);
size_t pixel_buffer_get_bytes_per_row(const pixel_buffer* pb);
// Planar buffers, plane 0 .. count - 1; NULL/0 for any other plane and for
// packed buffers.
uint8_t* pixel_buffer_get_base_address_of_plane(const pixel_buffer* pb, int32_t plane);
size_t pixel_buffer_get_bytes_per_row_of_plane(const pixel_buffer* pb, int32_t plane);
int32_t pixel_buffer_get_width_of_plane(const pixel_buffer* pb, int32_t plane);
int32_t pixel_buffer_get_height_of_plane(const pixel_buffer* pb, int32_t plane);

// Brackets access to the pixels. Locks nest; unlocking a buffer that is not
// locked is "illegal state".
int32_t pixel_buffer_lock_base_address(pixel_buffer* pb, uint32_t lock_flags);
int32_t pixel_buffer_unlock_base_address(pixel_buffer* pb, uint32_t lock_flags);

// Sets (or replaces) the attachment key with the mode.
void pixel_buffer_set_attachment(pixel_buffer* pb, const char* key,
                                 const pixel_buffer_attachment_value& value, int32_t mode);
// The value of key, or NULL; *mode (may be NULL) receives its mode.
const pixel_buffer_attachment_value* pixel_buffer_get_attachment(const pixel_buffer* pb, const char* key,
                                                                 int32_t* mode);
void pixel_buffer_remove_attachment(pixel_buffer* pb, const char* key);
// A copy of the attachments of one mode, in the order they were set.
std::vector<pixel_buffer_attachment> pixel_buffer_get_attachments(const pixel_buffer* pb, int32_t mode);
// Copies every propagated attachment of src onto dst.
void pixel_buffer_propagate_attachments(const pixel_buffer* src, pixel_buffer* dst);

// ---- used by the pool --------------------------------------------------
// Allocates a buffer with memory of its own; false for an unknown format or a
// size below 1.
bool _pixel_buffer_allocate(uint32_t format, int32_t width, int32_t height, c3_ref<pixel_buffer>* out);
// Takes back a pooled buffer whose count reached 0.
void _pixel_buffer_pool_take_back(pixel_buffer_pool* pool, pixel_buffer* pb);
