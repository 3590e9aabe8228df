// The client list of the test frame clocks (vclock_manual, vclock_timer): a
// client may leave (or another join) from inside a callback: a client that
// left is not called again, one that joined is called from the next round on.
// Header-only: usable by the test programs that link the media library.
#pragma once

#include "media/mflow/vclock.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

struct vclock_client_list {
    std::vector<_vclock_client> clients;
    int32_t calling = 0; // depth of client calls in progress

    void add(const void* key, void* ctx, vclock_control_fn control, vclock_prepare_frame_fn prepare_frame,
             vclock_commit_frame_fn commit_frame, vclock_provide_frame_fn provide_frame) {
        _vclock_client c;
        c.key = key;
        c.ctx = ctx;
        c.control = control;
        c.prepare_frame = prepare_frame;
        c.commit_frame = commit_frame;
        c.provide_frame = provide_frame;
        clients.push_back(c);
    }

    void remove(const void* key) {
        for (auto& c : clients)
            if (c.key == key) c.to_be_removed = true;
        sweep();
    }

    void sweep() {
        if (calling == 0) std::erase_if(clients, [](const _vclock_client& c) { return c.to_be_removed; });
    }

    // Calls fn(client) for every client registered before the call that has
    // not left by the time its turn comes.
    template <typename F> void each(F fn) {
        calling++;
        size_t n = clients.size();
        for (size_t i = 0; i < n; i++) {
            _vclock_client c = clients[i]; // the vector may grow during the call
            if (!c.to_be_removed) fn(c);
        }
        calling--;
        sweep();
    }

    // One output frame: prepare_frame, provide_frame and commit_frame (those
    // each client registered), each round over every client.
    void frame(int64_t ts, int32_t period) {
        each([&](const _vclock_client& c) {
            if (c.prepare_frame) c.prepare_frame(c.ctx, ts, period);
        });
        each([&](const _vclock_client& c) {
            if (c.provide_frame) c.provide_frame(c.ctx, ts, period);
        });
        each([&](const _vclock_client& c) {
            if (c.commit_frame) c.commit_frame(c.ctx, ts, period);
        });
    }

    void event(int32_t event) {
        each([&](const _vclock_client& c) {
            if (c.control) c.control(c.ctx, event);
        });
    }
};
