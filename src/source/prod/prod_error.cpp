/*
 * Turns a numeric failure code and the causes recorded beside it into a stable name, a localized
 * sentence for the user and a log dump. Names come first: the code or the security error picks a
 * string, and that string becomes part of the key under which the message is looked up. The
 * platform error and the security error text are optional objects shared under lock_, reached
 * through accessors that copy them in or out. The numeric causes are read directly, with zero
 * meaning absent when the message is built.
 */
#include "source/prod/prod_error.hpp"

#include "foundation/tdu_apl.hpp"
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"

#include <cstdio>
#include <cstdlib>

namespace {

// Indexed by the numeric error code, so position is meaning: an entry inserted in the middle
// shifts the name, and with it the message key, of every later code.
const char* const _code_names[] = {"None",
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

// A null lookup result falls back to the key, so the message shows the key instead of nothing. The
// returned text is owned here and freed after it has been copied.
std::string _localized(const std::string& key) {
    char* text = tdu_apl_localized_string(key.c_str());
    std::string s = text ? text : key;
    free(text);
    return s;
}

} // namespace

std::shared_ptr<ProdError> ProdError::errorWithCode(int64_t code) {
    return std::make_shared<ProdError>(code);
}

ProdError::ProdError(int64_t errorCode) : errorCode_(errorCode) {
    TDU_ASSERT(errorCode != ProdErrorCodeNone);
}

const char* ProdError::errorNameOf(int64_t code) {
    // Codes run from 0 to 25 with the 26 names above; 26 or -1 gives null, which callers must
    // handle before printing or concatenating.
    if (code < 0 || code >= int64_t(sizeof _code_names / sizeof _code_names[0])) return nullptr;
    return _code_names[code];
}

const char* ProdError::errorName() const {
    return errorNameOf(errorCode_);
}

// These strings are also built into localization keys, so renaming one changes which message is
// found. Values outside -2 to -6 have no name.
const char* ProdError::securityErrorNameOf(int32_t error) {
    switch (error) {
    case -2:
        return "TLS_INVALID_CERT";
    case -3:
        return "TLS_NO_CERT";
    case -4:
        return "TLS_EXPIRED_CERT";
    case -5:
        return "TLS_HANDSHAKE";
    case -6:
        return "NET_CLOSED";
    default:
        return nullptr;
    }
}

const char* ProdError::securityErrorName() const {
    return securityErrorNameOf(esocketSecError_);
}

// Example: code 20 with httpStatusCode_ 404 and unixErrno_ 54 looks up
// "ProdError.error.BadHTTPResponseCode.msg", then appends " (404)" and the final period. lock_
// must not be held here, because the accessors take it themselves.
std::string ProdError::localizedMessage() const {
    std::string m;
    if (errorCode_ == ProdErrorCodeSocketSecurityError) {
        if (const char* sec = securityErrorName()) {
            m += _localized(std::string("ProdError.error.sec.") + sec + ".msg");
        } else {
            // Without a name for the security error, the general message is used and the recorded
            // text, if present, follows it untranslated.
            m += _localized("ProdError.error.SocketSecurityError.msg");
            std::optional<std::string> text = esocketSecErrorMessage();
            if (text) m += ": " + *text;
        }
    } else {
        const char* name = errorName();
        m += _localized(std::string("ProdError.error.") + (name ? name : "(null)") + ".msg");
    }
    // The most telling cause: platform error over library value over HTTP
    // status over system error number.
    std::string detail;
    // Each later assignment overwrites the earlier one, so the order of these tests is the
    // priority.
    if (unixErrno_) detail = std::to_string(unixErrno_);
    if (httpStatusCode_) detail = std::to_string(httpStatusCode_);
    if (tduError_) detail = std::to_string(tduError_);
    if (std::optional<ProdPlatformError> e = nsError()) detail = e->localizedDescription;
    if (!detail.empty()) m += " (" + detail + ")";
    m += ".";
    return m;
}

void ProdError::dump() const {
    // Local copies keep the c_str() pointers valid through the log calls. The two are taken under
    // separate locks, so they may reflect different moments.
    std::optional<ProdPlatformError> e = nsError();
    std::optional<std::string> text = esocketSecErrorMessage();
    const char* name = errorName();
    tdu_log("ProdError", TDU_LOG_INFO, "ProdError:");
    tdu_log("ProdError", TDU_LOG_INFO, "  errorCode=%d", int(errorCode_));
    tdu_log("ProdError", TDU_LOG_INFO, "  errorName=%s", name ? name : "(null)");
    tdu_log("ProdError", TDU_LOG_INFO, "  nsError=%s", e ? e->localizedDescription.c_str() : "(null)");
    tdu_log("ProdError", TDU_LOG_INFO, "  tduError=%d", tduError_);
    tdu_log("ProdError", TDU_LOG_INFO, "  httpStatusCode=%d", httpStatusCode_);
    tdu_log("ProdError", TDU_LOG_INFO, "  unixErrno=%d", unixErrno_);
    tdu_log("ProdError", TDU_LOG_INFO, "  esocketSecError=%d", esocketSecError_);
    tdu_log("ProdError", TDU_LOG_INFO, "  esocketSecErrorMessage=%s", text ? text->c_str() : "(null)");
}

// Returns a copy, since a reference would be used after the lock is released.
std::optional<ProdPlatformError> ProdError::nsError() const {
    std::lock_guard<std::mutex> l(lock_);
    return nsError_;
}

void ProdError::setNsError(std::optional<ProdPlatformError> e) {
    std::lock_guard<std::mutex> l(lock_);
    nsError_ = std::move(e);
}

std::optional<std::string> ProdError::esocketSecErrorMessage() const {
    std::lock_guard<std::mutex> l(lock_);
    return esocketSecErrorMessage_;
}

void ProdError::setEsocketSecErrorMessage(std::optional<std::string> m) {
    std::lock_guard<std::mutex> l(lock_);
    esocketSecErrorMessage_ = std::move(m);
}
