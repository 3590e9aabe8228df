// The media-file writer for a path: the CAF audio writer for the extension
// "caf" in any letter case, the movie writer for every other path, including
// one without extension. NULL when memory is short.
#pragma once

#include "library/metadata/mio_mwriter.hpp"

c3_ref<mio_mwriter> mio_mwriter_create(const char* path);
