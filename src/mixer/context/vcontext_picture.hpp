// A channel's YCbCr picture held in memory until a draw needs it: the
// channel's thread only copies the pixels, and the thread that paints
// uploads the planes, or converts to RGBA only the part of the picture a
// copy shows, when a draw first asks for them. On a software GL, uploading
// and converting every picture whole at arrival was most of a multiview's
// frame, though the slot shows a quarter of each picture and some filters
// never sample the planes.
//
// A picture belongs to one texture set of a channel, which the channel
// writes only while no vinput reads it (the dispatch switches the vinputs
// under the outputs' locks first); several outputs may read it at once on
// their own threads and contexts, which the picture's lock serialises.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

struct vcontext_picture {
    std::mutex lock;
    // Y rows of `width`, then the chroma: mode 2 two planes of cw x ch,
    // mode 1 one plane of cw x ch Cb Cr pairs (cw, ch: half, rounded up).
    std::vector<uint8_t> pixels;
    int32_t mode = 2;
    int32_t width = 0;
    int32_t height = 0;
    bool video_range = true;
    // The set's plane textures (mode 1: Y and the pairs).
    uint32_t names[3] = {0, 0, 0};
    bool planes_up = false;
    // The RGBA copies (none for odd sizes): [0] with the picture's rows in
    // their order, as the texture program samples it; [1] bottom row first,
    // which a copy onto a framebuffer (bottom row first) takes in one piece.
    // Each: its texture, the part converted so far (x0, y0, x1, y1 in the
    // picture's texels; empty when x0 >= x1) and the size of its storage.
    struct rgba_copy {
        uint32_t name = 0;
        int32_t done[4] = {0, 0, 0, 0};
        int32_t storage[2] = {0, 0};
    };
    rgba_copy rgba[2];
};

// Makes `p` hold a new picture and gives the Y plane's buffer, followed by
// the chroma as described above: the caller fills it. Nothing of it is on
// the GL side until a draw asks.
uint8_t* vcontext_picture_reset(vcontext_picture* p, int32_t mode, int32_t width, int32_t height,
                                bool video_range, const uint32_t (&names)[3],
                                const uint32_t (&rgba_names)[2]);
// The chroma plane(s) of the buffer vcontext_picture_reset gave.
uint8_t* vcontext_picture_chroma(vcontext_picture* p);

// In the current context: the planes are in their textures. Leaves texture
// unit bindings and unpack state as they were.
void vcontext_picture_planes_ready(vcontext_picture* p);
// In the current context: RGBA copy `which` (0 or 1, as above) has storage
// of the picture's size, and holds the picture's texels [x0, x1) x [y0, y1)
// (picture rows, top first; clipped to the picture; an empty rectangle only
// makes the storage). Gives the copy's texture, 0 when there is none.
uint32_t vcontext_picture_rgba_ready(vcontext_picture* p, int32_t which, int32_t x0, int32_t y0, int32_t x1,
                                     int32_t y1);

// In the current context: the picture's texels [x0, x1) x [y0, y1) (inside
// the picture, rows top first) converted straight into level `level` of the
// RGBA8 texture `dst` at (dst_x, dst_y), bottom row first when `bottom_up`:
// a copy onto an output that paints into a texture, without a copy of the
// picture between. False, and nothing written, when the picture has no
// RGBA copy (odd sizes) or the rectangle leaves it.
bool vcontext_picture_convert_into(vcontext_picture* p, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                                   uint32_t dst, int32_t level, int32_t dst_x, int32_t dst_y, bool bottom_up);

// A texture whose storage already has this size and format only takes the
// new pixels (`internal` and `format` are GL enums; unpack state as set by
// the caller).
void vcontext_upload_plane(uint32_t name, uint32_t internal, uint32_t format, int32_t w, int32_t h,
                           const void* data);
