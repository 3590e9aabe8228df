// The error line of the test tools: "error <code> <text>".
#pragma once

#include "foundation/tdu_err.hpp"

#include <cstdio>
#include <cstdlib>

inline int tool_fail(int32_t code) {
    char* text = tdu_err_message(code);
    printf("error %d %s\n", code, text ? text : "");
    free(text);
    fflush(stdout);
    return 1;
}
