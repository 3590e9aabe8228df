// The whole program streaming one display for a minute; the figures come
// from bench/app_stream.py, which this runs with the built program.
#include <cstdio>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    std::string script = std::string(MIREVO_SOURCE_DIR) + "/bench/app_stream.py";
    const char* seconds = argc > 1 ? argv[1] : "60";
    execlp("python3", "python3", script.c_str(), MIREVO_PROGRAM, seconds, (char*)nullptr);
    perror("app_stream: python3");
    return 1;
}
