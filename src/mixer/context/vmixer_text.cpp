/*
 * Turns a text definition into a picture. render() reads the CSS style into style_, refuses sizes
 * beyond the limits, lays the text out with Pango, asks the image budget, and only then allocates,
 * draws with Cairo and repacks the pixels. That order keeps oversized input from the layout
 * library and from memory. The layout metrics are set before the budget is asked, so they hold
 * even for a picture the budget refuses.
 */
#include "mixer/context/vmixer_text.hpp"

#include "foundation/tdu_css.hpp"
#include "foundation/tdu_log.hpp"
#include "foundation/tdu_sr.hpp"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr const char* k_mod = "vmixer_text";

// The codes are those px_for takes. Any other unit, or none, gives 0, a length relative to the
// target height.
int32_t unit_of(const tdu_sr* unit) {
    if (tdu_sr_cmp(unit, "px") == 0) return 2;
    if (tdu_sr_cmp(unit, "vw") == 0) return 1;
    return 0;
}

// Copies the range into a string and frees the duplicate; a null duplicate gives an empty string.
std::string text_of(const tdu_sr* sr) {
    char* s = tdu_sr_dup(sr);
    std::string out = s != nullptr ? s : "";
    free(s);
    return out;
}

// Capitalises the first letter of every word.
std::string capitalize(const std::string& in) {
    std::string out;
    bool start = true;
    for (const char* p = in.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        if (start && g_unichar_isalpha(c)) c = g_unichar_totitle(c);
        // Only white space starts a new word: "two (three" becomes "Two (three", since the bracket
        // already used up the start.
        start = g_unichar_isspace(c);
        // Room enough for one character: g_unichar_to_utf8 writes at most six bytes, without a
        // terminator, and returns their number.
        char buf[8];
        out.append(buf, static_cast<size_t>(g_unichar_to_utf8(c, buf)));
    }
    return out;
}

// How a log line names a text: its first words, quoted and escaped.
std::string name_of(const char* content) {
    constexpr size_t most = 32;
    if (strlen(content) <= most) return "text '" + tdu_log_escape(content) + "'";
    // Cut before a character that does not fit whole.
    size_t n = most;
    // Bytes of the form 10xxxxxx continue a character. If a three-byte character begins at byte
    // 31, byte 32 is such a byte, so n steps back to 31 and the whole character is left out.
    while (n > 0 && (static_cast<uint8_t>(content[n]) & 0xc0) == 0x80)
        --n;
    return "text '" + tdu_log_escape(content, static_cast<ptrdiff_t>(n)) + "...'";
}

// One overload per handle type, so that a single deleter serves every unique_ptr in render() and
// early returns free what was made so far.
struct cairo_deleter {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
    void operator()(PangoLayout* l) const { g_object_unref(l); }
    void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};

// The colour is 0xRRGGBBAA and not premultiplied: 0xff000080 is red at alpha 128/255, about 0.5.
void set_rgba(cairo_t* cr, uint32_t c) {
    cairo_set_source_rgba(cr, ((c >> 24) & 0xff) / 255.0, ((c >> 16) & 0xff) / 255.0,
                          ((c >> 8) & 0xff) / 255.0, (c & 0xff) / 255.0);
}

} // namespace

// Keeps its own reference to the definition. The budget may be null, in which case pictures are
// not held to one.
vmixer_text_renderer::vmixer_text_renderer(vres_text_def* def, float target_width, float target_height,
                                           vcontext_image_budget* budget)
    : def_(c3_ref<vres_text_def>::retain(def)), target_{target_width, target_height}, budget_(budget) {}

// Relative lengths count in halves of the target, so 2 spans it fully. On a 1920 x 1080 target a
// plain 0.1 is 54 px and 0.1vw is 96 px.
float vmixer_text_renderer::px_for(int32_t unit, float value) const {
    switch (unit) {
    case 2:
        return value;
    case 1:
        return value * 0.5f * target_[0];
    case 0:
        return value * 0.5f * target_[1];
    default:
        TDU_ASSERT(!"unit");
        return 0.0f;
    }
}

void vmixer_text_renderer::parse_style() {
    // Starts from the defaults each time, so nothing of an earlier parse survives a changed style.
    style_ = vmixer_text_style();
    style_.families = {"Helvetica Neue"};
    const char* text = vres_def_style(def_.get());
    if (text == nullptr) return;
    // A length that is not a finite number of pixels leaves the value as it
    // was, as CSS drops a declaration it cannot use.
    auto length = [this](tdu_sr v, float* out) {
        float f = 0;
        tdu_sr unit;
        // The parser gets `v` by address, so the full text is kept apart for the log line.
        const tdu_sr whole = v;
        if (!tdu_css_parse_number(&v, &f, &unit)) return false;
        const float px = px_for(unit_of(&unit), f);
        if (!std::isfinite(px)) {
            TDU_LOG_LIMITED(k_mod, TDU_LOG_WARNING, "vmixer_text: length '%s' is not a finite size: ignored",
                            tdu_log_escape(text_of(&whole).c_str()).c_str());
            return false;
        }
        *out = px;
        return true;
    };
    tdu_sr sr, name, value;
    tdu_sr_init(&sr, text);
    // Declarations apply in order, so a later one overrides an earlier one. Names not listed here
    // are skipped.
    while (tdu_css_next_decl(&sr, &name, &value)) {
        if (tdu_sr_cmp(&name, "font-family") == 0) {
            style_.families.clear();
            tdu_sr item;
            while (tdu_css_next_value(&value, &item)) {
                tdu_sr_trim(&item);
                std::string f = text_of(&item);
                if (!f.empty()) style_.families.push_back(f);
            }
            // A list without a usable name falls back to the default family, so the list handed to
            // Pango is not empty.
            if (style_.families.empty()) style_.families = {"Helvetica Neue"};
        } else if (tdu_sr_cmp(&name, "font-style") == 0) {
            if (tdu_sr_cmp(&value, "italic") == 0 || tdu_sr_cmp(&value, "oblique") == 0) style_.italic = 1;
            if (tdu_sr_cmp(&value, "normal") == 0) style_.italic = 0;
        } else if (tdu_sr_cmp(&name, "font-weight") == 0) {
            if (tdu_sr_cmp(&value, "bold") == 0) style_.bold = 1;
            if (tdu_sr_cmp(&value, "normal") == 0) style_.bold = 0;
        } else if (tdu_sr_cmp(&name, "font-size") == 0) {
            // A negative size is dropped as CSS drops it.
            float size = 0;
            // Parsed into a local first, so that a negative size never reaches style_. Zero is
            // accepted.
            if (length(value, &size)) {
                if (size >= 0)
                    style_.font_size = size;
                else
                    TDU_LOG_LIMITED(k_mod, TDU_LOG_WARNING, "vmixer_text: negative font size %g px ignored",
                                    static_cast<double>(size));
            }
        } else if (tdu_sr_cmp(&name, "color") == 0) {
            style_.has_color = tdu_css_parse_color(&value, &style_.color);
        } else if (tdu_sr_cmp(&name, "background-color") == 0) {
            style_.has_background = tdu_css_parse_color(&value, &style_.background);
        } else if (tdu_sr_cmp(&name, "text-align") == 0) {
            // The numbers index k_align in render(), where 3 also turns on justification.
            if (tdu_sr_cmp(&value, "left") == 0) style_.align = 0;
            if (tdu_sr_cmp(&value, "right") == 0) style_.align = 1;
            if (tdu_sr_cmp(&value, "center") == 0) style_.align = 2;
            if (tdu_sr_cmp(&value, "justify") == 0) style_.align = 3;
        } else if (tdu_sr_cmp(&name, "width") == 0) {
            length(value, &style_.width);
        } else if (tdu_sr_cmp(&name, "height") == 0) {
            length(value, &style_.height);
        } else if (tdu_sr_cmp(&name, "border-radius") == 0) {
            float r = 0;
            if (length(value, &r)) std::fill(std::begin(style_.radius), std::end(style_.radius), r);
            // Set even for a radius of 0; render() then keeps an alpha channel and draws the
            // background as a path.
            style_.rounded = true;
        } else if (tdu_sr_cmp(&name, "border-top-left-radius") == 0) {
            // The radii run clockwise from the top left: top left, top right, bottom right, bottom
            // left. render() relies on this order.
            length(value, &style_.radius[0]);
            style_.rounded = true;
        } else if (tdu_sr_cmp(&name, "border-top-right-radius") == 0) {
            length(value, &style_.radius[1]);
            style_.rounded = true;
        } else if (tdu_sr_cmp(&name, "border-bottom-right-radius") == 0) {
            length(value, &style_.radius[2]);
            style_.rounded = true;
        } else if (tdu_sr_cmp(&name, "border-bottom-left-radius") == 0) {
            length(value, &style_.radius[3]);
            style_.rounded = true;
        } else if (tdu_sr_cmp(&name, "padding") == 0) {
            std::vector<float> v;
            tdu_sr word;
            while (tdu_sr_next_word(&value, &word)) {
                float f = 0;
                if (length(word, &f)) v.push_back(f);
            }
            if (v.size() == 1) {
                std::fill(std::begin(style_.pad), std::end(style_.pad), v[0]);
            } else if (v.size() == 2) {
                // Padding is stored as top, right, bottom, left. "10px 20px" gives 10 at the top
                // and bottom and 20 at the sides.
                style_.pad[0] = style_.pad[2] = v[0];
                style_.pad[1] = style_.pad[3] = v[1];
            } else if (v.size() == 4) {
                std::copy(v.begin(), v.end(), style_.pad);
            }
        } else if (tdu_sr_cmp(&name, "padding-top") == 0) {
            length(value, &style_.pad[0]);
        } else if (tdu_sr_cmp(&name, "padding-right") == 0) {
            length(value, &style_.pad[1]);
        } else if (tdu_sr_cmp(&name, "padding-bottom") == 0) {
            length(value, &style_.pad[2]);
        } else if (tdu_sr_cmp(&name, "padding-left") == 0) {
            length(value, &style_.pad[3]);
        } else if (tdu_sr_cmp(&name, "line-height") == 0) {
            tdu_sr v = value, unit;
            float f = 0;
            // Only a bare factor such as 1.5 is taken, as render() multiplies it by the font size;
            // "20px" has a unit and changes nothing.
            if (tdu_css_parse_number(&v, &f, &unit) && unit.begin == unit.end && std::isfinite(f))
                style_.line_height = f;
        } else if (tdu_sr_cmp(&name, "text-transform") == 0) {
            if (tdu_sr_cmp(&value, "uppercase") == 0) style_.transform = 1;
            if (tdu_sr_cmp(&value, "lowercase") == 0) style_.transform = 2;
            if (tdu_sr_cmp(&value, "capitalize") == 0) style_.transform = 3;
        }
    }
}

// The result points into this renderer and is overwritten by the next call. Null means there is no
// picture: over a limit, rounded to nothing, or turned down by the budget, and only the last sets
// refused_.
const vmixer_text_image* vmixer_text_renderer::render() {
    parse_style();
    // All results are cleared first, so an early return cannot leave values of the previous
    // picture behind.
    has_image_ = false;
    refused_ = false;
    image_ = vmixer_text_image();
    li_width_ = li_height_ = li_ascender_ = text_width_ = 0;
    std::fill(std::begin(drawn_radius_), std::end(drawn_radius_), 0.0f);
    const vmixer_text_style& s = style_;
    // Local copies, because line height adds to the top and bottom below while style_ stays as
    // parsed.
    float t = s.pad[0], r = s.pad[1], b = s.pad[2], l = s.pad[3];
    // What no picture within the bounds can hold is refused before it
    // reaches the layout library.
    auto refuse = [](const char* what, double v, double most) {
        TDU_LOG_LIMITED(k_mod, TDU_LOG_WARNING, "vmixer_text: %s %g is more than %.0f: text not drawn", what,
                        v, most);
        return nullptr;
    };
    const double side = VMIXER_TEXT_MAX_SIDE;
    if (s.font_size > VMIXER_TEXT_MAX_SIDE) return refuse("font size", s.font_size, side);
    // A negative width or height stands for automatic and passes; the box is checked again once
    // the layout has given its size.
    if (s.width > VMIXER_TEXT_MAX_SIDE) return refuse("width", s.width, side);
    if (s.height > VMIXER_TEXT_MAX_SIDE) return refuse("height", s.height, side);
    if (l + r > VMIXER_TEXT_MAX_SIDE) return refuse("horizontal padding", l + r, side);
    if (t + b > VMIXER_TEXT_MAX_SIDE) return refuse("vertical padding", t + b, side);
    if (s.line_height * s.font_size > VMIXER_TEXT_MAX_SIDE)
        return refuse("line height", s.line_height * s.font_size, side);

    // Attributes of the text.
    std::unique_ptr<PangoFontDescription, cairo_deleter> font(pango_font_description_new());
    std::string families;
    // Pango takes a comma-separated list and tries the families in order.
    for (const std::string& f : s.families)
        families += (families.empty() ? "" : ",") + f;
    pango_font_description_set_family(font.get(), families.c_str());
    // An absolute size is in device units times PANGO_SCALE, so the font size stays in pixels
    // whatever the resolution setting.
    pango_font_description_set_absolute_size(font.get(), static_cast<double>(s.font_size) * PANGO_SCALE);
    // A negative value means the style did not say, and the description is left without a weight.
    // Italic works the same way.
    if (s.bold >= 0)
        pango_font_description_set_weight(font.get(), s.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    if (s.italic >= 0)
        pango_font_description_set_style(font.get(), s.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    float spacing = 0.0f;
    if (s.line_height > 0.0f) {
        // The extra height goes between lines, with half of it above the first and below the last.
        // Size 20 with factor 1.5 gives 10 between lines and 5 more padding at each end. A factor
        // below 1 gives a negative value, which is dropped rather than pulling lines together.
        spacing = s.line_height * s.font_size - s.font_size;
        if (spacing > 0.0f) {
            t += spacing / 2;
            b += spacing / 2;
        } else {
            spacing = 0.0f;
        }
    }
    std::string text = def_->content && def_->content->buf != nullptr ? def_->content->buf : "";
    if (s.transform == 1 || s.transform == 2) {
        gchar* x = s.transform == 1 ? g_utf8_strup(text.c_str(), -1) : g_utf8_strdown(text.c_str(), -1);
        text = x;
        g_free(x);
    } else if (s.transform == 3) {
        text = capitalize(text);
    }
    // Measured after the transform, since changing case can change the number of bytes.
    if (text.size() > VMIXER_TEXT_MAX_BYTES)
        return refuse("text length in bytes", static_cast<double>(text.size()), VMIXER_TEXT_MAX_BYTES);

    // Layout on a scratch surface.
    std::unique_ptr<cairo_surface_t, cairo_deleter> scratch(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1));
    // Nothing is drawn here: Pango only needs a Cairo context to measure with, and the real
    // surface cannot be sized before that.
    std::unique_ptr<cairo_t, cairo_deleter> scr(cairo_create(scratch.get()));
    std::unique_ptr<PangoLayout, cairo_deleter> layout(pango_cairo_create_layout(scr.get()));
    pango_layout_set_font_description(layout.get(), font.get());
    pango_layout_set_text(layout.get(), text.c_str(), -1);
    static const PangoAlignment k_align[] = {PANGO_ALIGN_LEFT, PANGO_ALIGN_RIGHT, PANGO_ALIGN_CENTER,
                                             PANGO_ALIGN_LEFT};
    pango_layout_set_alignment(layout.get(), k_align[s.align]);
    pango_layout_set_justify(layout.get(), s.align == 3);
    pango_layout_set_spacing(layout.get(), static_cast<int>(spacing * PANGO_SCALE));

    float text_w = 0, text_h = 0;
    if (s.width >= 0.0f) {
        text_w = s.width - l - r;
        // Clamped because a negative width tells Pango not to wrap at all, the opposite of padding
        // that leaves no room.
        pango_layout_set_width(layout.get(), static_cast<int>(std::max(text_w, 0.0f) * PANGO_SCALE));
        // Breaks inside a word only where the word does not fit on a line by itself.
        pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
    }
    PangoRectangle logical{};
    pango_layout_get_pixel_extents(layout.get(), nullptr, &logical);
    // Pango gives even an empty text the height of one line; cleared, the box is just the padding.
    if (text.empty()) logical = PangoRectangle{};
    if (s.width < 0.0f) text_w = static_cast<float>(logical.width);
    text_h = static_cast<float>(logical.height);
    // A fixed height replaces the measured one. The layout is not shortened to match, so lines
    // beyond the box fall off the surface.
    if (s.height >= 0.0f) text_h = s.height - b - t;
    text_width_ = text_w;
    const float ascender =
        text.empty() ? 0.0f : static_cast<float>(pango_layout_get_baseline(layout.get())) / PANGO_SCALE;

    // With a fixed size the padding cancels out: width 200 with 10 on each side leaves 180 for the
    // text and a box of 200 again.
    const float box_w = l + r + text_w, box_h = b + t + text_h;
    // Tested on the float sizes, before they are rounded to int32_t, with the area computed in
    // double.
    if (box_w > VMIXER_TEXT_MAX_SIDE || box_h > VMIXER_TEXT_MAX_SIDE ||
        static_cast<double>(box_w) * box_h > VMIXER_TEXT_MAX_PIXELS) {
        text_width_ = 0;
        TDU_LOG_LIMITED(
            k_mod, TDU_LOG_WARNING,
            "vmixer_text: a picture of %.0f x %.0f pixels is more than %.0f a side or %.0f in all: text "
            "not drawn",
            static_cast<double>(box_w), static_cast<double>(box_h), side, VMIXER_TEXT_MAX_PIXELS);
        return nullptr;
    }
    // Both sizes are divided by half the target height, so they share one unit and keep the
    // picture's proportions. On a 1080 high target a box 540 px wide gives 1.0.
    li_width_ = box_w * 2 / target_[1];
    li_height_ = box_h * 2 / target_[1];
    li_ascender_ = (ascender + t) * 2 / target_[1];
    const int32_t w = static_cast<int32_t>(std::lround(box_w)), h = static_cast<int32_t>(std::lround(box_h));
    // An empty text without padding or fixed size ends here; this is not a refusal.
    if (w <= 0 || h <= 0) return nullptr;

    // The layout told the size: the budget is asked before any pixel is
    // allocated.
    if (budget_ != nullptr) {
        const char* content = def_->content && def_->content->buf != nullptr ? def_->content->buf : "";
        // The admitted bytes are recorded in image_ along with the picture. The name in the log
        // comes from the text before any transform.
        if (!vcontext_image_budget_admit(budget_, w, h, name_of(content).c_str(), &image_.budget_bytes)) {
            refused_ = true;
            return nullptr;
        }
    }

    // Three bytes a pixel are enough only if the background covers every pixel at full alpha;
    // rounded corners leave some uncovered.
    const bool opaque = s.has_background && (s.background & 0xff) == 0xff && !s.rounded;
    std::unique_ptr<cairo_surface_t, cairo_deleter> surf(
        cairo_image_surface_create(opaque ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32, w, h));
    std::unique_ptr<cairo_t, cairo_deleter> cr(cairo_create(surf.get()));
    std::fill(std::begin(drawn_radius_), std::end(drawn_radius_), 0.0f);
    // A new image surface starts out transparent, so a colour of 0 needs no painting.
    if (s.has_background && s.background != 0) {
        set_rgba(cr.get(), s.background);
        if (!s.rounded) {
            cairo_paint(cr.get());
        } else {
            float rad[4];
            std::copy(std::begin(s.radius), std::end(s.radius), rad);
            const float fw = static_cast<float>(w), fh = static_cast<float>(h);
            float scale = 1.0f;
            // One factor shrinks all four radii until neighbours fit on every side, which keeps
            // their ratio. In a 100 x 40 box with radii of 30, the vertical sum of 60 exceeds 40,
            // so the factor is 2/3 and each radius becomes 20.
            auto fit = [&scale](float side, float sum) {
                if (sum > side && sum > 0.0f) scale = std::min(scale, side / sum);
            };
            fit(fw, rad[0] + rad[1]);
            fit(fw, rad[3] + rad[2]);
            fit(fh, rad[0] + rad[3]);
            fit(fh, rad[1] + rad[2]);
            for (float& x : rad)
                x = std::max(0.0f, x * scale);
            // Records the radii as drawn, in pixels, after the shrinking and with negative ones
            // raised to 0.
            std::copy(std::begin(rad), std::end(rad), drawn_radius_);
            cairo_t* c = cr.get();
            cairo_new_path(c);
            // cairo_arc joins each arc to the previous one with a straight line, which makes the
            // edges. The corners must therefore go clockwise from the top left; angles grow from
            // the right towards the bottom.
            cairo_arc(c, rad[0], rad[0], rad[0], M_PI, 1.5 * M_PI);
            cairo_arc(c, fw - rad[1], rad[1], rad[1], 1.5 * M_PI, 2 * M_PI);
            cairo_arc(c, fw - rad[2], fh - rad[2], rad[2], 0, 0.5 * M_PI);
            cairo_arc(c, rad[3], fh - rad[3], rad[3], 0.5 * M_PI, M_PI);
            cairo_close_path(c);
            cairo_fill(c);
        }
    }
    if (s.has_color) {
        set_rgba(cr.get(), s.color);
    } else {
        cairo_set_source_rgba(cr.get(), 0, 0, 0, 1);
    }
    cairo_move_to(cr.get(), l, t);
    // The layout was made for the scratch context and has to be brought in line with the one it is
    // now drawn in.
    pango_cairo_update_layout(cr.get(), layout.get());
    pango_cairo_show_layout(cr.get(), layout.get());
    // Needed before the pixel memory is read directly, so that pending drawing has reached it.
    cairo_surface_flush(surf.get());

    // Cairo keeps native-endian 0xAARRGGBB words (premultiplied).
    image_.width = w;
    image_.height = h;
    image_.alpha_flags = opaque ? 0 : 3;
    const int32_t bpp = opaque ? 3 : 4;
    image_.pixels.resize(static_cast<size_t>(w) * h * bpp);
    const uint8_t* data = cairo_image_surface_get_data(surf.get());
    // Source rows are stepped by Cairo's stride, while the output rows are packed without gaps.
    const int32_t stride = cairo_image_surface_get_stride(surf.get());
    for (int32_t y = 0; y < h; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
        uint8_t* dst = &image_.pixels[static_cast<size_t>(y) * w * bpp];
        for (int32_t x = 0; x < w; ++x, dst += bpp) {
            const uint32_t p = row[x];
            // Shifting the whole word gives the same bytes on any byte order: 0x80402010 becomes
            // 40 20 10 80. The colours stay premultiplied, and for the opaque format the unused
            // top byte is dropped.
            dst[0] = static_cast<uint8_t>(p >> 16);
            dst[1] = static_cast<uint8_t>(p >> 8);
            dst[2] = static_cast<uint8_t>(p);
            if (bpp == 4) dst[3] = static_cast<uint8_t>(p >> 24);
        }
    }
    has_image_ = true;
    return &image_;
}
