#include "foundation/tdu_http_connection.hpp"

#include "foundation/tdu_err.hpp"
#include "support/py_child.hpp"
#include "support/tdu_log_capture.hpp"
#include "support/shell_quote.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

std::string _read_text(const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Bytes that differ from their neighbours, so a lost, repeated or reordered piece shows up in a
// comparison. Byte i is (i * 7 + 3) mod 256: 3, 10, 17 and so on, with index 36 giving 255 and
// index 37 wrapping to 6. The sequence repeats after 256 bytes.
std::vector<uint8_t> _pattern(size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t((i * 7 + 3) & 0xFF);
    return b;
}

std::vector<uint8_t> _bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::string _text(const std::vector<uint8_t>& b) {
    return std::string(b.begin(), b.end());
}

// The test server (tools/http_server.py) on 127.0.0.1, stopped when the
// object goes.
struct server {
    py_child child;
    int port = 0;
    // The arguments go to the script unchanged; the https test passes a certificate and a key
    // path, the others pass none.
    explicit server(const std::vector<std::string>& args = {})
        : child(_read_text(std::string(MIREVO_SOURCE_DIR) + "/tests/foundation/tools/http_server.py"), args) {
        std::string line;
        // The script's first output line is its port. If no line comes, port stays 0, which is why
        // several tests assert that it is above 0 before they build on it.
        if (child.read_line(&line)) port = atoi(line.c_str());
    }
    std::string url(const std::string& scheme, const std::string& path,
                    const std::string& host = "127.0.0.1") const {
        return scheme + "://" + host + ":" + std::to_string(port) + path;
    }
};

// Waits for a completion; the time-out only keeps a broken run from hanging.
struct waiter {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    // The returned block holds a bare pointer to this waiter, so the waiter has to outlive every
    // block it hands out.
    std::function<void()> done() {
        return [this] {
            std::lock_guard<std::mutex> l(m);
            count++;
            // Notified with the lock held: the thread in wait() cannot see the new count and
            // return until this block lets go of the mutex.
            cv.notify_all();
        };
    }
    // Returns false on time-out. The count is never reset, so n is a total since construction and
    // a completion that ran before the call is counted too.
    bool wait(int n = 1) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(60), [&] { return count >= n; });
    }
};

// Snapshot of a connection after its end. A failed request can still carry a status and a body, as
// the size and time limit tests expect, so error alone tells success from failure.
struct outcome {
    int status;
    std::string mime;
    std::optional<std::vector<uint8_t>> body;
    std::optional<TDUHTTPError> error;
    int completions;
    std::string log;
};

// Runs one request from start to end. The connection gets a queue of its own, so that draining
// this queue after the completion shows whether a second completion was queued behind the first;
// completions would then be 2.
outcome _fetch(const TDUHTTPRequest& r, const std::string& ca_file = "", int level = 1) {
    c3_ref<dispatch_queue> q = dispatch_queue_create("http test");
    auto c = TDUHTTPConnection::initWithRequest(r, q.get());
    c->setLogLevel(level);
    // An empty path means the connection is given no certificate file at all, which is what the
    // untrusted https case relies on.
    if (!ca_file.empty()) c->setTrustedCertificatesFile(ca_file);
    waiter w;
    // Capture begins before the start, since the start line is among the lines the tests look for.
    tdu_log_capture_start();
    c->startWithCompletion(w.done());
    bool ended = w.wait();
    dispatch_sync(q.get(), [] {}); // nothing more is queued behind the completion
    std::string log = tdu_log_capture_take();
    EXPECT_TRUE(ended);
    return {c->statusCode(), c->responseMIMEType(), c->responseBody(), c->result(), w.count, log};
}

// Sets the URL alone; the other fields keep the defaults of TDUHTTPRequest.
TDUHTTPRequest _get(const std::string& url) {
    TDUHTTPRequest r;
    r.url = url;
    return r;
}

// ---- body streams ----------------------------------------------------------------
// A body stream fed by the test. Its dispose keeps the block while the stream
// is open and runs it when the stream is closed; otherwise it drops its data
// and runs the block at once.
class fed_stream : public TDUHTTPBodyStream {
  public:
    const char* className() const override { return "fed_stream"; }
    // open_ decides what a later dispose does, while the count lets a test see that the stream was
    // opened just once.
    void open() override {
        std::lock_guard<std::mutex> l(m_);
        open_ = true;
        opens_++;
    }
    // Gives out bytes of the front chunk only, even when buf has room for more. With a chunk of
    // 100000 bytes and a size of 65536, the first call returns 65536 and the next 34464. With
    // nothing queued the answer is 0 for the end of the body, or TDU_HTTP_BODY_STREAM_WAIT when
    // more may still be pushed.
    int64_t read(uint8_t* buf, size_t size) override {
        std::lock_guard<std::mutex> l(m_);
        if (chunks_.empty()) return ended_ ? 0 : TDU_HTTP_BODY_STREAM_WAIT;
        std::vector<uint8_t>& c = chunks_.front();
        size_t n = std::min(size, c.size());
        memcpy(buf, c.data(), n);
        c.erase(c.begin(), c.begin() + long(n));
        // An emptied chunk leaves the queue at once. Were it kept, the next read would return 0
        // and so report the end of the body too early.
        if (c.empty()) chunks_.pop_front();
        return int64_t(n);
    }
    // Completes a dispose that came while the stream was open: the block kept in pending_ is taken
    // out under the lock and run after it is released, so it may call back into the stream without
    // locking m_ twice.
    void close() override {
        std::function<void()> block;
        {
            std::lock_guard<std::mutex> l(m_);
            open_ = false;
            closes_++;
            block = std::move(pending_);
            // A moved-from std::function has an unspecified value, so it is cleared by hand;
            // otherwise a second close might run something, and the check in dispose might see a
            // block that is gone.
            pending_ = nullptr;
        }
        if (block) block();
    }
    void setReadyHandler(std::function<void()> h) override {
        std::lock_guard<std::mutex> l(m_);
        ready_ = std::move(h);
    }
    // Lets one class play both kinds of stream: the cancel test turns disposable_ off to get a
    // stream that does not answer dispose.
    bool respondsToDispose() const override { return disposable_; }
    void dispose(std::function<void()> block) override {
        std::unique_lock<std::mutex> l(m_);
        disposes_++;
        if (open_) {
            // One block at most may wait for the close; a second dispose in that time would
            // overwrite the first and lose its call.
            EXPECT_FALSE(pending_);
            pending_ = std::move(block);
            return;
        }
        chunks_.clear();
        // Released before the call for the same reason as in close: the block may use the stream
        // again.
        l.unlock();
        block();
    }

    // Queues a chunk and wakes the reader. Before a handler is set nothing is called and the chunk
    // just waits for the first read, so a test may push before it starts the request. An empty
    // chunk with last set marks the end without adding data.
    void push(std::vector<uint8_t> chunk, bool last = false) {
        std::function<void()> ready;
        {
            std::lock_guard<std::mutex> l(m_);
            // Empty chunks are not queued, because read would answer 0 for them, which means the
            // end of the body.
            if (!chunk.empty()) chunks_.push_back(std::move(chunk));
            // Each push sets the flag anew, so last belongs on the final push: a later push
            // without it would turn the end back into a wait.
            ended_ = last;
            ready = ready_;
        }
        // Called on a copy and outside the lock, since the handler may read at once and read locks
        // m_.
        if (ready) ready();
    }
    int opens() {
        std::lock_guard<std::mutex> l(m_);
        return opens_;
    }
    int closes() {
        std::lock_guard<std::mutex> l(m_);
        return closes_;
    }
    int disposes() {
        std::lock_guard<std::mutex> l(m_);
        return disposes_;
    }
    // Not guarded by m_, so a test sets it before it starts the connection.
    bool disposable_ = true;

  private:
    // Guards the private fields below; the test pushes and reads the counters while the connection
    // may be using the stream from another thread.
    std::mutex m_;
    std::deque<std::vector<uint8_t>> chunks_;
    bool ended_ = false;
    bool open_ = false;
    int opens_ = 0, closes_ = 0, disposes_ = 0;
    std::function<void()> pending_;
    std::function<void()> ready_;
};

// ---- requests against the local server -------------------------------------------
TEST(TDUHTTPConnection, requests_against_a_local_server) {
    server s;
    ASSERT_GT(s.port, 0);
    std::vector<uint8_t> upload = _pattern(300000);
    struct row {
        const char* name;
        TDUHTTPRequest request;
        int status;
        std::string mime;
        std::vector<uint8_t> body;
    } rows[] = {
        {"200 with a body", _get(s.url("http", "/text")), 200, "text/plain", _bytes("hello world")},
        {"404 is a success with 404", _get(s.url("http", "/missing")), 404, "text/plain", _bytes("not here")},
        {"chunked body", _get(s.url("http", "/chunked")), 200, "application/octet-stream", _pattern(100000)},
        {"redirect followed", _get(s.url("http", "/redirect")), 200, "text/plain", _bytes("hello world")},
        {"POST body echoed",
         {"POST", s.url("http", "/echo"), {{"Content-Type", "application/octet-stream"}}, upload, nullptr},
         200,
         "application/octet-stream",
         upload},
        {"PUT body echoed",
         {"PUT", s.url("http", "/echo"), {{"Content-Type", "application/json"}}, {'[', ']'}, nullptr},
         200,
         "application/json",
         {'[', ']'}},
    };
    // The body is checked for presence with ASSERT before it is dereferenced. The error text after
    // EXPECT_FALSE is evaluated only when that check fails, which is when there is an error to
    // read.
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        outcome o = _fetch(r.request);
        EXPECT_FALSE(o.error) << o.error->description;
        EXPECT_EQ(o.status, r.status);
        EXPECT_EQ(o.mime, r.mime);
        ASSERT_TRUE(o.body);
        EXPECT_EQ(*o.body, r.body);
        EXPECT_EQ(o.completions, 1);
        EXPECT_NE(o.log.find("TDUHTTPConnection: start " + r.request.method + " " + r.request.url + " p="),
                  std::string::npos)
            << o.log;
        EXPECT_NE(o.log.find("TDUHTTPConnection: finished: statusCode=" + std::to_string(r.status)),
                  std::string::npos)
            << o.log;
    }
}

// A streamed body goes out chunked and arrives whole.
TEST(TDUHTTPConnection, streamed_body_is_sent_whole) {
    server s;
    auto stream = std::make_shared<fed_stream>();
    std::vector<uint8_t> all = _pattern(250000);
    stream->push(std::vector<uint8_t>(all.begin(), all.begin() + 100000));
    // The two pushes meet at byte 100000, so the comparison below also covers the seam between
    // chunks. The last flag ends the body; without it the stream would keep answering wait and the
    // upload would not finish.
    stream->push(std::vector<uint8_t>(all.begin() + 100000, all.end()), true);
    TDUHTTPRequest r{
        "PUT", s.url("http", "/echo"), {{"Content-Type", "application/octet-stream"}}, {}, stream};
    outcome o = _fetch(r);
    EXPECT_FALSE(o.error);
    ASSERT_TRUE(o.body);
    EXPECT_EQ(*o.body, all);
    EXPECT_EQ(stream->opens(), 1);
    EXPECT_EQ(stream->closes(), 1);
    // For a stream the start line shows the class name in place of the content.
    EXPECT_NE(o.log.find("body=<fed_stream>"), std::string::npos) << o.log;
}

// A body that goes past 1,048,576 bytes, announced or endless, ends the
// request as failed with one log line; what fitted is kept.
TEST(TDUHTTPConnection, body_past_the_limit_fails_the_request) {
    server s;
    for (const char* path : {"/big", "/endless"}) {
        SCOPED_TRACE(path);
        outcome o = _fetch(_get(s.url("http", path)));
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.error->code, TDU_ERR_BAD_RESPONSE);
        EXPECT_EQ(o.error->description, "response body too big");
        EXPECT_EQ(o.completions, 1);
        EXPECT_EQ(o.status, 200);
        ASSERT_TRUE(o.body);
        EXPECT_LE(o.body->size(), TDU_HTTP_MAX_RESPONSE_BODY);
        // With the limit at 1,048,576 bytes, more than 524,288 must survive, so a connection that
        // threw the body away on failure would not pass.
        EXPECT_GT(o.body->size(), TDU_HTTP_MAX_RESPONSE_BODY / 2);
        // The chunks that fitted are kept whole: the body starts as the pattern does.
        std::vector<uint8_t> want = _pattern(65536);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), o.body->begin()));
        size_t lines = 0;
        // Counts the matches by searching again one character after each hit. The prefix in the
        // search text matters: the closing line has "failed: error=" between the class name and
        // the message, so it is not counted here.
        for (size_t at = 0;
             (at = o.log.find("TDUHTTPConnection: response body too big", at)) != std::string::npos; at++)
            lines++;
        EXPECT_EQ(lines, 1u) << o.log;
        EXPECT_NE(o.log.find("TDUHTTPConnection: failed: error=response body too big"), std::string::npos)
            << o.log;
    }
}

// An answer that trickles (2 bytes a second, for ever) keeps the 60 s of
// silence from ending it: the request's whole-exchange bound does.
TEST(TDUHTTPConnection, time_limit_bounds_the_whole_exchange) {
    server s;
    TDUHTTPRequest r = _get(s.url("http", "/trickle"));
    // Far below the 60 seconds of silence, and long enough for some bytes at 2 a second to arrive
    // first.
    r.timeLimitMs = 1500;
    outcome o = _fetch(r);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->code, TDU_ERR_TIMEOUT) << o.error->description;
    EXPECT_EQ(o.completions, 1);
    // The status had come before the time ran out, and the failure does not wipe it.
    EXPECT_EQ(o.status, 200);
    ASSERT_TRUE(o.body);
    EXPECT_GE(o.body->size(), 2u); // it did trickle
    // A bound that the exchange keeps changes nothing.
    r = _get(s.url("http", "/text"));
    r.timeLimitMs = 60000;
    o = _fetch(r);
    EXPECT_FALSE(o.error);
    EXPECT_EQ(o.status, 200);
}

// The body rules on the connection's own events.
TEST(TDUHTTPConnection, body_buffer_rules) {
    struct row {
        const char* name;
        int64_t expected;
        // Whether the body already exists after the response alone. The rows place the upper edge
        // exactly: an announced 1048576 bytes gets a buffer, 1048577 does not, and neither does a
        // length of 0 or an unknown one.
        bool buffer_at_response;
    } rows[] = {{"length 0", 0, false},
                {"unknown length", -1, false},
                {"above the limit", 1048577, false},
                {"at the limit", 1048576, true},
                {"small", 100, true}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        c3_ref<dispatch_queue> q = dispatch_queue_create("http rules");
        // This connection is never started. The events are called directly, so the address is just
        // there to fill the request and no server is needed.
        auto c = TDUHTTPConnection::initWithRequest(_get("http://127.0.0.1:1/"), q.get());
        c->_didReceiveResponse(200, "application/octet-stream", r.expected);
        EXPECT_EQ(c->responseBody().has_value(), r.buffer_at_response);
        // Even a piece of no bytes brings the body into being, whatever length was announced. This
        // separates an empty body from no body.
        c->_didReceiveData(nullptr, 0);
        ASSERT_TRUE(c->responseBody());
        EXPECT_TRUE(c->responseBody()->empty());
    }
    c3_ref<dispatch_queue> q = dispatch_queue_create("http rules");
    auto c = TDUHTTPConnection::initWithRequest(_get("http://127.0.0.1:1/"), q.get());
    c->_didReceiveResponse(200, "application/octet-stream", -1);
    // The sizes are chosen around the limit of 1,048,576: a fits, a and b make 1,200,000 and pass
    // it, while a and d would make 1,000,000 and fit. Only a may remain, with no part of b.
    std::vector<uint8_t> a(600000, 1), b(600000, 2), d(400000, 3);
    tdu_log_capture_start();
    c->_didReceiveData(a.data(), a.size());
    c->_didReceiveData(b.data(), b.size());
    c->_didReceiveData(d.data(), d.size());
    // The chunk that passes the limit ends the body: a later one that would
    // fit is not kept either.
    EXPECT_EQ(tdu_log_capture_take(), "TDUHTTPConnection: response body too big\n");
    EXPECT_EQ(c->responseBody(), a);
}

// Covers failures that come before any response: each must end in one completion with its own
// code, a description that is not empty and a failure line in the log.
TEST(TDUHTTPConnection, failed_requests_report_their_error) {
    // A port that nobody listens on.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind lets the kernel pick a free one; getsockname then reads
    // back which it was. The socket never listens and is closed before the requests run, so a
    // connect to that port is refused.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    close(fd);
    // The rows with a bad scheme or no URL need no network. The unknown host ends in .invalid, a
    // top-level domain reserved so that it does not resolve.
    struct row {
        const char* name;
        std::string url;
        int32_t code;
    } rows[] = {
        {"refused connection", "http://127.0.0.1:" + std::to_string(port) + "/", TDU_ERR_NO_CONNECTION},
        {"file scheme", "file:///etc/hostname", TDU_ERR_BAD_URL_SCHEME},
        {"ftp scheme", "ftp://127.0.0.1/", TDU_ERR_BAD_URL_SCHEME},
        {"no URL", "", TDU_ERR_BAD_URL_FORMAT},
        {"unknown host", "http://no-such-host.invalid/", TDU_ERR_NO_HOST},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        outcome o = _fetch(_get(r.url));
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.error->code, r.code) << o.error->description;
        EXPECT_FALSE(o.error->description.empty());
        EXPECT_EQ(o.completions, 1);
        EXPECT_NE(o.log.find("TDUHTTPConnection: failed: error="), std::string::npos) << o.log;
    }
}

// https: a self-signed certificate the test trusts is accepted; without that
// trust, or for another host name, the request fails.
TEST(TDUHTTPConnection, https_verifies_certificate_and_host_name) {
    if (system("command -v openssl >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "openssl is needed to make certificates";
    temp_folder folder("mirevo-https-");
    ASSERT_FALSE(folder.path.empty());
    std::filesystem::path dir = folder.path;
    // Makes a self-signed certificate and its key as name.pem and name.key in the temporary
    // folder. The san text lists the hosts the certificate is valid for; a connection by address
    // needs an IP entry there, so "local" has both a DNS and an IP entry.
    auto make = [&](const std::string& name, const std::string& san) {
        std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name +
                          " -addext " + "subjectAltName=" + san + " -keyout " +
                          shell_quote((dir / (name + ".key")).string()) + " -out " +
                          shell_quote((dir / (name + ".pem")).string()) + " >/dev/null 2>&1";
        return system(cmd.c_str()) == 0;
    };
    ASSERT_TRUE(make("local", "DNS:localhost,IP:127.0.0.1"));
    ASSERT_TRUE(make("other", "DNS:other.example"));
    // Each failing row breaks one condition. In the third the host matches but trust is not given;
    // in the fourth the certificate is trusted but names other.example, so the host name check
    // alone has to refuse it.
    struct row {
        const char* name;
        const char* served; // certificate the server shows
        const char* trusted;
        const char* host;
        bool ok;
    } rows[] = {
        {"trusted certificate by address", "local", "local", "127.0.0.1", true},
        {"trusted certificate by name", "local", "local", "localhost", true},
        {"untrusted certificate", "local", "", "127.0.0.1", false},
        {"another host's certificate", "other", "other", "127.0.0.1", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // A new server for each row, because the certificate and key are fixed by its start
        // arguments.
        server s({(dir / (std::string(r.served) + ".pem")).string(),
                  (dir / (std::string(r.served) + ".key")).string()});
        ASSERT_GT(s.port, 0);
        std::string ca = *r.trusted ? (dir / (std::string(r.trusted) + ".pem")).string() : "";
        outcome o = _fetch(_get(s.url("https", "/json", r.host)), ca);
        if (r.ok) {
            ASSERT_FALSE(o.error) << o.error->description;
            EXPECT_EQ(o.status, 200);
            EXPECT_EQ(_text(*o.body), "{\"a\":1}");
        } else {
            ASSERT_TRUE(o.error);
            EXPECT_EQ(o.error->code, TDU_ERR_NO_CONNECTION) << o.error->description;
            // The refusal comes during the TLS handshake, before any HTTP answer, so the status is
            // still 0.
            EXPECT_EQ(o.status, 0);
        }
    }
}

// A slow streamed upload cancelled half-way: the stream is told to dispose,
// and the cancel's completion runs once, after the stream has closed; the
// start's completion never runs.
TEST(TDUHTTPConnection, cancel_of_a_streamed_upload_waits_for_dispose) {
    for (bool disposable : {true, false}) {
        SCOPED_TRACE(disposable ? "stream answers dispose" : "stream without dispose");
        server s;
        c3_ref<dispatch_queue> q = dispatch_queue_create("http cancel");
        auto stream = std::make_shared<fed_stream>();
        stream->disposable_ = disposable;
        TDUHTTPRequest r{"PUT",
                         s.url("http", "/upload-status"),
                         {{"Content-Type", "application/octet-stream"}},
                         {},
                         stream};
        auto c = TDUHTTPConnection::initWithRequest(r, q.get());
        c->setLogLevel(3);
        waiter started, cancelled;
        tdu_log_capture_start();
        // The stream has no data yet, so the upload starts out waiting and goes on when the push
        // below calls the ready handler.
        c->startWithCompletion(started.done());
        // Half of the body: the server has seen it before the cancel.
        stream->push(_pattern(64000));
        std::string line;
        // Blocks until the server reports the chunk, so the cancel is sure to hit an upload under
        // way. The stream has not been ended, so the request cannot finish by itself first.
        ASSERT_TRUE(s.child.read_line(&line));
        EXPECT_EQ(line, "chunk 64000");
        c->cancelWithCompletion(cancelled.done());
        ASSERT_TRUE(cancelled.wait());
        // Lets blocks already queued run, so that a start completion wrongly sent along with the
        // cancel would be counted below.
        dispatch_sync(q.get(), [] {});
        std::string log = tdu_log_capture_take();
        EXPECT_EQ(cancelled.count, 1);
        EXPECT_EQ(started.count, 0);
        EXPECT_EQ(stream->disposes(), disposable ? 1 : 0);
        if (disposable) {
            EXPECT_EQ(stream->closes(), 1); // the block ran when the stream closed
        }
        EXPECT_NE(log.find("TDUHTTPConnection: cancel: p="), std::string::npos) << log;
        // The number in the log line tells the way the cancel ended: 1 when the stream answers
        // dispose, 2 when it does not, and 3 further down for a connection that had already ended.
        EXPECT_NE(log.find(disposable ? "TDUHTTPConnection: cancelled (1): p="
                                      : "TDUHTTPConnection: cancelled (2): p="),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("finished"), std::string::npos) << log;

        // A cancel after the end dispatches only its own block, if any.
        tdu_log_capture_start();
        // Without a completion there is nothing to dispatch; the call must neither fail nor run
        // the first cancel's block again.
        c->cancel();
        waiter again;
        c->cancelWithCompletion(again.done());
        ASSERT_TRUE(again.wait());
        log = tdu_log_capture_take();
        EXPECT_NE(log.find("TDUHTTPConnection: cancelled (3): p="), std::string::npos) << log;
        EXPECT_EQ(cancelled.count, 1);
    }
}

// Bodies that may hold a secret are counted, never written out.
TEST(TDUHTTPConnection, log_lines_keep_secrets_out) {
    server s;
    std::vector<uint8_t> form = _bytes("user=a&pass=s3cr3t");
    std::vector<uint8_t> note = _bytes("plain note");
    struct row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        std::vector<uint8_t> body;
        int level;
        // Whether the text itself may appear. In these rows that takes level 2, no form type, no
        // Authorization header and no secret mark; the marked row stays hidden even at level 3.
        bool text_logged;
        bool marked = false; // mayHoldSecret
    } rows[] = {
        {"form body", {{"Content-Type", "application/x-www-form-urlencoded"}}, form, 2, false},
        {"authorized request",
         {{"Content-Type", "text/plain"}, {"Authorization", "Bearer s3cr3t"}},
         note,
         2,
         false},
        {"plain text at level 2", {{"Content-Type", "text/plain"}}, note, 2, true},
        {"plain text at level 1", {{"Content-Type", "text/plain"}}, note, 1, false},
        {"request marked as holding a secret", {{"Content-Type", "text/plain"}}, note, 3, false, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // A query may carry a credential: the start line leaves it out.
        outcome o = _fetch({"POST", s.url("http", "/echo?sig=s3cr3t"), r.headers, r.body, nullptr, r.marked},
                           "", r.level);
        EXPECT_FALSE(o.error);
        std::string body = _text(r.body);
        // Sent and echoed: the start and the finish line.
        size_t count = 0;
        for (size_t at = 0; (at = o.log.find(body, at)) != std::string::npos; at++)
            count++;
        EXPECT_EQ(count, r.text_logged ? 2u : 0u) << o.log;
        // One search covers three places where the secret can be: the form body, the Authorization
        // header and the query of the URL.
        EXPECT_EQ(o.log.find("s3cr3t"), std::string::npos) << o.log;
        if (!r.text_logged) {
            // A hidden body is still logged by its size: the form gives "body=... (18 bytes)" and
            // the note "body=... (10 bytes)".
            EXPECT_NE(o.log.find("body=... (" + std::to_string(r.body.size()) + " bytes)"), std::string::npos)
                << o.log;
        }
    }
}

// The class method on the main queue: a 404 goes to success with 404.
TEST(TDUHTTPConnection, class_method_success_and_failure_on_the_main_queue) {
    dispatch_main_init();
    server s;
    struct row {
        std::string url;
        int status; // -1: failure
    } rows[] = {{s.url("http", "/missing"), 404}, {s.url("http", "/text"), 200}, {"ftp://127.0.0.1/", -1}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.url);
        // The callbacks write to these locals by reference, so the loop below must have run one of
        // them before the row ends.
        int got = 0;
        int calls = 0;
        bool on_main = false;
        tdu_log_capture_start();
        TDUHTTPConnection::connectionWithRequest(
            _get(r.url),
            [&](const std::shared_ptr<TDUHTTPConnection>&, int status, const std::vector<uint8_t>&) {
                got = status;
                calls++;
                on_main = dispatch_is_main_thread();
            },
            [&](const std::shared_ptr<TDUHTTPConnection>&, const TDUHTTPError& e) {
                got = -1;
                calls++;
                on_main = dispatch_is_main_thread();
                // Of the three rows only the ftp one should fail, so the code can be checked right
                // in the callback.
                EXPECT_EQ(e.code, TDU_ERR_BAD_URL_SCHEME);
            });
        // Runs the main queue on this thread until a callback has been called or 60 seconds have
        // passed. Blocking on a waiter instead would keep the main queue from running the callback
        // at all.
        EXPECT_TRUE(dispatch_main_run_until([&] { return calls > 0; }, 60 * NSEC_PER_SEC));
        tdu_log_capture_take();
        EXPECT_EQ(got, r.status);
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(on_main);
    }
}

} // namespace
