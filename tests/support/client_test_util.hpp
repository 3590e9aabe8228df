// What the client tests share: a scripted server written from the wire
// description (the transport alone, listening on a free port), and a client
// delegate record that writes every call down as one line.
#pragma once

#include "foundation/tdu_runtime.hpp"
#include "library/mlib.hpp"
#include "library/mlib_dir.hpp"
#include "peer/client/cli.hpp"
#include "peer/xfer/xfer_dst.hpp"
#include "support/server_test_util.hpp"
#include "support/test_support.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace client_test {

using server_test::call_log;
using server_test::fmt_float;
using server_test::test_controller;
using server_test::wait_main;

// A server that says what the test tells it to: it takes the first address
// that sends as its peer.
struct scripted_server : test_controller {
    uint16_t port = 0;

    scripted_server() {
        udp_con_set_peer_filter(
            con.get(), [](const tdu_saddr*, void*) { return true; }, nullptr);
        for (int attempt = 0; attempt < 20 && !port; attempt++) {
            uint16_t p = transport_test::free_udp_port();
            if (p && udp_con_listen(con.get(), p)) port = p;
        }
        EXPECT_NE(port, 0);
        // The client's first command starts the numbering.
        dispatch_sync(udp_con_rx_queue(), [this] { ppcp_reset(ppcp.get()); });
        pump_on();
    }
    tdu_saddr address() const {
        tdu_saddr a;
        EXPECT_EQ(tdu_saddr_init_by_name(&a, "127.0.0.1", port, 0), 0);
        return a;
    }
};

// A delegate record over a call_log; every slot filled.
inline _cli_delegate cli_logging_delegate(call_log* log);

// A client connected to an in-process server over loopback and welcomed by
// it; the test closes the client (close_client) before the end.
struct welcomed_client {
    server_test::server_fixture srv;
    call_log log;
    _cli_delegate del = cli_logging_delegate(&log);
    c3_ref<_client> cli = cli_create();

    welcomed_client() {
        cli_set_delegate(cli.get(), &del);
        tdu_saddr a;
        EXPECT_EQ(tdu_saddr_init_by_name(&a, "127.0.0.1", srv.port, 0), 0);
        EXPECT_EQ(cli_connect_udp(cli.get(), &a), 0);
        EXPECT_TRUE(srv.log.wait("hello"));
        svr_welcome(srv.svr.get());
        EXPECT_TRUE(log.wait("welcome"));
    }
};

// A delegate record over a call_log; every slot filled.
inline _cli_delegate cli_logging_delegate(call_log* log) {
    _cli_delegate d{};
    d.context = log;
    auto L = [](void* c) { return static_cast<call_log*>(c); };
    (void)L;
    d.peer_says_welcome = [](void* c) { static_cast<call_log*>(c)->add("welcome"); };
    d.peer_says_bye = [](void* c, int32_t r) { static_cast<call_log*>(c)->add("bye " + std::to_string(r)); };
    d.rec_start_time = [](void* c, const char* mid, int64_t t) {
        static_cast<call_log*>(c)->add(std::string("start_time ") + mid + " " + std::to_string(t));
    };
    d.name = [](void* c, const char* h, const char* s) {
        static_cast<call_log*>(c)->add(std::string("name ") + h + "|" + s);
    };
    d.cc_cap = [](void* c, const cc_cap* cap) {
        static_cast<call_log*>(c)->add("cc_cap focus=" + std::to_string(cap->focus) +
                                       " expo=" + std::to_string(cap->expo));
    };
    d.cc_state = [](void* c, const cc_cmd* cmd) {
        char text[512];
        cc_n2_cmd_encode(cmd, text, sizeof text);
        static_cast<call_log*>(c)->add(std::string("cc_state ") + text);
    };
    d.ac_cap = [](void* c, const ac_cap* cap) {
        static_cast<call_log*>(c)->add("ac_cap " + std::to_string(cap->channel_count) + " " +
                                       std::to_string(cap->channel_flags[0]));
    };
    d.ac_state = [](void* c, const ac_cmd* cmd) {
        static_cast<call_log*>(c)->add("ac_state " + fmt_float(cmd->igain) + " " + std::to_string(cmd->seq));
    };
    d.ptz_cap = [](void* c, const ptz_cap* cap) {
        static_cast<call_log*>(c)->add("ptz_cap " + std::to_string(cap->flags) + " " +
                                       fmt_float(cap->real_zoom_max) + " " + fmt_float(cap->fake_zoom_max));
    };
    d.ptz_state = [](void* c, const ptz_state* st) {
        static_cast<call_log*>(c)->add("ptz_state " + fmt_float(st->z) + " " + fmt_float(st->z_rate));
    };
    d.conf_switch_ack = [](void* c, int32_t id, const uint8_t*, int32_t len) {
        static_cast<call_log*>(c)->add("switch_ack " + std::to_string(id) + " " + std::to_string(len));
    };
    d.storage_state = [](void* c, const rmon_storage_state* st) {
        static_cast<call_log*>(c)->add("storage " + std::to_string(st->free_size) + " " +
                                       std::to_string(st->used_size));
    };
    d.battery_state = [](void* c, const rmon_battery_state* st) {
        static_cast<call_log*>(c)->add("battery " + std::to_string(st->state) + " " + fmt_float(st->level));
    };
    d.srot_state = [](void* c, const int32_t* r) {
        static_cast<call_log*>(c)->add("srot " + std::to_string(*r));
    };
    d.remove_state = [](void* c, const char* mid, int32_t res, float p) {
        static_cast<call_log*>(c)->add(std::string("remove ") + mid + " " + std::to_string(res) + " " +
                                       fmt_float(p));
    };
    return d;
}

// The media folder of the running test: from the first call on,
// XDG_VIDEOS_DIR names a new temporary folder ("" when none could be made, or
// when the media folder was fixed before this test called). The folder goes
// with its content when the process runtime stops at the end of the test,
// and XDG_VIDEOS_DIR gets back its earlier value: the next test, or the same
// one run again, starts from an empty media folder, as when run alone.
namespace media_folder {

struct state {
    std::mutex lock;
    std::string videos;                 // the temporary folder; guarded by lock
    std::string media;                  // its media folder; guarded by lock
    std::optional<std::string> earlier; // XDG_VIDEOS_DIR before; guarded by lock
};

inline state& shared() {
    static state s;
    return s;
}

// After the media library and the transfers, which write into the folder.
inline bool stop() {
    state& s = shared();
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.videos.empty()) return true;
    remove_tree(s.videos);
    if (s.earlier)
        setenv("XDG_VIDEOS_DIR", s.earlier->c_str(), 1);
    else
        unsetenv("XDG_VIDEOS_DIR");
    s.videos.clear();
    s.media.clear();
    s.earlier.reset();
    return true;
}

inline tdu_runtime_service service = {"test media folder", TDU_RUNTIME_RANK_LIBRARY, nullptr, stop};

} // namespace media_folder

inline std::string media_dir() {
    media_folder::state& s = media_folder::shared();
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.videos.empty()) {
        std::string videos = make_temp_dir("mirevo-media-test-");
        if (videos.empty()) return "";
        tdu_runtime_register(&media_folder::service);
        const char* earlier = getenv("XDG_VIDEOS_DIR");
        if (earlier) s.earlier = earlier;
        setenv("XDG_VIDEOS_DIR", videos.c_str(), 1);
        s.videos = videos;
        std::string media = mlib_media_dir();
        if (media == videos + "/Tandrel") s.media = media;
    }
    return s.media;
}

inline bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The path of a transfer receiver's side file (".lock", ".ack", ".data").
inline std::string side(const char* mid, const char* suffix) {
    char p[1024];
    xfer_dst_side_path(p, sizeof p, mid, suffix);
    return p;
}

// A transfer's data datagram: block of body on payload type pt.
inline transport_test::bytes data_block(int32_t pt, uint16_t seq, uint32_t block,
                                        const transport_test::bytes& body) {
    transport_test::bytes d = {0x80,
                               static_cast<uint8_t>(pt),
                               static_cast<uint8_t>(seq >> 8),
                               static_cast<uint8_t>(seq),
                               0,
                               0,
                               0,
                               0,
                               0x22,
                               0x22,
                               0x22,
                               0x22,
                               'X',
                               'F',
                               'R',
                               '1'};
    for (int shift = 24; shift >= 0; shift -= 8)
        d.push_back(static_cast<uint8_t>(block >> shift));
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

// Closes a connected client and waits for the completion.
inline bool close_client(_client* cli) {
    bool done = false;
    if (cli_close(
            cli, [](void* c) { *static_cast<bool*>(c) = true; }, &done) != 0)
        return false;
    return wait_main([&] { return done; });
}

// Runs the command handler on "rx_queue", where it belongs.
inline void feed(_client* cli, int32_t id, const std::string& payload) {
    dispatch_sync(udp_con_rx_queue(), [&] {
        cli_handle_cmd(cli, id, reinterpret_cast<const uint8_t*>(payload.data()),
                       static_cast<int32_t>(payload.size()));
    });
}

} // namespace client_test
