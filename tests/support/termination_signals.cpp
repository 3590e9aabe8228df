#include "support/termination_signals.hpp"

#include "foundation/dispatch.hpp"

#include <csignal>
#include <cstdio>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

sigset_t _termination_signals() {
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGINT);
    // A program started under nohup inherits SIGHUP ignored and must go on
    // when its terminal hangs up. Blocking it for the signalfd would queue it
    // all the same, so it joins the set only where it would have ended us.
    struct sigaction hup = {};
    if (sigaction(SIGHUP, nullptr, &hup) != 0 || hup.sa_handler != SIG_IGN) sigaddset(&sigs, SIGHUP);
    return sigs;
}

} // namespace

void termination_signals_mask() {
    sigset_t sigs = _termination_signals();
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
}

int termination_signals_block() {
    termination_signals_mask();
    sigset_t sigs = _termination_signals();
    int fd = signalfd(-1, &sigs, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) perror("signalfd");
    return fd;
}

void termination_signals_wait(int fd) {
    bool quit = false;
    c3_ref<dispatch_source> sig = dispatch_source_create_read(fd, dispatch_get_main_queue());
    dispatch_source_set_event_handler(sig.get(), [&] {
        signalfd_siginfo info;
        while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
            quit = true;
    });
    dispatch_resume(sig.get());
    while (!dispatch_main_run_until([&] { return quit; }, 3600 * NSEC_PER_SEC)) {
    }
    dispatch_source_cancel(sig.get());
}
