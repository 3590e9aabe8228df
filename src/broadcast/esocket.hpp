// esocket: a table of socket operations over a connected, non-blocking TCP
// descriptor, with a plain implementation and a TLS one (OpenSSL, kept
// inside this module), so that the RTMP handshake and connection handle
// would-block, end of stream and errors alike whatever the transport.
//
// Results of the operations:
//   handshake   1 done, 0 peer closed, -1 / -2 call again once readable /
//               writable, -3 system error, -4 TLS error
//   recv        bytes read (> 0), 0 peer closed, -1 would block, -2 would
//               block until writable, -3, -4
//   send        bytes accepted (> 0), 0, -1 would block until readable,
//               -2 would block, -3, -4
//   shutdown    1 done, -1 / -2, -3, -4
// System and TLS errors are sticky: once one is kept, every later operation
// fails the same way. The esocket never closes its descriptor: its creator
// connected it and closes it after destroy. Both implementations send with
// MSG_NOSIGNAL: a peer that went away gives EPIPE, never SIGPIPE.
//
// TLS clients always verify the peer's certificate chain and host name
// (the system's trusted certificates, or a file given in their place); a
// client without a host name is refused. TLS errors are reported with the
// status vocabulary below (esocket_st_status_code / _text) and an esocket
// TLS code:
//   -1 any other status; -2 invalid chain (-9807) or untrusted root (-9812);
//   -3 chain not verified by root (-9813); -4 expired certificate (-9814);
//   -5 handshake failure (-9824, -9858); -6 "connection unexpectedly
//   closed"; -7 "writing to a closed esocket"; -8 "missing data".
//
// An esocket is used by one queue at a time.
#pragma once

#include <cstdint>

// The results above by name (the TLS codes below are another vocabulary).
inline constexpr int32_t ESOCKET_DONE = 1;        // handshake, shutdown
inline constexpr int32_t ESOCKET_CLOSED = 0;      // the peer closed
inline constexpr int32_t ESOCKET_WANT_READ = -1;  // call again once readable
inline constexpr int32_t ESOCKET_WANT_WRITE = -2; // call again once writable
inline constexpr int32_t ESOCKET_SYS_ERROR = -3;  // errno in sys_error
inline constexpr int32_t ESOCKET_TLS_ERROR = -4;  // code in tls_error

struct esocket {
    // 1: the descriptor.
    int32_t (*fd)(esocket* me);
    // 2: no effect in both implementations.
    void (*nop)(esocket* me);
    // 3 to 6: see above.
    int32_t (*handshake)(esocket* me);
    int32_t (*recv)(esocket* me, void* buf, int32_t len);
    int32_t (*send)(esocket* me, const void* data, int32_t len);
    int32_t (*shutdown)(esocket* me);
    // 7, 8: the errno kept at the last -3, and its text.
    int32_t (*sys_error)(esocket* me);
    const char* (*sys_error_text)(esocket* me);
    // 9, 10: the esocket TLS code and its text (0 and none for a plain one).
    int32_t (*tls_error)(esocket* me);
    const char* (*tls_error_text)(esocket* me);
    // 11: frees the esocket; the descriptor stays open.
    void (*destroy)(esocket* me);
};

// ---- plain ------------------------------------------------------------------------

struct esocket_plain : esocket {
    int32_t _fd = -1;
    int32_t _errno = 0;
    bool _shut_down = false;
    char _errno_text[128] = "";
};

esocket_plain* esocket_plain_create();
// Keep the descriptor; 0.
int32_t esocket_plain_connect_socket(esocket_plain* me, int32_t fd);
int32_t esocket_plain_accept_socket(esocket_plain* me, int32_t fd);

// ---- TLS ---------------------------------------------------------------------------

inline constexpr int32_t ESOCKET_ST_ERR_OTHER = -1;
inline constexpr int32_t ESOCKET_ST_ERR_BAD_CHAIN = -2;
inline constexpr int32_t ESOCKET_ST_ERR_NOT_VERIFIED = -3;
inline constexpr int32_t ESOCKET_ST_ERR_EXPIRED = -4;
inline constexpr int32_t ESOCKET_ST_ERR_HANDSHAKE = -5;
inline constexpr int32_t ESOCKET_ST_ERR_UNEXPECTEDLY_CLOSED = -6;
inline constexpr int32_t ESOCKET_ST_ERR_WRITE_CLOSED = -7;
inline constexpr int32_t ESOCKET_ST_ERR_MISSING_DATA = -8;

// The transport statuses of the vocabulary, -9800 to -9865.
inline constexpr int32_t ESOCKET_ST_STATUS_FIRST = -9800;
inline constexpr int32_t ESOCKET_ST_STATUS_LAST = -9865;
// The esocket TLS code of a status, and its text; -1 and "internal error 2"
// for a status outside the table.
int32_t esocket_st_status_code(int32_t status);
const char* esocket_st_status_text(int32_t status);

struct _esocket_st_tls; // the TLS library's state, private to the module

struct esocket_st : esocket {
    uint8_t* _key = nullptr; // DER of a PKCS #1 RSA private key, wiped when freed
    int32_t _key_len = 0;
    uint8_t* _cert = nullptr; // DER of the certificate
    int32_t _cert_len = 0;
    bool _client = false;
    bool _server = false;
    int32_t _fd = -1;
    bool _last_block_was_read = false;
    int32_t _errno = 0; // -1: the peer closed the transport under TLS
    int32_t _tls_error = 0;
    const char* _tls_error_text = nullptr; // static text
    int32_t _status = 0;                   // the status behind _tls_error, 0 when none
    char _errno_text[128] = "";
    char* _trusted_file = nullptr; // trusted certificates in place of the system's
    _esocket_st_tls* _tls = nullptr;
};

esocket_st* esocket_st_create();
// Read a PEM file: the "CERTIFICATE" block, or the PKCS #1 "RSA PRIVATE KEY"
// block. 0; the reported file error ("cannot load file ..."); -1033 with
// "missing data delimiters" (the data cleared) when the block's begin or end
// line is missing.
int32_t esocket_st_load_certificate(esocket_st* me, const char* path);
int32_t esocket_st_load_key(esocket_st* me, const char* path);
// Trust the certificates of this PEM file in place of the system's (before
// esocket_st_connect_socket). 0, or -1030 for a NULL or empty path.
int32_t esocket_st_set_trusted_certificates_file(esocket_st* me, const char* path);
// Client: keep the descriptor and prepare the handshake with host as the
// name to send (SNI) and to check (DNS name, or IP address for an address).
// 0, or -1 when host is missing or a TLS library call fails. The esocket must
// be neither client nor server yet.
int32_t esocket_st_connect_socket(esocket_st* me, int32_t fd, const char* host);
// Server: keep the descriptor and serve with the loaded certificate and key.
// 0, or -1 when they are missing, do not match or a call fails. The esocket
// must be neither client nor server yet.
int32_t esocket_st_accept_socket(esocket_st* me, int32_t fd);
