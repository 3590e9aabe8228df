/*
 * Turns a format's pixel size into its display size: 1440x1080 with 4:3 pixels gives 1920x1080,
 * while non-positive spacings leave the width unscaled.
 */
#include "source/capture/capture_device.hpp"

presentation_size capture_format_presentation_dimensions(const capture_format* f) {
    double w = f->width;
    if (f->pixel_aspect.horizontal_spacing > 0 && f->pixel_aspect.vertical_spacing > 0)
        w = w * f->pixel_aspect.horizontal_spacing / f->pixel_aspect.vertical_spacing;
    return {w, static_cast<double>(f->height)};
}
