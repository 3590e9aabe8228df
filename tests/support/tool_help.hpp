// "--help" of the test programs: the usage asked for is the program's
// answer, so it goes to standard output with status 0; a usage error still
// writes it to standard error with the program's own error status.
//
//   if (tool_help_asked(argc, argv)) return tool_help([] { usage(); });
//
// where usage() is the program's own, which writes to standard error.
#pragma once

#include <cstdio>
#include <cstring>
#include <unistd.h>

// Whether "--help" or "-h" is among the arguments.
inline bool tool_help_asked(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) return true;
    return false;
}

// Runs print (which writes the usage to standard error) with standard error
// sent to standard output; the program ends right after. Returns 0.
template <class F> int tool_help(F print) {
    fflush(stdout);
    fflush(stderr);
    dup2(STDOUT_FILENO, STDERR_FILENO);
    print();
    fflush(stderr);
    return 0;
}
