// What the controller test programs that run one session share: the
// options that name the source, SIGTERM, SIGINT and SIGHUP as a flag on the
// main queue, the connection, and its end.
#pragma once

#include "foundation/dispatch.hpp"
#include "foundation/tdu_saddr.hpp"
#include "peer/client/com_client.hpp"
#include "support/termination_signals.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>

struct ctl_target {
    std::string host;
    long port = -1;
    double timeout_s = 0; // the program's default until --timeout
};

// Takes one of --host, --port and --timeout with its value: 1 taken, 0 not
// one of them, -1 a bad value.
inline int ctl_target_option(ctl_target* t, const std::string& option, const char* v) {
    char* end = nullptr;
    if (option == "--host") {
        t->host = v;
        return t->host.empty() ? -1 : 1;
    }
    if (option == "--port") {
        t->port = strtol(v, &end, 10);
        return !*v || *end || t->port < 1 || t->port > 65535 ? -1 : 1;
    }
    if (option == "--timeout") {
        t->timeout_s = strtod(v, &end);
        return !*v || *end || !(t->timeout_s > 0) || t->timeout_s > 86400 ? -1 : 1;
    }
    return 0;
}

// SIGTERM, SIGINT and SIGHUP, read as data on the main queue.
struct ctl_signals {
    int fd = -1;
    c3_ref<dispatch_source> source;

    // Blocks the signals; before any thread exists, so that every thread
    // inherits the mask. False (printed) when it cannot.
    bool block() {
        fd = termination_signals_block();
        return fd >= 0;
    }
    // Sets *flag on the main queue when one arrives; after dispatch_main_init.
    void watch(bool* flag) {
        source = dispatch_source_create_read(fd, dispatch_get_main_queue());
        dispatch_source_set_event_handler(source.get(), [this, flag] {
            signalfd_siginfo info;
            while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                *flag = true;
        });
        dispatch_resume(source.get());
    }
    ~ctl_signals() {
        if (source) dispatch_source_cancel(source.get());
        if (fd >= 0) close(fd);
    }
};

// Resolves the target and connects to it with the delegate: the client, or
// null after one line on standard error that begins with program.
inline std::shared_ptr<ComClient> ctl_connect(const char* program, const ctl_target& t,
                                              const std::shared_ptr<ComClientDelegate>& delegate) {
    tdu_saddr address;
    if (tdu_saddr_init_by_name(&address, t.host.c_str(), static_cast<uint16_t>(t.port), 0) != 0) {
        fprintf(stderr, "%s: cannot resolve %s\n", program, t.host.c_str());
        return nullptr;
    }
    std::shared_ptr<ComClient> cc = ComClient::init();
    cc->setDelegate(delegate);
    if (cc->connectTo(&address) != 0) {
        fprintf(stderr, "%s: cannot connect\n", program);
        return nullptr;
    }
    return cc;
}

// Ends the session: with say_bye, BYE with reason 1 (its acknowledgement
// waited for 2 s at the most), then the close, waited for 5 s at the most.
inline void ctl_close(std::shared_ptr<ComClient> cc, bool say_bye) {
    if (say_bye && cc->isConnected()) {
        bool acked = false;
        if (cc->sendBye([&acked](int32_t) { acked = true; }, 2000, 1) == 0)
            dispatch_main_run_until([&] { return acked; }, 3 * NSEC_PER_SEC);
    }
    std::weak_ptr<ComClient> weak = cc;
    if (cc->isConnected()) cc->disconnect();
    cc.reset();
    dispatch_main_run_until([&] { return weak.expired(); }, 5 * NSEC_PER_SEC);
}
