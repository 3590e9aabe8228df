/*
 * Defines the class record of vinput, a direct child of c3_obj.
 */
#include "mixer/vinput.hpp"

const c3_class vinput_class{"vinput", &c3_obj_class};
