// The media writer of the recording layer as the metadata writer sees it.
// The recording layer derives its movie and audio-file writers from it and
// fills the slot; the audio-file (CAF) writer has the class mio_mwriter_eaf.
#pragma once

#include "foundation/c3_obj.hpp"

#include <cstdint>

extern const c3_class mio_mwriter_class;
extern const c3_class mio_mwriter_eaf_class;

struct mio_mwriter : c3_obj {
    // Stores copies of key and value as one text item, replacing an earlier
    // item with the same key; the items are written into the writer's file.
    void (*set_metadata)(mio_mwriter* writer, const char* key, const char* value) = nullptr;

    mio_mwriter() { clazz = &mio_mwriter_class; }
};
