// The cases printed by tests/foundation/tools/codec_corpus.py: inputs and
// what Python's standard library makes of them.
#pragma once

#include "support/shell_quote.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

// Each codec_corpus call runs the Python script anew and keeps the lines whose first word is the
// wanted kind; their fields stay raw until codec_unhex or codec_field turns one into its value.
struct codec_case {
    std::string kind;
    std::vector<std::string> fields; // "-" stands for an empty field
};

// Two digits make one byte, so "4a0a" gives "J" and a newline; an odd last digit is dropped.
inline std::string codec_unhex(const std::string& h) {
    std::string r;
    if (h == "-") return r;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        r.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return r;
}

inline std::string codec_field(const std::string& f) {
    return f == "-" ? std::string() : f;
}

inline std::vector<codec_case> codec_corpus(const std::string& kind) {
    std::string cmd = "python3 " + shell_quote(MIREVO_SOURCE_DIR "/tests/foundation/tools/codec_corpus.py");
    FILE* p = popen(cmd.c_str(), "r");
    std::vector<codec_case> cases;
    if (!p) {
        ADD_FAILURE() << "cannot run " << cmd;
        return cases;
    }
    char line[4096];
    while (fgets(line, sizeof line, p)) {
        std::istringstream in(line);
        codec_case c;
        in >> c.kind;
        if (c.kind != kind) continue;
        std::string f;
        // Extraction splits at whitespace and cannot yield an empty word, hence the "-" that keeps
        // later fields in place.
        while (in >> f)
            c.fields.push_back(f);
        cases.push_back(c);
    }
    int status = pclose(p);
    EXPECT_EQ(status, 0) << cmd;
    // Without this, a misspelt kind would let a loop over no cases pass.
    EXPECT_FALSE(cases.empty()) << "no '" << kind << "' cases from " << cmd;
    return cases;
}
