// The escaping of texts on the controller test programs' output lines: one
// word per field, whatever a source names itself.
#pragma once

#include <cstdio>
#include <string>

// Bytes outside the printable range, the space and '%' as "%XX".
inline std::string ctl_escape(const std::string& text) {
    std::string r;
    for (unsigned char c : text) {
        if (c < 0x21 || c > 0x7E || c == '%') {
            char buf[4];
            snprintf(buf, sizeof buf, "%%%02X", c);
            r += buf;
        } else {
            r += static_cast<char>(c);
        }
    }
    return r;
}
