// URLs and file names as they come from outside (link targets, peers'
// requests, names found in the media folder): percent-escaping both ways,
// query values, "data:" URLs with base64 and hexadecimal payloads, and the
// media library's "mid:" and "file:" URLs and "#" file names. Escaping and
// unescaping must give the text back.
#include "foundation/tdu_enc.hpp"
#include "foundation/tdu_url.hpp"
#include "library/mlib.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

void round_trip(const char* text) {
    char* escaped = tdu_url_escape(text, "/");
    char* back = tdu_url_unescape(escaped);
    if (strcmp(back, text) != 0) abort();
    free(back);
    free(escaped);
    char* name = mlib_filename_from_mid(text, "mov");
    char* mid = mlib_mid_from_filename(name);
    if (!mid || strcmp(mid, text) != 0) abort();
    free(mid);
    free(name);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* t = text.c_str(); // cut at the first NUL, as the C texts are
    free(tdu_url_unescape(t));
    tdu_url_has_scheme(t, "data");
    char value[16];
    tdu_url_query_get(t, "mid", value, sizeof value);
    tdu_url_query_get(t, "pt", value, 1);
    char *media_type = nullptr, *payload = nullptr;
    int32_t length = 0;
    if (tdu_url_decode_data_scheme(t, &media_type, &payload, &length) >= 0) {
        free(media_type);
        free(payload);
    }
    // Decoders into a buffer of exactly the size they are given.
    std::unique_ptr<uint8_t[]> out(new uint8_t[8]);
    const char* end = nullptr;
    tdu_base64_decode(t, &end, out.get(), 8);
    tdu_hex_decode(t, &end, out.get(), 8);
    free(mlib_mid_from_url(t));
    free(mlib_mid_from_filename(t));
    free(mlib_path_from_file_url(t));
    round_trip(t);
    return 0;
}
