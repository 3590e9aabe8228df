// The text renderer: lays out the content of a text definition with the
// CSS-like properties of its style at a size relative to a render target,
// paints an optional (rounded) background, and gives the picture with the
// box and baseline in units of half the target height.
//
// Runs on the calling thread: the font maps of the layout library are per
// thread, so rendering needs no hop to another thread.
#pragma once

#include "mixer/context/vcontext_image.hpp"
#include "mixer/context/vres.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What one text may ask for; past these it is not drawn (no picture, metrics
// 0) and one line says why. A text of 64 KiB lays out in about a second;
// five megabytes took minutes. A picture side of 8192 pixels holds an 8K
// frame; the picture stays within 8192 x 4096 pixels (128 MiB), which an 8K
// UHD frame (7680 x 4320) just fits. No font size above the largest side
// can be drawn whole, and one that is not a number or infinite never reaches
// the layout library.
inline constexpr size_t VMIXER_TEXT_MAX_BYTES = 65536;
inline constexpr float VMIXER_TEXT_MAX_SIDE = 8192.0f;
inline constexpr double VMIXER_TEXT_MAX_PIXELS = 8192.0 * 4096.0;

// What the style asked for, in pixels.
struct vmixer_text_style {
    std::vector<std::string> families; // from "font-family"; default "Helvetica Neue"
    int32_t italic = -1;               // -1 the family's own, 0 upright, 1 italic
    int32_t bold = -1;                 // -1 the family's own, 0 regular, 1 bold
    float font_size = 16.0f;
    bool has_color = false;
    uint32_t color = 0;
    bool has_background = false;
    uint32_t background = 0;
    int32_t align = 2; // 0 left, 1 right, 2 center, 3 justify
    float width = -1.0f, height = -1.0f;
    bool rounded = false;
    float radius[4] = {0, 0, 0, 0}; // top-left, top-right, bottom-right, bottom-left
    float pad[4] = {0, 0, 0, 0};    // top, right, bottom, left
    float line_height = 0.0f;
    int32_t transform = 0; // 1 uppercase, 2 lowercase, 3 capitalize
};

// A rendered picture: rows top first; 4 bytes a pixel (RGBA, premultiplied)
// with alpha_flags 3, or 3 bytes (RGB) with alpha_flags 0.
struct vmixer_text_image {
    int32_t width = 0;
    int32_t height = 0;
    int32_t alpha_flags = 0;
    std::vector<uint8_t> pixels;
    // Taken from the budget for this picture; the caller gives it back when
    // the picture is freed.
    int64_t budget_bytes = 0;
};

class vmixer_text_renderer {
  public:
    // With a budget, the picture's bytes are taken from it once the layout
    // tells its size, before any pixel is allocated.
    vmixer_text_renderer(vres_text_def* def, float target_width, float target_height,
                         vcontext_image_budget* budget = nullptr);

    // Lays out and draws; NULL when the box has no pixel, or when the
    // picture did not fit the budget (refused(), with one line naming the
    // text; the metrics are those of the box).
    const vmixer_text_image* render();
    bool refused() const { return refused_; }

    float li_width() const { return li_width_; }
    float li_height() const { return li_height_; }
    float li_ascender() const { return li_ascender_; }
    const vmixer_text_style& style() const { return style_; }
    // The width the text was laid out in (pixels) and the radii drawn.
    float text_width() const { return text_width_; }
    const float* drawn_radius() const { return drawn_radius_; }

    // unit 2 px, 1 vw, 0 vh (any other is a contract violation).
    float px_for(int32_t unit, float value) const;

  private:
    void parse_style();

    c3_ref<vres_text_def> def_;
    float target_[2];
    vcontext_image_budget* budget_; // not owned; NULL: no budget
    vmixer_text_style style_;
    vmixer_text_image image_;
    bool has_image_ = false;
    bool refused_ = false;
    float li_width_ = 0, li_height_ = 0, li_ascender_ = 0;
    float text_width_ = 0;
    float drawn_radius_[4] = {0, 0, 0, 0};
};
