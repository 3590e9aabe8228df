// Runs a test program of the mixer from outside: its standard output
// collected, standard error through a file, the exit status.
#pragma once

#include "support/test_support.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace mixer_program {

struct run_result {
    int status = -1;
    std::string out, err;
};

// program and args as one shell command line; standard error goes to
// err_path.
inline run_result run(const std::string& program, const std::string& args, const std::string& err_path) {
    const std::string cmd = program + " " + args + " 2>" + err_path;
    run_result r;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.err = read_file(err_path);
    return r;
}

} // namespace mixer_program
