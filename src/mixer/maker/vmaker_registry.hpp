// Makers by name: the lookup that scene files and maker-definition trees
// go through. It stands above the maker base and every concrete maker, so
// that the base knows nothing of what is built on it.
//
// Used from the thread that owns the mixer objects (the main queue).
#pragma once

#include "mixer/maker/vmaker.hpp"

// "image", "logo", "shape-composition" (a maker still without its template)
// and the names of the filter registry (a generic maker over that kind);
// NULL for "input" (vmaker_input_create makes that one) and for any other
// name.
c3_ref<vmaker> vmaker_create_by_name(const char* name);
