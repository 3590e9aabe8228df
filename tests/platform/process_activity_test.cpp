#include "platform/process_activity.hpp"
#include "support/dbus_address.hpp"
#include "support/test_support.hpp"

#include "support/dispatch_wait.hpp"

#include <gtest/gtest.h>

#include <dbus/dbus.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A D-Bus system bus of the test's own: dbus-daemon on a socket in a
// temporary folder, with a policy that lets anyone own any name.
class private_bus {
  public:
    private_bus() {
        dir_ = make_temp_dir("mirevo_bus.");
        if (dir_.empty()) return;
        std::string conf = dir_ + "/bus.conf";
        std::ofstream(conf) << "<busconfig><type>system</type><listen>" << address()
                            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                               "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
                               "<allow receive_sender=\"*\"/></policy></busconfig>";
        pid_ = fork();
        if (pid_ == 0) {
            execlp("dbus-daemon", "dbus-daemon", ("--config-file=" + conf).c_str(), "--nofork",
                   (char*)nullptr);
            _exit(127);
        }
        // Up once its socket takes connections (the file is there from the
        // bind, a moment before the daemon listens); a daemon that could not
        // start has ended.
        dispatch_test::wait_for([&] {
            if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
            return pid_ < 0 || accepting();
        });
    }
    ~private_bus() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        remove_tree(dir_);
    }
    bool up() const {
        struct stat st;
        return pid_ > 0 && stat((dir_ + "/bus.sock").c_str(), &st) == 0;
    }
    std::string address() const { return dbus_unix_address(dir_ + "/bus.sock"); }

  private:
    bool accepting() const {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::string path = dir_ + "/bus.sock";
        if (path.size() >= sizeof a.sun_path) return false;
        memcpy(a.sun_path, path.c_str(), path.size() + 1);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        return ok;
    }
    std::string dir_;
    pid_t pid_ = -1;
};

// logind's Inhibit as the program sees it: each call hands out the write
// end of a pipe; the read end, kept here, sees the end of the file once
// every copy of the lock is closed.
class fake_logind {
  public:
    explicit fake_logind(const std::string& address) {
        DBusError err;
        dbus_error_init(&err);
        conn_ = dbus_connection_open_private(address.c_str(), &err);
        if (conn_ && dbus_bus_register(conn_, &err) &&
            dbus_bus_request_name(conn_, "org.freedesktop.login1", DBUS_NAME_FLAG_DO_NOT_QUEUE, &err) ==
                DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
            thread_ = std::thread([this] { run(); });
        dbus_error_free(&err);
    }
    ~fake_logind() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (conn_) {
            dbus_connection_close(conn_);
            dbus_connection_unref(conn_);
        }
        for (int fd : held_)
            close(fd);
    }
    bool up() const { return thread_.joinable(); }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> g(lock_);
        return calls_;
    }
    int held(size_t i) {
        std::lock_guard<std::mutex> g(lock_);
        return i < held_.size() ? held_[i] : -1;
    }

  private:
    void run() {
        while (!stop_) {
            dbus_connection_read_write(conn_, 20);
            while (DBusMessage* msg = dbus_connection_pop_message(conn_)) {
                if (dbus_message_is_method_call(msg, "org.freedesktop.login1.Manager", "Inhibit"))
                    answer(msg);
                dbus_message_unref(msg);
            }
        }
    }
    void answer(DBusMessage* msg) {
        const char *what = "", *who = "", *why = "", *mode = "";
        dbus_message_get_args(msg, nullptr, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who, DBUS_TYPE_STRING,
                              &why, DBUS_TYPE_STRING, &mode, DBUS_TYPE_INVALID);
        int p[2];
        if (pipe(p) != 0) return;
        DBusMessage* reply = dbus_message_new_method_return(msg);
        dbus_message_append_args(reply, DBUS_TYPE_UNIX_FD, &p[1], DBUS_TYPE_INVALID);
        close(p[1]); // the message holds its own copy
        {
            std::lock_guard<std::mutex> g(lock_);
            calls_.push_back(std::string(what) + "|" + who + "|" + why + "|" + mode);
            held_.push_back(p[0]);
        }
        dbus_connection_send(conn_, reply, nullptr);
        dbus_connection_flush(conn_);
        dbus_message_unref(reply);
    }

    DBusConnection* conn_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<std::string> calls_;
    std::vector<int> held_;
};

// True when the lock's other end has been closed everywhere.
bool released(int read_end) {
    pollfd p{read_end, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return false;
    char b;
    return read(read_end, &b, 1) == 0;
}

bool still_held(int read_end) {
    pollfd p{read_end, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

// libdbus reads the system bus address once per process: every run of a
// test in this process talks to the same private bus, ended at exit.
private_bus& shared_bus() {
    static private_bus bus;
    return bus;
}

TEST(process_activity, logind_inhibitor_lock_held_until_the_end_and_its_absence_logged_once) {
    if (system("command -v dbus-daemon >/dev/null 2>&1") != 0) GTEST_SKIP() << "dbus-daemon is not installed";
    private_bus& bus = shared_bus();
    ASSERT_TRUE(bus.up());
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);

    // A bus without logind: no activity, one log line for two attempts; none
    // when an earlier run of this test in the process has said it already.
    const bool said_before = process_activity_unavailable_logged();
    testing::internal::CaptureStderr();
    EXPECT_EQ(process_activity_begin(PROCESS_ACTIVITY_USER_INITIATED, "streaming video to remote host"),
              nullptr);
    EXPECT_EQ(process_activity_begin(PROCESS_ACTIVITY_USER_INITIATED, "streaming video to remote host"),
              nullptr);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(process_activity_unavailable_logged());
    size_t first = log.find("process_activity: no logind");
    if (said_before)
        EXPECT_EQ(first, std::string::npos) << log;
    else
        EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("process_activity: no logind", first + 1), std::string::npos) << log;

    fake_logind logind(bus.address());
    ASSERT_TRUE(logind.up());
    auto a = process_activity_begin(PROCESS_ACTIVITY_USER_INITIATED, "streaming video to remote host");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(logind.calls(),
              std::vector<std::string>{"sleep:idle|mirevo|streaming video to remote host|block"});
    int lock = logind.held(0);
    ASSERT_GE(lock, 0);
    EXPECT_TRUE(still_held(lock));
    process_activity_end(a.get());
    EXPECT_TRUE(released(lock));
    process_activity_end(a.get()); // ending twice is harmless

    // Dropping an activity that was never ended releases it too.
    auto b = process_activity_begin(PROCESS_ACTIVITY_USER_INITIATED, "streaming video to remote host");
    ASSERT_NE(b, nullptr);
    b.reset();
    EXPECT_TRUE(released(logind.held(1)));
}

} // namespace
