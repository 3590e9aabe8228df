// The JSON tokenizer over any text: every element, and the values a reader
// takes from it (info.json and metadata.json of recordings come from disk).
#include "foundation/tdu_json.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tdu_json json;
    tdu_json_init_with_buf(&json, reinterpret_cast<const char*>(data), size);
    for (int n = 0; n < 100000; n++) {
        int32_t e = tdu_json_next(&json);
        if (e == TDU_JSON_ELEM_END || e == TDU_JSON_ELEM_UNDEFINED) break;
        if (e == TDU_JSON_ELEM_KEY || e == TDU_JSON_ELEM_STR) {
            free(tdu_json_str(&json));
            tdu_json_str_equals(&json, "codec");
        } else if (e == TDU_JSON_ELEM_INT) {
            tdu_json_i64(&json);
            tdu_json_f64(&json);
        } else if (e == TDU_JSON_ELEM_REAL) {
            tdu_json_f64(&json);
        }
    }
    return 0;
}
