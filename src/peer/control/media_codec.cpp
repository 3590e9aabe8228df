#include "peer/control/media_codec.hpp"

#include "peer/control/ctl_text.hpp"

namespace {

const char* const CODEC_NAMES[] = {"vp8", "avc", "aac"};

} // namespace

const char* media_codec_name(int32_t codec) {
    return codec >= 1 && codec <= 3 ? CODEC_NAMES[codec - 1] : "-";
}

int32_t media_codec_from_name(const char* name, int32_t len) {
    if (!name || len < -1) return 0;
    tdu_sr sr;
    ctl_sr_init(&sr, name, len);
    for (int32_t i = 0; i < 3; i++) {
        if (ctl_sr_is(&sr, CODEC_NAMES[i])) return i + 1;
    }
    return 0;
}

const char* media_kind_name(int32_t type) {
    if (type >= 5 && type <= 7) return "source";
    if (type == 9) return "composition";
    if (type == 10) return "live";
    return nullptr;
}
