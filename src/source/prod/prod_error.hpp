// ProdError: why a production failed. A code from a fixed list, the
// lower-level causes (library error value, HTTP status, system error number,
// platform error, TLS socket error and its message) and the text shown to the
// user, taken from the application's string table.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

inline constexpr int64_t ProdErrorCodeNone = 0;
inline constexpr int64_t ProdErrorCodeBadUrlScheme = 1;
inline constexpr int64_t ProdErrorCodeNoHost = 2;
inline constexpr int64_t ProdErrorCodeNoSocket = 3;
inline constexpr int64_t ProdErrorCodeNoConnection = 4;
inline constexpr int64_t ProdErrorCodeNoESocket = 5;
inline constexpr int64_t ProdErrorCodeNoESocketHandshake = 6;
inline constexpr int64_t ProdErrorCodeNoRTMPHandshake = 7;
inline constexpr int64_t ProdErrorCodeBadRTMPHandshake = 8;
inline constexpr int64_t ProdErrorCodeUnknownRTMPError = 9;
inline constexpr int64_t ProdErrorCodeSocketClosedByPeer = 10;
inline constexpr int64_t ProdErrorCodeSocketError = 11;
inline constexpr int64_t ProdErrorCodeSocketRxError = 12;
inline constexpr int64_t ProdErrorCodeSocketTxError = 13;
inline constexpr int64_t ProdErrorCodeSocketSecurityError = 14;
inline constexpr int64_t ProdErrorCodeInvalidAccount = 15;
inline constexpr int64_t ProdErrorCodeInvalidEvent = 16;
inline constexpr int64_t ProdErrorCodeInvalidIngestionSettings = 17;
inline constexpr int64_t ProdErrorCodeStreamingProviderGenericError = 18;
inline constexpr int64_t ProdErrorCodeInconsistentProfile = 19;
inline constexpr int64_t ProdErrorCodeBadHTTPResponseCode = 20;
inline constexpr int64_t ProdErrorCodeBadHTTPResponseFormat = 21;
inline constexpr int64_t ProdErrorCodeHTTPRequestFailed = 22;
inline constexpr int64_t ProdErrorCodeDualStreamingNotSupported = 23;
inline constexpr int64_t ProdErrorCodeNothingToStream = 24;
inline constexpr int64_t ProdErrorCodeHLSFailed = 25;

// An error of the platform: its code, domain and the text it gives the user.
struct ProdPlatformError {
    int64_t code;
    std::string domain;
    std::string localizedDescription;
};

class ProdError {
  public:
    // A new error with that code; 0 (ProdErrorCodeNone) is a contract violation.
    static std::shared_ptr<ProdError> errorWithCode(int64_t code);
    explicit ProdError(int64_t errorCode); // initWithErrorCode:

    // The name of the code, or NULL for a code outside the list.
    const char* errorName() const;
    static const char* errorNameOf(int64_t code);
    // The name of the TLS socket security error (-2 to -6), or NULL.
    const char* securityErrorName() const;
    static const char* securityErrorNameOf(int32_t error);
    // The user's text: the message of the code (or of the security error),
    // the most telling cause in parentheses, and a full stop.
    std::string localizedMessage() const;
    bool suggestsCreatingNewEvent() const { return errorCode_ == ProdErrorCodeInvalidEvent; }
    bool suggestsEditingCurrentEvent() const { return errorCode_ == ProdErrorCodeInvalidIngestionSettings; }
    // Logs the fields, one line each.
    void dump() const;

    int64_t errorCode() const { return errorCode_; }
    int32_t tduError() const { return tduError_; }
    void setTduError(int32_t v) { tduError_ = v; }
    int32_t httpStatusCode() const { return httpStatusCode_; }
    void setHttpStatusCode(int32_t v) { httpStatusCode_ = v; }
    int32_t unixErrno() const { return unixErrno_; }
    void setUnixErrno(int32_t v) { unixErrno_ = v; }
    int32_t esocketSecError() const { return esocketSecError_; }
    void setEsocketSecError(int32_t v) { esocketSecError_ = v; }
    // Atomic properties: any thread.
    std::optional<ProdPlatformError> nsError() const;
    void setNsError(std::optional<ProdPlatformError> e);
    std::optional<std::string> esocketSecErrorMessage() const;
    void setEsocketSecErrorMessage(std::optional<std::string> m);

  private:
    int32_t tduError_ = 0;
    int32_t httpStatusCode_ = 0;
    int32_t unixErrno_ = 0;
    int32_t esocketSecError_ = 0;
    int64_t errorCode_;
    mutable std::mutex lock_; // the two atomic properties
    std::optional<ProdPlatformError> nsError_;
    std::optional<std::string> esocketSecErrorMessage_;
};
