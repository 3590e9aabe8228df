/*
 * Pins down the exact error texts, log lines and state reports that the streaming targets produce.
 * Error codes are turned into names, the names into keys of the string table, and the texts found
 * there are combined with whatever detail an error object carries. Targets are driven straight
 * through _setState, and the effect is read back from the captured log, from a delegate that notes
 * what it sees, and from the getters. A log capture has to be started before the call whose output
 * is compared, and taking it returns the text gathered since. Calls that must abort run as death
 * tests.
 */
#include "source/prod/prod_target.hpp"

#include "foundation/tdu_apl.hpp"
#include "source/rec/vx_source_recorder.hpp"
#include "support/tdu_log_capture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The lookup returns a C string that the caller must free, so the text is copied into a
// std::string first.
std::string _text(const char* key) {
    char* t = tdu_apl_localized_string(key);
    std::string s = t;
    free(t);
    return s;
}

TEST(ProdError, names_of_codes_and_security_errors) {
    // The position in this array is the error code, so the order matters: entry 14 is
    // SocketSecurityError and entry 20 is BadHTTPResponseCode.
    const char* names[] = {"None",
                           "BadUrlScheme",
                           "NoHost",
                           "NoSocket",
                           "NoConnection",
                           "NoESocket",
                           "NoESocketHandshake",
                           "NoRTMPHandshake",
                           "BadRTMPHandshake",
                           "UnknownRTMPError",
                           "SocketClosedByPeer",
                           "SocketError",
                           "SocketRxError",
                           "SocketTxError",
                           "SocketSecurityError",
                           "InvalidAccount",
                           "InvalidEvent",
                           "InvalidIngestionSettings",
                           "StreamingProviderGenericError",
                           "InconsistentProfile",
                           "BadHTTPResponseCode",
                           "BadHTTPResponseFormat",
                           "HTTPRequestFailed",
                           "DualStreamingNotSupported",
                           "NothingToStream",
                           "HLSFailed"};
    for (int64_t code = 0; code <= 25; code++) {
        EXPECT_STREQ(ProdError::errorNameOf(code), names[code]) << code;
        // Code 0 has a name but no error object: constructing one aborts, as the death test below
        // shows.
        if (code == 0) continue;
        // Every code has its own English text in the string table.
        std::string key = std::string("ProdError.error.") + names[code] + ".msg";
        // A lookup that merely hands back its key counts as a missing table entry.
        EXPECT_NE(_text(key.c_str()), key) << key;
        EXPECT_STREQ(ProdError::errorWithCode(code)->errorName(), names[code]);
    }
    // The nearest values on either side of 0 to 25 give null, not a placeholder text.
    EXPECT_EQ(ProdError::errorNameOf(26), nullptr);
    EXPECT_EQ(ProdError::errorNameOf(-1), nullptr);
    // A null name marks a value that must have none. The last three rows border the named range of
    // -6 to -2 and include 0, which stands for no security error.
    struct {
        int32_t error;
        const char* name;
    } sec[] = {{-2, "TLS_INVALID_CERT"},
               {-3, "TLS_NO_CERT"},
               {-4, "TLS_EXPIRED_CERT"},
               {-5, "TLS_HANDSHAKE"},
               {-6, "NET_CLOSED"},
               {-1, nullptr},
               {0, nullptr},
               {-7, nullptr}};
    for (const auto& r : sec) {
        if (r.name) {
            EXPECT_STREQ(ProdError::securityErrorNameOf(r.error), r.name);
            std::string key = std::string("ProdError.error.sec.") + r.name + ".msg";
            EXPECT_NE(_text(key.c_str()), key) << key;
        } else {
            EXPECT_EQ(ProdError::securityErrorNameOf(r.error), nullptr) << r.error;
        }
    }
    EXPECT_TRUE(ProdError(ProdErrorCodeInvalidEvent).suggestsCreatingNewEvent());
    EXPECT_FALSE(ProdError(ProdErrorCodeInvalidEvent).suggestsEditingCurrentEvent());
    EXPECT_TRUE(ProdError(ProdErrorCodeInvalidIngestionSettings).suggestsEditingCurrentEvent());
    EXPECT_FALSE(ProdError(ProdErrorCodeHLSFailed).suggestsCreatingNewEvent());
}

TEST(ProdError, localized_messages) {
    // Zero or null means that the detail is absent. Between them the rows fix the precedence of
    // the bracketed detail: platform error, then library value, then HTTP status, then system
    // error.
    struct row {
        const char* name;
        int64_t code;
        int32_t sec, http, unix_errno, tdu;
        const char* sec_message;
        const char* platform;
        std::string want;
    } rows[] = {
        {"named security error, no detail", 14, -4, 0, 0, 0, nullptr, nullptr,
         _text("ProdError.error.sec.TLS_EXPIRED_CERT.msg") + "."},
        {"HTTP status wins over the system error", 20, 0, 404, 61, 0, nullptr, nullptr,
         _text("ProdError.error.BadHTTPResponseCode.msg") + " (404)."},
        {"unnamed security error with its message", 14, -9, 0, 0, 0, "bad record mac", nullptr,
         _text("ProdError.error.SocketSecurityError.msg") + ": bad record mac."},
        {"unnamed security error without message", 14, 0, 0, 0, 0, nullptr, nullptr,
         _text("ProdError.error.SocketSecurityError.msg") + "."},
        {"system error alone", 11, 0, 0, 32, 0, nullptr, nullptr,
         _text("ProdError.error.SocketError.msg") + " (32)."},
        {"library value wins over HTTP status", 22, 0, 500, 0, -1054, nullptr, nullptr,
         _text("ProdError.error.HTTPRequestFailed.msg") + " (-1054)."},
        {"platform error wins over all", 22, 0, 500, 5, -1054, nullptr, "The request timed out",
         _text("ProdError.error.HTTPRequestFailed.msg") + " (The request timed out)."},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row gets a new error object, so no detail leaks from one row into the next.
        auto e = ProdError::errorWithCode(r.code);
        // A named value replaces the whole text: -4 gives the expired-certificate message. The
        // unnamed -9 falls back to the general text of code 14, with the separate message after a
        // colon.
        e->setEsocketSecError(r.sec);
        e->setHttpStatusCode(r.http);
        e->setUnixErrno(r.unix_errno);
        e->setTduError(r.tdu);
        // Set only when present, since a std::string cannot be built from a null pointer.
        if (r.sec_message) e->setEsocketSecErrorMessage(std::string(r.sec_message));
        if (r.platform) e->setNsError(ProdPlatformError{-1001, "NSURLErrorDomain", r.platform});
        EXPECT_EQ(e->localizedMessage(), r.want);
    }
    // The texts are the table's English ones, not their keys.
    EXPECT_EQ(ProdError(ProdErrorCodeNoHost).localizedMessage(), "The server could not be found.");
}

TEST(ProdError, dump_lists_every_field) {
    ProdError e(ProdErrorCodeBadHTTPResponseCode);
    e.setHttpStatusCode(403);
    e.setEsocketSecErrorMessage(std::string("none"));
    tdu_log_capture_start();
    e.dump();
    // The whole output is compared, so field order, indentation and the "(null)" of an unset
    // platform error are all fixed.
    EXPECT_EQ(tdu_log_capture_take(),
              "ProdError:\n  errorCode=20\n  errorName=BadHTTPResponseCode\n  nsError=(null)\n  tduError=0\n"
              "  httpStatusCode=403\n  unixErrno=0\n  esocketSecError=0\n  esocketSecErrorMessage=none\n");
}

TEST(ProdErrorDeathTest, code_none_is_refused) {
    // The statement runs in a child process, and the pattern must match what that process prints
    // as it dies.
    EXPECT_DEATH(ProdError e(ProdErrorCodeNone), "errorCode != ProdErrorCodeNone");
}

// Notes the state read from the target during the callback, not a passed value, so the list also
// shows that the new state is stored before the delegate is called.
struct observer : ProdTargetDelegate {
    std::vector<int64_t> seen;
    void prodTargetStateDidChange(ProdTarget* t) override { seen.push_back(t->state()); }
};

TEST(ProdTarget, state_changes_are_logged_and_reported) {
    auto obs = std::make_shared<observer>();
    ProdStreamer s;
    s.setDelegate(obs);
    EXPECT_EQ(s.state(), ProdTargetStateIdle);
    tdu_log_capture_start();
    s._setState(ProdTargetStateRunning);
    s._setState(ProdTargetStateRunning); // the current state: nothing
    // A number without a name is still accepted: it is logged as "?" but reported to the delegate
    // as 7.
    s._setState(7);
    s._setState(ProdTargetStateIdle);
    EXPECT_EQ(tdu_log_capture_take(), "ProdTarget: ProdStreamer: state: Idle => Running\n"
                                      "ProdTarget: ProdStreamer: state: Running => ?\n"
                                      "ProdTarget: ProdStreamer: state: ? => Idle\n");
    // Four calls leave three entries, because the repeated Running is dropped before both the log
    // and the delegate.
    EXPECT_EQ(obs->seen, (std::vector<int64_t>{1, 7, 0}));
    // A delegate that is gone is not called.
    obs.reset();
    tdu_log_capture_start();
    s._setState(ProdTargetStateFinishing);
    tdu_log_capture_take();
    EXPECT_EQ(s.state(), ProdTargetStateFinishing);
    EXPECT_EQ(s.actionRequest(), 0);
    EXPECT_EQ(s.actionChoice(), 0);
    EXPECT_EQ(s.actionError(), nullptr);
    // A target that has made no progress reports -1, which keeps 0 free as a real time.
    EXPECT_EQ(s.progressTime(), -1);
    EXPECT_FALSE(s.consumeSource());
    s.setConsumeSource(true);
    EXPECT_TRUE(s.consumeSource());
    ProdRecorder r;
    // The start time reads 0 while none is available, so callers need this flag to tell the two
    // apart.
    EXPECT_FALSE(r.isStartTimeAvailable());
    EXPECT_EQ(r.startTime(), 0);
    const char* names[] = {"Idle", "Running", "Finishing", "RequestingAction", "ProcessingAction", "?"};
    // Runs one past the last named state, so 5 must already give "?".
    for (int64_t st = 0; st <= 5; st++)
        EXPECT_STREQ(ProdTarget::stateName(st), names[st]);
    EXPECT_STREQ(ProdTarget::stateName(-1), "?");
}

// The smallest source that can be instantiated; the test needs only its identity and its reference
// count.
struct growing : VXGrowingSource {
    bool isGrowingSourceStopping() const override { return false; }
    bool isGrowingSourceStopped() const override { return false; }
    std::shared_ptr<VXGrowingSourceDelegate> growingSourceDelegate() const override { return nullptr; }
    void setGrowingSourceDelegate(std::weak_ptr<VXGrowingSourceDelegate>) override {}
};

TEST(ProdTarget, local_streamer_holds_its_recording) {
    ProdLocalStreamer s;
    EXPECT_EQ(s.recorder(), nullptr);
    auto rec = std::make_shared<growing>();
    s.setRecorder(rec);
    EXPECT_EQ(s.recorder(), rec);
    // One reference is the test's own and the other the streamer's; clearing the recorder below
    // must bring the count back to 1.
    EXPECT_EQ(rec.use_count(), 2); // held strongly
    s.setRecorder(nullptr);
    EXPECT_EQ(rec.use_count(), 1);
    EXPECT_EQ(s.progressTime(), -1);
    tdu_log_capture_start();
    s._setState(ProdTargetStateRunning);
    // The line carries the name of the concrete class, not that of a base.
    EXPECT_EQ(tdu_log_capture_take(), "ProdTarget: ProdLocalStreamer: state: Idle => Running\n");
}

TEST(ProdTargetDeathTest, operations_a_target_does_not_provide) {
    ProdRecorder r;
    // Each call dies in its own child process, so the same recorder can serve the next check.
    EXPECT_DEATH(r.start(), "ProdRecorder: start is not provided");
    EXPECT_DEATH(r.stop(), "ProdRecorder: stop is not provided");
    EXPECT_DEATH(r.performAction(1), "ProdRecorder: performAction is not provided");
    ProdLocalStreamer s;
    EXPECT_DEATH(s.filePath(), "filePath is not provided");
    EXPECT_DEATH(s.setFilePath("/tmp/x"), "setFilePath is not provided");
}

} // namespace
