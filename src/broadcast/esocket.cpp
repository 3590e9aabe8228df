/*
 * Moves bytes over a connected descriptor through a table of function pointers, filled either with
 * direct recv and send calls or with OpenSSL calls. On the TLS side, OpenSSL reads and writes
 * through a custom BIO whose data pointer is the esocket itself, so the BIO callbacks can leave
 * errno and the blocked direction in it. The operations then read those fields to turn a failed
 * OpenSSL call into a result code. A TLS esocket first loads its certificate and key or its list
 * of authorities, then takes a descriptor as client or server, and only then can handshake, send
 * or receive.
 */
#include "broadcast/esocket.hpp"

#include "foundation/tdu_enc.hpp"
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"
#include "foundation/tdu_sb.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <new>
#include <sys/socket.h>

// Holds one reference to the context beside the connection's own, so both must be released in
// _st_destroy.
struct _esocket_st_tls {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
};

namespace {

// Returns zeroed memory from calloc, so it must be released with free, not delete.
void* _alloc(size_t n) {
    void* p = calloc(1, n);
    if (!p) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "malloc error");
    return p;
}

// Leaves the message in the caller's array in either case, so the returned pointer stays good as
// long as the esocket does. Longer messages are cut to 127 characters plus the terminator.
void _errno_text(int32_t err, char (&text)[128]) {
    // The GNU strerror_r returns its text, which may not be the buffer.
    const char* s = strerror_r(err, text, sizeof text);
    if (s != text) snprintf(text, sizeof text, "%s", s);
}

// ---- plain --------------------------------------------------------------------------

esocket_plain* _plain(esocket* me) {
    // The cast is unchecked: it holds because these functions are installed only by
    // esocket_plain_create.
    return static_cast<esocket_plain*>(me);
}

int32_t _plain_fd(esocket* me) {
    return _plain(me)->_fd;
}

void _nop(esocket*) {}

int32_t _plain_handshake(esocket*) {
    // A plain connection has nothing to negotiate, so callers can run the same handshake step for
    // both kinds.
    return ESOCKET_DONE;
}

int32_t _plain_recv(esocket* e, void* buf, int32_t len) {
    esocket_plain* me = _plain(e);
    // A kept errno ends the call before the descriptor is touched again.
    if (me->_errno) return ESOCKET_SYS_ERROR;
    for (;;) {
        ssize_t n = ::recv(me->_fd, buf, static_cast<size_t>(len), 0);
        // An end of stream gives n == 0, which is also the value of ESOCKET_CLOSED, so it needs no
        // branch of its own.
        if (n >= 0) return static_cast<int32_t>(n);
        if (errno == EINTR) continue;
        // Would-block is not kept in _errno; keeping it would make the next call fail for good.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ESOCKET_WANT_READ;
        me->_errno = errno;
        return ESOCKET_SYS_ERROR;
    }
}

int32_t _plain_send(esocket* e, const void* data, int32_t len) {
    esocket_plain* me = _plain(e);
    if (me->_errno) return ESOCKET_SYS_ERROR;
    for (;;) {
        ssize_t n = ::send(me->_fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
        // The count may be less than len when the socket buffer fills; the caller has to offer the
        // rest again.
        if (n >= 0) return static_cast<int32_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ESOCKET_WANT_WRITE;
        me->_errno = errno;
        return ESOCKET_SYS_ERROR;
    }
}

// Closes only the sending half, so data from the peer can still be received. _shut_down makes a
// repeated call report done without a second system call.
int32_t _plain_shutdown(esocket* e) {
    esocket_plain* me = _plain(e);
    if (me->_errno) return ESOCKET_SYS_ERROR;
    if (me->_shut_down) return ESOCKET_DONE;
    if (::shutdown(me->_fd, SHUT_WR) != 0) {
        me->_errno = errno;
        return ESOCKET_SYS_ERROR;
    }
    me->_shut_down = true;
    return ESOCKET_DONE;
}

int32_t _plain_sys_error(esocket* me) {
    return _plain(me)->_errno;
}

const char* _plain_sys_error_text(esocket* e) {
    esocket_plain* me = _plain(e);
    _errno_text(me->_errno, me->_errno_text);
    return me->_errno_text;
}

int32_t _plain_tls_error(esocket*) {
    return 0;
}

const char* _plain_tls_error_text(esocket*) {
    return nullptr;
}

void _plain_destroy(esocket* me) {
    // Deletes through the derived type because the base struct has no virtual destructor.
    delete _plain(me);
}

// ---- the status vocabulary ------------------------------------------------------------

struct _status {
    // The esocket TLS code, not the status: the status is given by the entry's position in
    // kStatuses.
    int32_t code;
    const char* text;
};

// -9800 to -9865 in order.
constexpr _status kStatuses[] = {
    {ESOCKET_ST_ERR_OTHER, "SSL protocol error"},
    {ESOCKET_ST_ERR_OTHER, "Cipher Suite negotiation failure"},
    {ESOCKET_ST_ERR_OTHER, "Fatal alert"},
    {ESOCKET_ST_ERR_OTHER, "I/O would block (not fatal)"},
    {ESOCKET_ST_ERR_OTHER, "attempt to restore an unknown session"},
    {ESOCKET_ST_ERR_OTHER, "connection closed gracefully"},
    {ESOCKET_ST_ERR_OTHER, "connection closed via error"},
    {ESOCKET_ST_ERR_BAD_CHAIN, "invalid certificate chain"},
    {ESOCKET_ST_ERR_OTHER, "bad certificate format"},
    {ESOCKET_ST_ERR_OTHER, "underlying cryptographic error"},
    {ESOCKET_ST_ERR_OTHER, "Internal error"},
    {ESOCKET_ST_ERR_OTHER, "module attach failure"},
    {ESOCKET_ST_ERR_BAD_CHAIN, "valid cert chain, untrusted root"},
    {ESOCKET_ST_ERR_NOT_VERIFIED, "cert chain not verified by root"},
    {ESOCKET_ST_ERR_EXPIRED, "chain had an expired cert"},
    {ESOCKET_ST_ERR_OTHER, "chain had a cert not yet valid"},
    {ESOCKET_ST_ERR_OTHER, "server closed session with no notification"},
    {ESOCKET_ST_ERR_OTHER, "insufficient buffer provided"},
    {ESOCKET_ST_ERR_OTHER, "bad SSLCipherSuite"},
    {ESOCKET_ST_ERR_OTHER, "unexpected message received"},
    {ESOCKET_ST_ERR_OTHER, "bad record message authentication code (MAC)"},
    {ESOCKET_ST_ERR_OTHER, "decryption failed"},
    {ESOCKET_ST_ERR_OTHER, "record overflow"},
    {ESOCKET_ST_ERR_OTHER, "decompression failure"},
    {ESOCKET_ST_ERR_HANDSHAKE, "handshake failure"},
    {ESOCKET_ST_ERR_OTHER, "misc. bad certificate"},
    {ESOCKET_ST_ERR_OTHER, "bad unsupported cert format"},
    {ESOCKET_ST_ERR_OTHER, "certificate revoked"},
    {ESOCKET_ST_ERR_OTHER, "certificate expired"},
    {ESOCKET_ST_ERR_OTHER, "unknown certificate"},
    {ESOCKET_ST_ERR_OTHER, "illegal parameter"},
    {ESOCKET_ST_ERR_OTHER, "unknown peer Cert Authority"},
    {ESOCKET_ST_ERR_OTHER, "access denied"},
    {ESOCKET_ST_ERR_OTHER, "decoding error"},
    {ESOCKET_ST_ERR_OTHER, "decryption error"},
    {ESOCKET_ST_ERR_OTHER, "export restriction"},
    {ESOCKET_ST_ERR_OTHER, "bad protocol version"},
    {ESOCKET_ST_ERR_OTHER, "insufficient security"},
    {ESOCKET_ST_ERR_OTHER, "internal error"},
    {ESOCKET_ST_ERR_OTHER, "user canceled"},
    {ESOCKET_ST_ERR_OTHER, "no renegotiation allowed"},
    {ESOCKET_ST_ERR_OTHER, "peer cert is valid, or was ignored if verification disabled"},
    {ESOCKET_ST_ERR_OTHER, "server has requested a client cert"},
    {ESOCKET_ST_ERR_OTHER, "peer host name mismatch"},
    {ESOCKET_ST_ERR_OTHER, "peer dropped connection before responding"},
    {ESOCKET_ST_ERR_OTHER, "decryption failure"},
    {ESOCKET_ST_ERR_OTHER, "bad MAC"},
    {ESOCKET_ST_ERR_OTHER, "record overflow"},
    {ESOCKET_ST_ERR_OTHER, "configuration error"},
    {ESOCKET_ST_ERR_OTHER, "unexpected (skipped) record in DTLS"},
    {ESOCKET_ST_ERR_OTHER, "weak ephemeral dh key"},
    {ESOCKET_ST_ERR_OTHER, "SNI"},
    {ESOCKET_ST_ERR_OTHER, "transport (socket) shutdown, e.g., TCP RST or FIN."},
    {ESOCKET_ST_ERR_OTHER, "network timeout triggered"},
    {ESOCKET_ST_ERR_OTHER, "TLS configuration failed"},
    {ESOCKET_ST_ERR_OTHER, "unsupported TLS extension"},
    {ESOCKET_ST_ERR_OTHER, "peer rejected unexpected message"},
    {ESOCKET_ST_ERR_OTHER, "decompression failed"},
    {ESOCKET_ST_ERR_HANDSHAKE, "handshake failed"},
    {ESOCKET_ST_ERR_OTHER, "decode failed"},
    {ESOCKET_ST_ERR_OTHER, "inappropriate fallback"},
    {ESOCKET_ST_ERR_OTHER, "missing extension"},
    {ESOCKET_ST_ERR_OTHER, "bad OCSP response"},
    {ESOCKET_ST_ERR_OTHER, "certificate required"},
    {ESOCKET_ST_ERR_OTHER, "unknown PSK identity"},
    {ESOCKET_ST_ERR_OTHER, "unknown or unrecognized name"},
};
// The lookup uses the position alone, so the entry count must match the range: -9800 - (-9865) + 1
// = 66. This catches a missing or extra entry, but not two entries in the wrong order.
static_assert(sizeof kStatuses / sizeof kStatuses[0] == ESOCKET_ST_STATUS_FIRST - ESOCKET_ST_STATUS_LAST + 1);

// The statuses this module reports.
constexpr int32_t kProtocolError = -9800;
constexpr int32_t kBadChain = -9807;
constexpr int32_t kUntrustedRoot = -9812;
constexpr int32_t kNotVerifiedByRoot = -9813;
constexpr int32_t kExpired = -9814;
constexpr int32_t kNotYetValid = -9815;
constexpr int32_t kHandshakeFailure = -9824;
constexpr int32_t kHostNameMismatch = -9843;

// ---- TLS -------------------------------------------------------------------------------

esocket_st* _st(esocket* me) {
    // Unchecked like _plain; only esocket_st_create installs the functions that use it.
    return static_cast<esocket_st*>(me);
}

// The descriptor I/O under the TLS library: recv and send on the
// non-blocking descriptor, noting the direction that would block. A peer
// that closed or reset the transport leaves the system error at -1.
int _bio_read(BIO* b, char* buf, size_t len, size_t* done) {
    // The pointer was stored by _start, which makes the esocket's address part of the BIO: the
    // object must not move while the connection exists.
    esocket_st* me = static_cast<esocket_st*>(BIO_get_data(b));
    // A retry flag left from an earlier call would make SSL_get_error report a would-block for
    // what is now a real failure.
    BIO_clear_retry_flags(b);
    size_t got = 0;
    // Goes on until len is filled or the socket gives no more. If OpenSSL asks for 5 bytes and 3
    // have arrived, the second recv would block, and the call succeeds with 3.
    while (got < len) {
        ssize_t n = ::recv(me->_fd, buf + got, len - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) {
            // The end of the transport is noted even when bytes were read before it in this call;
            // those bytes are still delivered.
            me->_errno = -1;
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Retry is flagged only when nothing was read. With some bytes in hand the call is a
            // success, and OpenSSL comes back for the rest and meets the would-block then.
            if (got == 0) {
                me->_last_block_was_read = true;
                BIO_set_retry_read(b);
            }
        } else if (errno == ECONNRESET || errno == EPIPE) {
            me->_errno = -1;
        } else {
            me->_errno = errno;
        }
        break;
    }
    *done = got;
    // A result of 0 means no bytes; the retry flag and _errno tell a would-block from a closed or
    // failed transport.
    return got > 0 ? 1 : 0;
}

// Mirrors _bio_read. If 5000 bytes are offered and the socket takes 3000, this succeeds with 3000
// and no retry flag; OpenSSL then offers the other 2000, and a would-block on their first byte
// sets the flag.
int _bio_write(BIO* b, const char* data, size_t len, size_t* done) {
    esocket_st* me = static_cast<esocket_st*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    size_t sent = 0;
    while (sent < len) {
        ssize_t n = ::send(me->_fd, data + sent, len - sent, MSG_NOSIGNAL);
        if (n >= 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (sent == 0) {
                me->_last_block_was_read = false;
                BIO_set_retry_write(b);
            }
        } else if (errno == ECONNRESET || errno == EPIPE) {
            me->_errno = -1;
        } else {
            me->_errno = errno;
        }
        break;
    }
    *done = sent;
    // An empty write counts as success, since no byte was refused.
    return sent > 0 || len == 0 ? 1 : 0;
}

long _bio_ctrl(BIO*, int cmd, long, void*) {
    // OpenSSL flushes its write BIO during the handshake and treats a result of 0 as failure.
    // Nothing is buffered here, so a flush is done at once; other commands are answered with 0.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

// The method table is built on first use and shared by the connections of the process.
// Initialization of a local static runs once even when several threads arrive together, and the
// table is kept until the process ends.
BIO_METHOD* _bio_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "esocket");
        if (!m || !BIO_meth_set_read_ex(m, _bio_read) || !BIO_meth_set_write_ex(m, _bio_write) ||
            !BIO_meth_set_ctrl(m, _bio_ctrl))
            TDU_FATAL(TDU_ERR_SYSTEM, "%s", "esocket: cannot make the descriptor BIO");
        return m;
    }();
    return method;
}

// Keeps the text pointer without copying it, so the text must outlive the esocket; the callers
// pass string literals or table entries. A nonzero code is what makes the error sticky in _sticky.
void _set_tls_error(esocket_st* me, int32_t code, const char* text, int32_t status) {
    me->_tls_error = code;
    me->_tls_error_text = text;
    me->_status = status;
}

void _set_status(esocket_st* me, int32_t status) {
    // Derives code and text from the same table entry. For example, -9814 gives
    // ESOCKET_ST_ERR_EXPIRED and "chain had an expired cert".
    _set_tls_error(me, esocket_st_status_code(status), esocket_st_status_text(status), status);
}

// The status of a failed certificate verification.
int32_t _verify_status(long result) {
    // Groups OpenSSL's verification results into the few statuses reported here. The self-signed
    // and missing-issuer results share one status because in each case the chain did not reach an
    // accepted root.
    switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return kExpired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return kNotYetValid;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
        return kUntrustedRoot;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
        return kNotVerifiedByRoot;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return kHostNameMismatch;
    default:
        // Other results, such as a revoked certificate or a wrong purpose, are reported as an
        // invalid chain.
        return kBadChain;
    }
}

// The common rules after a failed call of the TLS library: would-block in
// the noted direction, then the kept system error, the closed transport,
// then the library's own outcome in the status vocabulary.
int32_t _fail(esocket_st* me, int ssl_error) {
    if (ssl_error == SSL_ERROR_WANT_READ || ssl_error == SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        // The direction comes from the descriptor call that actually blocked, not from the
        // operation: a send can need the socket to become readable, and a receive can need it
        // writable.
        return me->_last_block_was_read ? ESOCKET_WANT_READ : ESOCKET_WANT_WRITE;
    }
    // The queue must be read before it is cleared; err is needed for the log line below.
    unsigned long err = ERR_peek_last_error();
    ERR_clear_error();
    // A real errno stays in place, so sys_error can report it and later calls stop in _sticky.
    if (me->_errno > 0) return ESOCKET_SYS_ERROR;
    if (me->_errno == -1 || ssl_error == SSL_ERROR_SYSCALL) {
        // The -1 mark is used up here and replaced by a TLS error, which is sticky in its stead;
        // sys_error then reads 0.
        me->_errno = 0;
        _set_tls_error(me, ESOCKET_ST_ERR_UNEXPECTEDLY_CLOSED, "connection unexpectedly closed", 0);
        return ESOCKET_TLS_ERROR;
    }
    // A refused certificate leaves its verification result; the library's
    // queue may name a lower-level cause first.
    long verified = SSL_get_verify_result(me->_tls->ssl);
    if (verified != X509_V_OK)
        _set_status(me, _verify_status(verified));
    else if (!SSL_is_init_finished(me->_tls->ssl))
        _set_status(me, kHandshakeFailure);
    else
        _set_status(me, kProtocolError);
    if (err) {
        char text[256];
        ERR_error_string_n(err, text, sizeof text);
        TDU_LOG_LIMITED("esocket", TDU_LOG_INFO, "esocket: %s: %s (%s)", me->_client ? "client" : "server",
                        me->_tls_error_text, text);
    }
    return ESOCKET_TLS_ERROR;
}

// A kept error ends every operation the same way.
int32_t _sticky(esocket_st* me) {
    if (me->_errno > 0) return ESOCKET_SYS_ERROR;
    if (me->_tls_error) return ESOCKET_TLS_ERROR;
    return 0;
}

int32_t _st_fd(esocket* me) {
    return _st(me)->_fd;
}

int32_t _st_handshake(esocket* e) {
    esocket_st* me = _st(e);
    TDU_ASSERT(me->_tls);
    if (int32_t rv = _sticky(me)) return rv;
    // SSL_get_error looks at the thread's error queue as well as the return value, so entries left
    // by other OpenSSL use must go before the call. The other operations clear it for the same
    // reason.
    ERR_clear_error();
    int rv = SSL_do_handshake(me->_tls->ssl);
    // On a would-block the caller repeats this call, and OpenSSL resumes the handshake where it
    // stopped.
    if (rv == 1) return ESOCKET_DONE;
    int err = SSL_get_error(me->_tls->ssl, rv);
    if (err == SSL_ERROR_ZERO_RETURN) return ESOCKET_CLOSED;
    return _fail(me, err);
}

int32_t _st_recv(esocket* e, void* buf, int32_t len) {
    esocket_st* me = _st(e);
    // A zero-length read would have to return 0, which callers take as the peer having closed.
    if (len == 0) TDU_FATAL(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "esocket: reading zero data has no sense");
    TDU_ASSERT(me->_tls && len > 0);
    if (int32_t rv = _sticky(me)) return rv;
    ERR_clear_error();
    size_t got = 0;
    if (SSL_read_ex(me->_tls->ssl, buf, static_cast<size_t>(len), &got) == 1) {
        // The transport may have closed behind the bytes: the next call sees it.
        if (me->_errno == -1) me->_errno = 0;
        return static_cast<int32_t>(got);
    }
    int err = SSL_get_error(me->_tls->ssl, 0);
    // The peer ended the TLS session with a close alert. This is an orderly end, unlike a
    // transport that closes without one, which _fail reports as an error.
    if (err == SSL_ERROR_ZERO_RETURN) {
        ERR_clear_error();
        return ESOCKET_CLOSED;
    }
    return _fail(me, err);
}

int32_t _st_send(esocket* e, const void* data, int32_t len) {
    esocket_st* me = _st(e);
    TDU_ASSERT(me->_tls && len >= 0);
    if (int32_t rv = _sticky(me)) return rv;
    // Comes after the check for a kept error, so an empty send on a failed esocket still reports
    // the failure.
    if (len == 0) return 0;
    ERR_clear_error();
    // After a would-block the library holds what it accepted of this data;
    // the caller offers the same data again and gets its whole length.
    size_t sent = 0;
    // Partial writes are not enabled on the connection, so success means that the whole of len was
    // taken.
    if (SSL_write_ex(me->_tls->ssl, data, static_cast<size_t>(len), &sent) == 1)
        return static_cast<int32_t>(sent);
    int err = SSL_get_error(me->_tls->ssl, 0);
    // Two cases end here: the peer closed the session, or this side already sent its own close
    // alert through _st_shutdown and then tried to write.
    if (err == SSL_ERROR_ZERO_RETURN ||
        (err == SSL_ERROR_SSL && (SSL_get_shutdown(me->_tls->ssl) & SSL_SENT_SHUTDOWN))) {
        ERR_clear_error();
        _set_tls_error(me, ESOCKET_ST_ERR_WRITE_CLOSED, "writing to a closed esocket", 0);
        return ESOCKET_TLS_ERROR;
    }
    return _fail(me, err);
}

int32_t _st_shutdown(esocket* e) {
    esocket_st* me = _st(e);
    TDU_ASSERT(me->_tls);
    if (int32_t rv = _sticky(me)) return rv;
    ERR_clear_error();
    int rv = SSL_shutdown(me->_tls->ssl);
    // SSL_shutdown gives 0 once the close alert is sent but the peer's has not come, and 1 when
    // both have passed. Both count as done, so the call does not wait for the peer.
    if (rv >= 0) return ESOCKET_DONE;
    int err = SSL_get_error(me->_tls->ssl, rv);
    if (err == SSL_ERROR_ZERO_RETURN) {
        ERR_clear_error();
        return ESOCKET_DONE;
    }
    // With the transport gone there is no one to send the alert to, so the shutdown itself counts
    // as done. The error is still kept, and later operations return ESOCKET_TLS_ERROR.
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE && me->_errno == -1) {
        ERR_clear_error();
        me->_errno = 0;
        _set_tls_error(me, ESOCKET_ST_ERR_UNEXPECTEDLY_CLOSED, "connection unexpectedly closed", 0);
        return ESOCKET_DONE;
    }
    return _fail(me, err);
}

int32_t _st_sys_error(esocket* me) {
    return _st(me)->_errno;
}

const char* _st_sys_error_text(esocket* e) {
    esocket_st* me = _st(e);
    _errno_text(me->_errno, me->_errno_text);
    return me->_errno_text;
}

int32_t _st_tls_error(esocket* me) {
    return _st(me)->_tls_error;
}

const char* _st_tls_error_text(esocket* me) {
    return _st(me)->_tls_error_text;
}

// Wipes before freeing, while the length is still known, and resets both fields so that a second
// call does nothing.
void _free_data(uint8_t** data, int32_t* len, bool secret) {
    if (*data && secret) OPENSSL_cleanse(*data, static_cast<size_t>(*len));
    free(*data);
    *data = nullptr;
    *len = 0;
}

// The connection is freed while the esocket still exists, because its BIO points back to it. The
// BIO method has no destroy callback, so the descriptor stays open, and no close alert is sent
// from here.
void _st_destroy(esocket* e) {
    esocket_st* me = _st(e);
    _free_data(&me->_key, &me->_key_len, true);
    _free_data(&me->_cert, &me->_cert_len, false);
    if (me->_tls) {
        SSL_free(me->_tls->ssl); // frees the BIO with it
        SSL_CTX_free(me->_tls->ctx);
        delete me->_tls;
    }
    free(me->_trusted_file);
    delete me;
}

// Finds the line "-----BEGIN <label>-----" and, after it, the line
// "-----END <label>-----"; decodes the Base64 text between them.
int32_t _load_pem(const char* path, const char* label, uint8_t** data, int32_t* len, bool secret) {
    // Only the first block with the label is loaded; further certificates in the same file are
    // ignored. When the file cannot be loaded, the function returns before the old data is
    // released, so the esocket keeps it.
    tdu_sb* sb = tdu_sb_create();
    int32_t rv = tdu_sb_append_content_of_file(sb, path);
    if (rv < 0) {
        tdu_sb_destroy(sb);
        return TDU_ERR(rv, "cannot load file %s", path);
    }
    std::string begin = std::string("-----BEGIN ") + label + "-----";
    std::string end = std::string("-----END ") + label + "-----";
    const char* text = tdu_sb_cstr(sb);
    // A match counts only at the start of a line and when the line ends right after it. "x-----END
    // CERTIFICATE-----" is passed over, and the search resumes one character further on.
    auto line_at = [&](const std::string& marker, int32_t from) -> int32_t {
        for (int32_t at = from; (at = tdu_sb_find(sb, at, marker.c_str())) >= 0; at++) {
            bool starts = at == 0 || text[at - 1] == '\n';
            char after = text[at + static_cast<int32_t>(marker.size())];
            if (starts && (after == '\n' || after == '\r' || after == 0)) return at;
        }
        return -1;
    };
    int32_t b = line_at(begin, 0);
    // The end line is searched only after the begin line, so a stray end line earlier in the file
    // does not match.
    int32_t e = b < 0 ? -1 : line_at(end, b + static_cast<int32_t>(begin.size()));
    // Earlier data is dropped before the markers are checked, which is why a file without them
    // leaves the field empty.
    _free_data(data, len, secret);
    if (b < 0 || e < 0) {
        if (secret) OPENSSL_cleanse(sb->buf, static_cast<size_t>(sb->len));
        tdu_sb_destroy(sb);
        return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "missing data delimiters");
    }
    // The Base64 text without its line breaks.
    auto* b64 = static_cast<char*>(_alloc(static_cast<size_t>(e - b) + 1));
    int32_t n = 0;
    // Drops line breaks, spaces and control characters. The buffer of e - b + 1 bytes is large
    // enough, since the range copied is shorter than e - b by the begin marker.
    for (int32_t i = b + static_cast<int32_t>(begin.size()); i < e; i++)
        if (static_cast<unsigned char>(text[i]) > 0x20) b64[n++] = text[i];
    b64[n] = 0;
    // Base64 gives 3 bytes for 4 characters, so n + 1 bytes are more than the decoded data needs.
    auto* out = static_cast<uint8_t*>(_alloc(static_cast<size_t>(n) + 1));
    *len = tdu_base64_decode(b64, nullptr, out, n + 1);
    *data = out;
    if (secret) {
        // The key also exists as text in these two buffers, so both are wiped before their memory
        // is released.
        OPENSSL_cleanse(b64, static_cast<size_t>(n));
        OPENSSL_cleanse(sb->buf, static_cast<size_t>(sb->len));
    }
    free(b64);
    tdu_sb_destroy(sb);
    return 0;
}

// Only the yes or no matters; the parsed address is discarded. The 16 bytes are the size of an
// IPv6 address, the larger of the two.
bool _is_address(const char* host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

// The descriptor BIO and the connection over the context.
int32_t _start(esocket_st* me, SSL_CTX* ctx) {
    // From here on the esocket owns ctx, even when a later step fails: _st_destroy releases it, so
    // callers must not free it after _start.
    me->_tls = new (std::nothrow) _esocket_st_tls;
    if (!me->_tls) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "malloc error");
    me->_tls->ctx = ctx;
    me->_tls->ssl = SSL_new(ctx);
    BIO* bio = BIO_new(_bio_method());
    if (!me->_tls->ssl || !bio) {
        BIO_free(bio);
        return -1;
    }
    BIO_set_data(bio, me);
    // OpenSSL refuses to read or write through a BIO that is not marked as initialized.
    BIO_set_init(bio, 1);
    // The same BIO serves both directions; the connection takes over its single reference.
    SSL_set_bio(me->_tls->ssl, bio, bio);
    // After a would-block the caller may repeat a send from another address, as long as the bytes
    // are the same. Without this mode OpenSSL rejects the moved buffer as a bad write retry.
    SSL_set_mode(me->_tls->ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return 0;
}

// Must run before other OpenSSL calls clear the queue, as the logged reason is its last entry.
// Returns -1 so that callers can log and fail in one statement.
int32_t _tls_setup_failed(const char* what) {
    char text[256] = "";
    ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
    ERR_clear_error();
    TDU_LOG_LIMITED("esocket", TDU_LOG_WARNING, "esocket: %s (%s)", what, text);
    return -1;
}

} // namespace

int32_t esocket_st_status_code(int32_t status) {
    if (status > ESOCKET_ST_STATUS_FIRST || status < ESOCKET_ST_STATUS_LAST) return ESOCKET_ST_ERR_OTHER;
    // Statuses count downward, so the index is the distance from the first: -9800 - (-9807) = 7,
    // the invalid certificate chain.
    return kStatuses[ESOCKET_ST_STATUS_FIRST - status].code;
}

const char* esocket_st_status_text(int32_t status) {
    if (status > ESOCKET_ST_STATUS_FIRST || status < ESOCKET_ST_STATUS_LAST) return "internal error 2";
    return kStatuses[ESOCKET_ST_STATUS_FIRST - status].text;
}

esocket_plain* esocket_plain_create() {
    auto* me = new (std::nothrow) esocket_plain;
    if (!me) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "malloc error");
    // The table's pointers have no default values, so each one must be set here; a new operation
    // in esocket needs an assignment in both create functions.
    me->fd = _plain_fd;
    me->nop = _nop;
    me->handshake = _plain_handshake;
    me->recv = _plain_recv;
    me->send = _plain_send;
    me->shutdown = _plain_shutdown;
    me->sys_error = _plain_sys_error;
    me->sys_error_text = _plain_sys_error_text;
    me->tls_error = _plain_tls_error;
    me->tls_error_text = _plain_tls_error_text;
    me->destroy = _plain_destroy;
    return me;
}

int32_t esocket_plain_connect_socket(esocket_plain* me, int32_t fd) {
    me->_fd = fd;
    return 0;
}

int32_t esocket_plain_accept_socket(esocket_plain* me, int32_t fd) {
    me->_fd = fd;
    return 0;
}

esocket_st* esocket_st_create() {
    auto* me = new (std::nothrow) esocket_st;
    if (!me) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "malloc error");
    me->fd = _st_fd;
    me->nop = _nop;
    me->handshake = _st_handshake;
    me->recv = _st_recv;
    me->send = _st_send;
    me->shutdown = _st_shutdown;
    me->sys_error = _st_sys_error;
    me->sys_error_text = _st_sys_error_text;
    me->tls_error = _st_tls_error;
    me->tls_error_text = _st_tls_error_text;
    me->destroy = _st_destroy;
    return me;
}

int32_t esocket_st_load_certificate(esocket_st* me, const char* path) {
    return _load_pem(path, "CERTIFICATE", &me->_cert, &me->_cert_len, false);
}

int32_t esocket_st_load_key(esocket_st* me, const char* path) {
    // The label must match in full, so a PKCS #8 file that begins with "-----BEGIN PRIVATE
    // KEY-----" gives the missing delimiters error.
    return _load_pem(path, "RSA PRIVATE KEY", &me->_key, &me->_key_len, true);
}

int32_t esocket_st_set_trusted_certificates_file(esocket_st* me, const char* path) {
    if (!path || !*path) return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "no trusted certificates file");
    // The copy is made before the old path is freed, and the caller keeps its own string. The file
    // is not opened until esocket_st_connect_socket.
    char* copy = strdup(path);
    if (!copy) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "malloc error");
    free(me->_trusted_file);
    me->_trusted_file = copy;
    return 0;
}

int32_t esocket_st_connect_socket(esocket_st* me, int32_t fd, const char* host) {
    TDU_ASSERT(!me->_client && !me->_server);
    // A missing host is refused before the role is taken, so the esocket can still be connected or
    // accepted afterwards.
    if (!host || !*host) {
        TDU_LOG_LIMITED("esocket", TDU_LOG_WARNING, "%s", "esocket: a TLS client needs the peer's host name");
        return -1;
    }
    me->_fd = fd;
    // The role is taken before the OpenSSL setup, so after a failure below a second attempt stops
    // at the assertion; a new esocket is needed.
    me->_client = true;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return _tls_setup_failed("cannot make a client context");
    // Verification is never off: the chain against the trusted
    // certificates, and the peer's name.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    int ok = me->_trusted_file ? SSL_CTX_load_verify_locations(ctx, me->_trusted_file, nullptr)
                               : SSL_CTX_set_default_verify_paths(ctx);
    if (ok != 1) {
        // _start has not run yet, so the context still belongs to this function.
        SSL_CTX_free(ctx);
        return _tls_setup_failed("cannot load the trusted certificates");
    }
    if (_start(me, ctx) < 0) return _tls_setup_failed("cannot make a connection");
    SSL* ssl = me->_tls->ssl;
    if (_is_address(host)) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host);
    } else {
        ok = SSL_set_tlsext_host_name(ssl, host) == 1 && SSL_set1_host(ssl, host) == 1;
    }
    if (!ok) return _tls_setup_failed("cannot set the peer's name");
    // Only sets the role; the first bytes go out when the caller runs the handshake.
    SSL_set_connect_state(ssl);
    return 0;
}

int32_t esocket_st_accept_socket(esocket_st* me, int32_t fd) {
    TDU_ASSERT(!me->_client && !me->_server);
    me->_fd = fd;
    // Taken before the certificate check, so a call without certificate or key also uses up the
    // esocket's role.
    me->_server = true;
    if (!me->_cert || !me->_key) {
        TDU_LOG_LIMITED("esocket", TDU_LOG_WARNING, "%s",
                        "esocket: a TLS server needs a certificate and its key");
        return -1;
    }
    // d2i_X509 moves the pointer it is given past the parsed data, so a copy is passed and _cert
    // keeps the address that must be freed.
    const unsigned char* p = me->_cert;
    X509* cert = d2i_X509(nullptr, &p, me->_cert_len);
    p = me->_key;
    EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, me->_key_len);
    SSL_CTX* ctx = cert && key ? SSL_CTX_new(TLS_server_method()) : nullptr;
    // The steps stop at the first failure. The last one compares the two halves, so a key that
    // belongs to another certificate is found here and not during a handshake.
    bool ok = ctx && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
              SSL_CTX_check_private_key(ctx) == 1;
    // The context holds its own references by now, so the local ones are released on success and
    // failure alike; both calls accept null.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) {
        SSL_CTX_free(ctx);
        return _tls_setup_failed("cannot serve with the loaded certificate and key");
    }
    if (_start(me, ctx) < 0) return _tls_setup_failed("cannot make a connection");
    SSL_set_accept_state(me->_tls->ssl);
    return 0;
}
