#include "foundation/tdu_thread.hpp"

#include <clocale>
#include <cstdio>

int main() {
    // Numbers in wire texts and files never follow the user's locale.
    setlocale(LC_ALL, "");
    setlocale(LC_NUMERIC, "C");
    tdu_process_start_mach_time();
    printf("mirevo %s\n", MIREVO_VERSION);
    printf("no sources yet\n");
    return 0;
}
