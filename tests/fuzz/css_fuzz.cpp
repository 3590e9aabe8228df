// Style texts: every declaration, every item of its value list as a colour,
// a number and a dimension in each context, and the editor setting a
// property in the text. The readers get a buffer of exactly the input's
// size (they work on ranges, not on terminated texts).
#include "foundation/tdu_css.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<char[]> copy(new char[size ? size : 1]);
    memcpy(copy.get(), data, size);
    tdu_sr style, name, value, item;
    tdu_sr_init_n(&style, copy.get(), size);
    std::string first_name;
    for (int decls = 0; decls < 1000 && tdu_css_next_decl(&style, &name, &value); decls++) {
        if (decls == 0) first_name.assign(name.begin, name.end);
        for (int items = 0; items < 1000 && tdu_css_next_value(&value, &item); items++) {
            tdu_sr c = item, n = item, unit;
            uint32_t color;
            float number;
            tdu_css_parse_color(&c, &color);
            tdu_css_parse_number(&n, &number, &unit);
            std::string text(item.begin, item.end);
            for (int context = TDU_CSS_CONTEXT_ANY; context <= TDU_CSS_CONTEXT_LENGTH_PCT; context++) {
                tdu_css_dim dim;
                if (tdu_css_parse_dim(text.c_str(), context, &dim)) tdu_css_resolve_dim(dim, 16, 9);
            }
        }
    }
    // The editor takes terminated texts: the input up to its first NUL.
    std::string text(reinterpret_cast<const char*>(data), size);
    first_name.resize(strnlen(first_name.c_str(), first_name.size()));
    free(tdu_css_set_prop(text.c_str(), first_name.c_str(), "rgba(10%, 20, 30, 0.5)"));
    free(tdu_css_set_prop(text.c_str(), "color", ""));
    return 0;
}
