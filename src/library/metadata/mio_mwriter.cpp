/*
 * Sets up the base part of a media-file writer and gives it a metadata list in which a linear
 * search keeps each key unique.
 */
#include "library/metadata/mio_mwriter.hpp"

#include <cstring>

mio_mwriter::mio_mwriter() {
    clazz = &mio_mwriter_class;
    set_metadata = mio_mwriter_set_metadata;
}

void mio_mwriter_set_metadata(mio_mwriter* w, const char* key, const char* value) {
    for (auto& e : w->metadata) {
        if (e.key == key) {
            e.type = MIO_MWRITER_METADATA_TEXT;
            e.value = value;
            return;
        }
    }
    w->metadata.push_back({key, MIO_MWRITER_METADATA_TEXT, value});
}
