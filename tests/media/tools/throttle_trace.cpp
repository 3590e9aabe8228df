// throttle_trace [--fake]
//
// Reads commands from standard input, one a line:
//   attach | detach | event <n> | tick <ts> <period> | frame <due>
// (`frame` queues a frame due at <due> µs and tells the throttle) and prints
// what the throttle (the fake one with --fake) does to a minimal source, one
// line each:
//   enable ts=<ts> period=<period> | disable | deliver due=<due> lateness=<e>
//   | discard due=<due> value=<v>
// Exit status: 0, 2 for a usage error or a malformed line (attach twice and
// detach while detached count as malformed).
#include "../mflow/throttle_script.hpp"
#include "support/tool_help.hpp"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace {

int usage() {
    fprintf(stderr, "usage: throttle_trace [--fake] < COMMANDS\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (tool_help_asked(argc, argv)) return tool_help([] { usage(); });
    bool fake = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--fake") == 0) {
            fake = true;
        } else {
            return usage();
        }
    }
    int status = 0;
    {
        throttle_script script(fake);
        std::string text, error;
        for (long n = 1; std::getline(std::cin, text); n++) {
            const bool ok = script.line(text, &error);
            for (const std::string& out : script.out)
                printf("%s\n", out.c_str());
            script.out.clear();
            if (!ok) {
                fflush(stdout);
                fprintf(stderr, "throttle_trace: line %ld: %s\n", n, error.c_str());
                status = 2;
                break;
            }
        }
    }
    fflush(stdout);
    return status;
}
