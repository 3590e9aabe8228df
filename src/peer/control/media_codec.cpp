/*
 * Translates codec identifiers to names and back through one table, and media type codes to kind
 * names.
 */
#include "peer/control/media_codec.hpp"

#include "peer/control/ctl_text.hpp"

namespace {

// The names by identifier: CODEC_NAMES[id - 1].
const char* const CODEC_NAMES[] = {"vp8", "avc", "aac"};
// Renumbering a constant must stop the build, or names would shift. A new name also needs the
// count 3 raised in both functions below.
static_assert(MEDIA_CODEC_VP8 == 1 && MEDIA_CODEC_AVC == 2 && MEDIA_CODEC_AAC == 3);

} // namespace

const char* media_codec_name(int32_t codec) {
    return ctl_code_name(codec, CODEC_NAMES, 3);
}

int32_t media_codec_from_name(const char* name, int32_t len) {
    return ctl_code_from_text(name, len, CODEC_NAMES, 3);
}

const char* media_kind_name(int32_t type) {
    if (type >= 5 && type <= 7) return "source";
    if (type == 9) return "composition";
    if (type == 10) return "live";
    return nullptr;
}
