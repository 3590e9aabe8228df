// Words for the shell commands that tests build from paths: a temporary
// folder may lie under a TMPDIR or a checkout whose name holds spaces or
// quotes.
#pragma once

#include <string>

// s as one word of a shell command: in single quotes, each ' in it closed,
// escaped and opened again.
inline std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}
