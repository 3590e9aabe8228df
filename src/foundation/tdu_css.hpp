// CSS-like style texts: declarations "name:value" separated by ';', comma-
// separated value lists, numbers with units (px, vw, vh; deg, turn; %),
// colours packed as 0xRRGGBBAA (hexadecimal, rgb(), rgba() and the named
// colours), and an editor that sets one property in a style text.
//
// The readers work on string ranges and never copy the text; they return
// false and leave their outputs untouched when the text does not hold what
// they read (tdu_css_parse_number stores its number in any case). Numbers are
// read in the "C" locale.
#pragma once

#include "foundation/tdu_sr.hpp"

#include <cstdint>

// Kinds of a dimension: a plain number (angles in radians, percentages
// divided by 100) or a length relative to the view.
inline constexpr uint8_t TDU_CSS_DIM_NUMBER = 0;
inline constexpr uint8_t TDU_CSS_DIM_VW = 1;
inline constexpr uint8_t TDU_CSS_DIM_VH = 2;
inline constexpr uint8_t TDU_CSS_DIM_PX = 3;

struct tdu_css_dim {
    uint8_t kind;
    float value;
};
static_assert(sizeof(tdu_css_dim) == 8);

// Units a caller of tdu_css_parse_dim accepts.
inline constexpr int TDU_CSS_CONTEXT_ANY = 0;        // every unit and plain numbers
inline constexpr int TDU_CSS_CONTEXT_LENGTH = 1;     // px, vw, vh
inline constexpr int TDU_CSS_CONTEXT_ANGLE = 2;      // plain numbers, deg, turn
inline constexpr int TDU_CSS_CONTEXT_PERCENT = 3;    // plain numbers, %
inline constexpr int TDU_CSS_CONTEXT_LENGTH_PCT = 4; // plain numbers, px, vw, vh, %

// The next declaration from the cursor: the name runs to the first ':' or
// ';', the value from the ':' to the next ';' (a ';' before any ':' gives an
// empty value); both trimmed. The cursor moves past the ';', beyond the end
// after the last one; a final ';' yields one more, empty declaration. False
// for an empty text or a cursor beyond the end.
bool tdu_css_next_decl(tdu_sr* sr, tdu_sr* name, tdu_sr* value);
// The next item of a comma-separated list: a double-quoted item is the text
// between its quotes (no escapes; anything up to the next ',' after it is
// skipped); any other item runs to the next ',' untrimmed. White space after
// the ',' is skipped.
bool tdu_css_next_value(tdu_sr* sr, tdu_sr* value);
// A number at the cursor and its unit (up to the next byte <= 0x20 or the
// end); the cursor moves past the unit. False when no number is read.
bool tdu_css_parse_number(tdu_sr* sr, float* value, tdu_sr* unit);
// A number and a unit (case-insensitive, trimmed) at the start of text,
// accepted when the context allows the unit.
bool tdu_css_parse_dim(const char* text, int context, tdu_css_dim* dim);
// vw: value x ref_x / ref_y; px: value x 0.5 / ref_y; others: the value.
float tdu_css_resolve_dim(tdu_css_dim dim, float ref_x, float ref_y);
// "#rgb", "#rrggbb", "rgb(r, g, b)", "rgba(r, g, b, a)" (components as numbers
// or percentages, alpha 0..1) or a colour name; the cursor moves past it.
bool tdu_css_parse_color(tdu_sr* sr, uint32_t* color);
// A heap copy of style (the caller frees it) in which property name has the
// value: the first declaration of that name gets it and later ones are left
// out with their ';'; a property not present comes first.
char* tdu_css_set_prop(const char* style, const char* name, const char* value);
