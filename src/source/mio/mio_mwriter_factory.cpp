/*
 * Compares just the extension, guarding against a null one, then returns what the chosen create
 * function gives, unchanged.
 */
#include "source/mio/mio_mwriter_factory.hpp"

#include "foundation/tdu_file.hpp"
#include "source/mio/mio_mwriter_avf.hpp"
#include "source/mio/mio_mwriter_eaf.hpp"

#include <strings.h>

c3_ref<mio_mwriter> mio_mwriter_create(const char* path) {
    const char* ext = tdu_path_extension(path);
    if (ext && strcasecmp(ext, "caf") == 0) return mio_mwriter_eaf_create(path);
    return mio_mwriter_avf_create(path);
}
