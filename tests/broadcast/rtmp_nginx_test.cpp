// The RTMP handshake and connection against a private nginx with the RTMP
// module: its own config in a temporary folder, a free port, ended by its
// pid (never reloaded: a SIGHUP without a master process breaks its RTMP
// listener).
#include "broadcast/amf.hpp"
#include "broadcast/esocket.hpp"
#include "broadcast/rtmp.hpp"
#include "broadcast/rtmp_handshake.hpp"
#include "rtmp_nginx.hpp"
#include "support/dispatch_wait.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <iterator>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using rtmp_test::nginx;

int _connect(int port) {
    return rtmp_test::connect_local(port);
}

struct lines {
    std::mutex lock;
    std::vector<std::string> all;
    static void add(void* ctx, const char* text, size_t len) {
        auto* l = static_cast<lines*>(ctx);
        std::lock_guard<std::mutex> g(l->lock);
        l->all.emplace_back(text, len);
    }
    bool has(const std::string& s) {
        std::lock_guard<std::mutex> g(lock);
        for (const auto& x : all)
            if (x.find(s) != std::string::npos) return true;
        return false;
    }
};

TEST(rtmp_nginx, handshake_echo) {
    NEED_NGINX();
    nginx server;
    ASSERT_TRUE(server.ready()) << server.log();
    int fd = _connect(server.port);
    ASSERT_GE(fd, 0);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    esocket_plain* io = esocket_plain_create();
    esocket_plain_connect_socket(io, fd);
    rtmp_handshake* hs = rtmp_handshake_create(io, 0);
    int32_t r;
    while ((r = rtmp_handshake_switch_state(hs)) == ESOCKET_WANT_READ || r == ESOCKET_WANT_WRITE) {
        pollfd p = {fd, short(r == ESOCKET_WANT_READ ? POLLIN : POLLOUT), 0};
        ASSERT_GT(poll(&p, 1, 20000), 0);
    }
    EXPECT_EQ(r, ESOCKET_DONE);
    bool version_ok = false, echo_ok = false;
    rtmp_handshake_get_result(hs, &version_ok, &echo_ok);
    EXPECT_TRUE(version_ok);
    EXPECT_TRUE(echo_ok);
    rtmp_handshake_destroy(hs);
    io->destroy(io);
    close(fd);
}

// A client connection to the nginx, with the dump lines and errors kept.
struct session {
    int fd = -1;
    esocket_plain* io = nullptr;
    c3_ref<rtmp> conn = rtmp_create();
    lines seen;
    std::atomic<int32_t> errors{0};

    bool open(int port) {
        fd = _connect(port);
        if (fd < 0) return false;
        io = esocket_plain_create();
        esocket_plain_connect_socket(io, fd);
        rtmp_dump_sink sink = {lines::add, &seen};
        rtmp_set_dump_sink(conn.get(), &sink);
        rtmp_set_error_callback(
            conn.get(), [](void* ctx, int32_t) { static_cast<std::atomic<int32_t>*>(ctx)->fetch_add(1); },
            &errors);
        return rtmp_open(conn.get(), io, 0);
    }
    ~session() {
        if (rtmp_is_opened(conn.get())) {
            std::atomic<bool> closed{false};
            dispatch_async(rtmp_queue(conn.get()), [&] {
                rtmp_close(
                    conn.get(), [](void* ctx) { static_cast<std::atomic<bool>*>(ctx)->store(true); }, &closed,
                    dispatch_get_global_queue());
            });
            EXPECT_TRUE(dispatch_test::wait_for([&] { return closed.load(); }));
        }
        if (io) io->destroy(io);
        if (fd >= 0) close(fd);
    }
    // Posts an AMF0 command (built by write) on chunk stream 3 (message
    // stream 0) or 8, as the command layer sends it.
    void command(uint32_t msid, const std::function<bool(amf_cursor*)>& write) {
        dispatch_sync(rtmp_queue(conn.get()), [&] {
            rtmp_msg* m = rtmp_msg_create(512);
            amf_cursor c;
            amf_init(&c, m->data, 512);
            ASSERT_TRUE(write(&c));
            m->length = int32_t(c.cur - c.start);
            m->type = 20;
            m->msg_stream_id = msid;
            rtmp_tx_post_msg(conn.get(), rtmp_tx_get_cs(conn.get(), msid ? 8 : 3), m);
            rtmp_tx_kick(conn.get());
        });
    }
    bool connect(int port) {
        std::string tc_url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live";
        command(0, [&](amf_cursor* c) {
            return amf_wr_str(c, "connect") && amf_wr_num(c, 1) && amf_wr_obj_begin(c) &&
                   amf_wr_prop_str(c, "app", "live") && amf_wr_prop_str(c, "type", "nonprivate") &&
                   amf_wr_prop_str(c, "flashVer", conn->flash_version.c_str()) &&
                   amf_wr_prop_str(c, "tcUrl", tc_url.c_str()) && amf_wr_obj_end(c);
        });
        return dispatch_test::wait_for([&] { return seen.has("NetConnection.Connect.Success"); });
    }
};

// A video message whose timestamp needs the extended field, in three chunks:
// nginx reads it whole (the recording holds its bytes) only when the
// continuation chunks carry the extended timestamp too.
TEST(rtmp_nginx, extended_timestamp_on_continuation_chunks) {
    NEED_NGINX();
    nginx server;
    ASSERT_TRUE(server.ready()) << server.log();
    std::vector<uint8_t> frame(300);
    for (size_t i = 0; i < frame.size(); i++)
        frame[i] = uint8_t(i * 13 + 5);
    frame[0] = 0x12; // key frame of a codec that needs no configuration record first
    {
        session s;
        ASSERT_TRUE(s.open(server.port));
        ASSERT_TRUE(s.connect(server.port)) << server.log();
        s.command(0, [&](amf_cursor* c) {
            return amf_wr_str(c, "createStream") && amf_wr_num(c, 2) && amf_wr_null(c);
        });
        s.command(1, [&](amf_cursor* c) {
            return amf_wr_str(c, "publish") && amf_wr_num(c, 3) && amf_wr_null(c) && amf_wr_str(c, "ext") &&
                   amf_wr_str(c, "live");
        });
        ASSERT_TRUE(dispatch_test::wait_for([&] { return s.seen.has("NetStream.Publish.Start"); }))
            << server.log();
        std::atomic<int32_t> sent{0};
        dispatch_sync(rtmp_queue(s.conn.get()), [&] {
            for (uint32_t ts : {0x01000000u, 0x01000021u}) {
                rtmp_msg* m = rtmp_msg_create(int32_t(frame.size()));
                memcpy(m->data, frame.data(), frame.size());
                m->type = 9;
                m->msg_stream_id = 1;
                m->timestamp = ts;
                rtmp_tx_post_msg(s.conn.get(), rtmp_tx_get_cs(s.conn.get(), 4), m);
            }
            rtmp_tx_flush(
                s.conn.get(), [](void* ctx) { static_cast<std::atomic<int32_t>*>(ctx)->store(1); }, &sent);
        });
        ASSERT_TRUE(dispatch_test::wait_for([&] { return sent.load() == 1; }));
        EXPECT_EQ(s.errors.load(), 0);
    }
    // The recording holds both frames once nginx has seen the connection end.
    std::string frame_text(frame.begin(), frame.end()), data;
    EXPECT_TRUE(dispatch_test::wait_for([&] {
        std::ifstream f(server.dir + "/ext.flv", std::ios::binary);
        data.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        size_t first = data.find(frame_text);
        return first != std::string::npos && data.find(frame_text, first + 1) != std::string::npos;
    })) << "the recording lacks the frames\n"
        << server.log();
}

TEST(rtmp_nginx, connect_gets_the_control_messages) {
    NEED_NGINX();
    nginx server;
    ASSERT_TRUE(server.ready()) << server.log();
    session s;
    ASSERT_TRUE(s.open(server.port));
    ASSERT_TRUE(s.connect(server.port)) << server.log();
    EXPECT_TRUE(s.seen.has("  cs-02.0: Window Acknowledgement Size (5)"));
    EXPECT_TRUE(s.seen.has("  cs-02.0: Set Peer Bandwidth (6)"));
    EXPECT_TRUE(s.seen.has("  cs-02.0: Set Chunk Size (1) c_len=4096"));
    int32_t chunk = 0, window = 0, own = 0;
    dispatch_sync(rtmp_queue(s.conn.get()), [&] {
        chunk = s.conn->rx_chunk_size;
        window = s.conn->ack_window;
        own = s.conn->own_window_sent;
    });
    EXPECT_EQ(chunk, 4096);
    EXPECT_GT(window, 0);
    EXPECT_EQ(own, 1000000);
    EXPECT_EQ(s.errors.load(), 0);
}

// Whether a user who owns none of the folders on the way, nor shares their
// group, may make a folder in `root`: every folder lets others through, and
// root lets them write.
bool others_may_make_folders_in(const std::string& root) {
    struct stat st;
    if (stat(root.c_str(), &st) != 0 || !(st.st_mode & S_IWOTH)) return false;
    for (std::filesystem::path p = root;; p = p.parent_path()) {
        if (stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
        if (p == p.parent_path()) return true;
    }
}

// Run as root, in a child of its own: a private server up as the user
// uid:gid, whose folder goes into `tmp`, from a copy there of the unpacked
// nginx (the checkout may lie in a folder that only root may enter, such as
// a clone in a folder of mktemp's), removed afterwards. Ends the process
// with 0 when the server came up.
[[noreturn]] void serve_as(uid_t uid, gid_t gid, const std::string& tmp) {
    std::string copy = tmp + "/rtmp_nginx_copy.XXXXXX";
    if (!mkdtemp(copy.data())) _exit(3);
    std::error_code ec;
    std::filesystem::copy(MIREVO_TEST_NGINX, copy, std::filesystem::copy_options::recursive, ec);
    int status = 3 << 8;
    if (!ec && chmod(copy.c_str(), 0755) == 0) {
        pid_t pid = fork();
        if (pid == 0) {
            rtmp_test::nginx_root = copy;
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
            bool up;
            {
                nginx server;
                up = server.ready();
                if (!up) fprintf(stderr, "%s", server.log().c_str());
            }
            _exit(up ? 0 : 1);
        }
        if (pid < 0 || waitpid(pid, &status, 0) != pid) status = 4 << 8;
    }
    std::filesystem::remove_all(copy, ec);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 4);
}

// The checkout and TMPDIR may lie in folders of any name: the server runs
// from a copy of nginx, and keeps its files, in a folder whose name holds a
// space, both quotes, a backslash, a ';' and a '$', and is removed with it.
TEST(rtmp_nginx, runs_in_folders_of_any_name) {
    NEED_NGINX();
    temp_folder top;
    ASSERT_FALSE(top.path.empty());
    std::string odd = top / "a b'c\"d\\e;f$g";
    std::error_code ec;
    std::filesystem::create_directory(odd, ec);
    ASSERT_FALSE(ec) << ec.message();
    std::filesystem::copy(MIREVO_TEST_NGINX, odd + "/nginx", std::filesystem::copy_options::recursive, ec);
    ASSERT_FALSE(ec) << ec.message();
    const char* env = getenv("TMPDIR");
    std::string tmpdir = env ? env : "";
    setenv("TMPDIR", odd.c_str(), 1);
    rtmp_test::nginx_root = odd + "/nginx";
    std::string dir;
    {
        nginx server;
        dir = server.dir;
        EXPECT_EQ(dir.rfind(odd + "/", 0), 0u) << dir;
        EXPECT_TRUE(server.ready()) << server.log();
        EXPECT_TRUE(std::filesystem::exists(dir + "/access.log")) << "opened before it listens";
    }
    EXPECT_FALSE(std::filesystem::exists(dir)) << "the server's folder stays";
    rtmp_test::nginx_root = MIREVO_TEST_NGINX;
    if (env)
        setenv("TMPDIR", tmpdir.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

// nginx's built-in log paths belong to root: the private server writes
// nothing outside its folder, so that the tests run as any user, as a
// developer runs them. Run as root, the server here runs as nobody, from a
// child.
TEST(rtmp_nginx, serves_a_user_who_is_not_root) {
    NEED_NGINX();
    if (geteuid() != 0) {
        nginx server;
        ASSERT_TRUE(server.ready()) << server.log();
        return;
    }
    const passwd* pw = getpwnam("nobody");
    if (!pw) GTEST_SKIP() << "there is no user nobody to run nginx as";
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    // The child's server goes into TMPDIR, not into the folder of this
    // program's children, which is root's alone; absolute, so that the
    // folders on its way can be looked at.
    const char* env = getenv("TMPDIR");
    const std::string tmp = std::filesystem::absolute(env && *env ? env : "/tmp").string();
    if (!others_may_make_folders_in(tmp))
        GTEST_SKIP() << "nobody may not make folders in " << tmp << " (TMPDIR)";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            unsetenv(TEST_CHILD_TEMP_ENV);
            serve_as(uid, gid, tmp);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
