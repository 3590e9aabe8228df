/*
 * Supplies texts about the host, the user and the program, plus its resource files and interface
 * strings. Functions returning const char* hand out text that lives as long as the process and
 * must not be freed; those returning char* hand out a fresh copy that the caller releases with
 * free(). Several cached functions are the uncached ones run once through _cached. A resource
 * lookup goes from the URL to the path to the cached resource folder, and a NULL at one step is
 * passed up as NULL.
 */
#include "foundation/tdu_apl.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_thread.hpp"
#include "foundation/tdu_url.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <string_view>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

#ifndef MIREVO_VERSION
#error "MIREVO_VERSION must come from the build"
#endif

namespace {

// Running out of memory is fatal here, so callers use the copy without a NULL test. The memory
// comes from strdup and must go back through free(), not delete.
char* _dup(const char* s) {
    char* r = strdup(s);
    if (!r) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "out of memory");
    return r;
}

char* _dup(const std::string& s) {
    return _dup(s.c_str());
}

// Texts of the user interface, by key. The components that show a text add
// its entry here.
struct _string_entry {
    const char* key;
    const char* text;
};
// The search in tdu_apl_localized_string stops at the NULL key, so that entry must stay last. With
// duplicate keys the first one wins.
const _string_entry _strings[] = {
    // The application: menu, About panel, source list window and states.
    {"MainMenu.file", "File"},
    {"MainMenu.help", "Help"},
    {"MainMenu.open-media-folder", "Open Media Folder"},
    {"MainMenu.quit", "Quit"},
    {"MainMenu.about", "About mirevo"},
    {"About.title", "About mirevo"},
    {"About.video-scaling.available.msg",
     "Video scaling is available: streams are scaled to the size the controller asks for."},
    {"About.video-scaling.not-available.msg",
     "Video scaling is not available: streams are reduced by whole factors only."},
    {"ServiceListWindowController.title", "Sources"},
    {"ServiceListWindowController.col.source", "Source"},
    {"ServiceListWindowController.col.state", "State"},
    {"ServiceListWindowController.col.owner", "Controller"},
    {"ServiceListWindowController.col.url", "%s"},
    {"ServiceListWindowController.state.inactive", "Inactive"},
    {"ServiceListWindowController.state.unsupported", "Unsupported"},
    {"ServiceListWindowController.state.ready", "Ready"},
    {"ServiceListWindowController.state.opening", "Opening"},
    {"ServiceListWindowController.state.switching", "Switching"},
    {"ServiceListWindowController.state.running", "Running"},
    {"ServiceListWindowController.state.disposed", "Disposed"},
    // Production errors: the message of each code and TLS socket error.
    {"ProdError.error.BadUrlScheme.msg", "The address of the destination has an unsupported scheme"},
    {"ProdError.error.NoHost.msg", "The server could not be found"},
    {"ProdError.error.NoSocket.msg", "No network connection could be opened"},
    {"ProdError.error.NoConnection.msg", "The server could not be reached"},
    {"ProdError.error.NoESocket.msg", "No secure connection could be opened"},
    {"ProdError.error.NoESocketHandshake.msg", "The secure connection to the server could not be set up"},
    {"ProdError.error.NoRTMPHandshake.msg", "The server did not answer the RTMP handshake"},
    {"ProdError.error.BadRTMPHandshake.msg", "The server answered the RTMP handshake wrongly"},
    {"ProdError.error.UnknownRTMPError.msg", "The server reported an unknown RTMP error"},
    {"ProdError.error.SocketClosedByPeer.msg", "The server closed the connection"},
    {"ProdError.error.SocketError.msg", "The network connection failed"},
    {"ProdError.error.SocketRxError.msg", "Receiving from the server failed"},
    {"ProdError.error.SocketTxError.msg", "Sending to the server failed"},
    {"ProdError.error.SocketSecurityError.msg", "The secure connection failed"},
    {"ProdError.error.InvalidAccount.msg", "The streaming account is not valid"},
    {"ProdError.error.InvalidEvent.msg", "The live event is not valid"},
    {"ProdError.error.InvalidIngestionSettings.msg",
     "The ingestion settings of the live event are not valid"},
    {"ProdError.error.StreamingProviderGenericError.msg", "The streaming service reported an error"},
    {"ProdError.error.InconsistentProfile.msg", "The streaming profile is inconsistent"},
    {"ProdError.error.BadHTTPResponseCode.msg", "The server answered with an unexpected HTTP status"},
    {"ProdError.error.BadHTTPResponseFormat.msg", "The server's answer could not be read"},
    {"ProdError.error.HTTPRequestFailed.msg", "The HTTP request failed"},
    {"ProdError.error.DualStreamingNotSupported.msg",
     "Streaming to two destinations at once is not supported"},
    {"ProdError.error.NothingToStream.msg", "There is nothing to stream"},
    {"ProdError.error.HLSFailed.msg", "The HLS upload failed"},
    {"ProdError.error.sec.TLS_INVALID_CERT.msg", "The server's certificate is not valid"},
    {"ProdError.error.sec.TLS_NO_CERT.msg", "The server presented no certificate"},
    {"ProdError.error.sec.TLS_EXPIRED_CERT.msg", "The server's certificate has expired"},
    {"ProdError.error.sec.TLS_HANDSHAKE.msg", "The secure connection could not be negotiated"},
    {"ProdError.error.sec.NET_CLOSED.msg", "The secure connection was closed"},
    // Media library labels (at most 31 bytes each in UTF-8).
    {"media-lib.text.Journal", "Journal"},
    {"media-lib.text.Angle", "Angle"},
    {"media-lib.text.Audio", "Audio"},
    {"media-lib.text.Part", "Part"},
    {nullptr, nullptr},
};

// Compares ASCII ranges instead of using isalpha, so the result does not depend on the current
// locale.
bool _is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char _lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Appends the two-letter code of a locale or language name ("fr_FR.UTF-8").
void _append_language(std::string& out, std::string_view entry) {
    // Cuts at the first separator: "fr_FR.UTF-8" becomes "fr". Without a separator the whole entry
    // is kept.
    std::string_view lang = entry.substr(0, entry.find_first_of("_.@-"));
    // Tested after the cut, so "C.UTF-8" is skipped as well. These locales name no language.
    if (lang == "C" || lang == "POSIX") return;
    // The length test must come first, since it guards the two index accesses. An empty entry, as
    // between two colons, adds nothing.
    if (lang.size() < 2 || !_is_letter(lang[0]) || !_is_letter(lang[1])) return;
    out += _lower(lang[0]);
    out += _lower(lang[1]);
    out += ',';
}

// A variable set to nothing counts as unset. The result points into the environment and is not the
// caller's to free.
const char* _env(const char* name) {
    const char* v = getenv(name);
    return (v && *v) ? v : nullptr;
}

// The environment override is taken as it stands, without testing that the folder exists.
// Otherwise the folder is derived from the executable: "/opt/x/bin/app" is cut to "/opt/x/bin",
// then to "/opt/x", and the share path is appended.
char* _resource_dir() {
    if (const char* dir = _env(TDU_APL_RESOURCES_ENV)) return _dup(dir);
    std::vector<char> exe(PATH_MAX + 1);
    ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size() - 1);
    if (n <= 0) {
        TDU_ERR(tdu_err_from_errno(), "%s", "cannot read the path of the executable");
        return nullptr;
    }
    // readlink writes no terminating zero, so the string is built from the returned length.
    std::string dir(exe.data(), static_cast<size_t>(n));
    dir.erase(dir.rfind('/')); // the executable's folder
    size_t slash = dir.rfind('/');
    // An executable directly under the root leaves an empty string with no slash; erasing from 0
    // keeps it empty, and the result then begins at "/share".
    dir.erase(slash == std::string::npos ? 0 : slash); // its parent
    return _dup(dir + "/share/mirevo");
}

// Keeps a resource name from leading out of the resource folder. The name must not be NULL; an
// empty one is refused.
bool _is_plain_name(const char* name) {
    return *name && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && !strchr(name, '/');
}

// One process-wide text per function, computed by the first caller.
template <char* (*compute)()> const char* _cached() {
    // Each compute function makes its own instantiation, and so its own pair of statics. A NULL
    // from a failed compute is kept like a text and not tried again.
    static tdu_once once;
    static const char* value;
    tdu_once_run(once, [] { value = compute(); });
    return value;
}

} // namespace

// ---- cached -----------------------------------------------------------------

const char* tdu_host_name() {
    // A host renamed while the process runs keeps its old name here; tdu_apl_host_localized_name
    // reads it afresh.
    return _cached<tdu_apl_host_localized_name>();
}

const char* tdu_home_dir() {
    return _cached<tdu_posix_home_dir>();
}

const char* tdu_preferred_languages() {
    return _cached<tdu_apl_preferred_languages>();
}

const char* tdu_apl_bundle_short_version() {
    return MIREVO_VERSION;
}

const char* tdu_apl_bundle_version() {
    return MIREVO_VERSION;
}

const char* tdu_apl_distribution_tag() {
    return "D0";
}

const char* tdu_apl_library_bundle() {
    // NULL when the executable's path could not be read, so callers must test it.
    return _cached<_resource_dir>();
}

// ---- uncached -----------------------------------------------------------------

char* tdu_posix_home_dir() {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when it has no limit to suggest; 16384 bytes is then the first try.
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
    for (;;) {
        passwd pw;
        passwd* found = nullptr;
        int err = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
        // ERANGE means the buffer was too small. It doubles until it holds at least 1 MiB: from
        // 16384 that takes six doublings, after which ERANGE is reported as an error.
        if (err == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // pw_dir points into buf, so it must be copied before the function returns.
        if (found && found->pw_dir) return _dup(found->pw_dir);
        // getpwuid_r returns 0 with no entry found when the user is unknown, hence the separate
        // code for err == 0.
        TDU_ERR(err ? tdu_err_from_sys(err) : TDU_ERR_NO_ELEMENT, "%s", "no password entry for the user");
        return nullptr;
    }
}

char* tdu_apl_host_localized_name() {
    // Zero-filled, and gethostname is told one byte less than the size, so the last byte stays
    // zero even if a cut-off name comes back unterminated.
    char name[HOST_NAME_MAX + 2] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        TDU_ERR(tdu_err_from_errno(), "%s", "cannot read the host name");
        return nullptr;
    }
    return _dup(name);
}

// Builds a comma-separated list, most preferred first: LANGUAGE "fr_CH:de" gives "fr,de,en". A
// non-empty LANGUAGE replaces the locale variables entirely. Duplicates are kept.
char* tdu_apl_preferred_languages() {
    std::string out;
    if (const char* list = _env("LANGUAGE")) {
        std::string_view rest(list);
        while (!rest.empty()) {
            size_t colon = rest.find(':');
            _append_language(out, rest.substr(0, colon));
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    } else {
        for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            if (const char* locale = _env(var)) {
                _append_language(out, locale);
                // The first variable that is set decides, even if it is "C" and adds no language.
                break;
            }
        }
    }
    // Closes the list after the trailing comma, and makes it non-empty when nothing else was
    // found.
    out += "en";
    return _dup(out);
}

char* tdu_apl_uuid_string() {
    unsigned char b[16];
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until all 16 are filled.
    while (got < sizeof b) {
        ssize_t n = getrandom(b + got, sizeof b - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) TDU_FATAL(tdu_err_from_errno(), "%s", "cannot read random bytes for a uuid");
        got += static_cast<size_t>(n);
    }
    // Only the high four bits are replaced: 0xAB becomes 0x4B. The line below fixes the top two
    // bits in the same way, 0xFF becoming 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40); // version 4: random
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80); // RFC 4122 variant
    // 32 hex digits, 4 hyphens and the terminating zero.
    char text[37];
    snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
             b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return _dup(text);
}

char* tdu_apl_hw_machine() {
    utsname u;
    if (uname(&u) != 0) {
        TDU_ERR(tdu_err_from_errno(), "%s", "cannot read the machine name");
        return nullptr;
    }
    return _dup(u.machine);
}

char* tdu_apl_device_model() {
    return tdu_apl_hw_machine();
}

// A bad name is reported through TDU_ERR, but a file that does not exist just gives NULL, so
// callers can probe for optional resources.
char* tdu_apl_resource_path(const char* name) {
    if (!name || !_is_plain_name(name)) {
        TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "resource name is not a single file name");
        return nullptr;
    }
    const char* dir = tdu_apl_library_bundle();
    if (!dir) return nullptr;
    // Splits at the last dot and joins again below: "a.tar.gz" comes back unchanged, while "icon."
    // loses its dot because its type is empty.
    std::string_view n(name);
    size_t dot = n.rfind('.');
    std::string_view base = n.substr(0, dot);
    std::string_view type = dot == std::string_view::npos ? std::string_view() : n.substr(dot + 1);
    std::string path(dir);
    path += '/';
    path += base;
    if (!type.empty()) {
        path += '.';
        path += type;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return nullptr;
    return _dup(path);
}

char* tdu_apl_resource_url(const char* name) {
    char* path = tdu_apl_resource_path(name);
    if (!path) return nullptr;
    char* escaped = tdu_url_escape(path, "/");
    free(path);
    // The URL holds its own copy, so the escaped text can be freed before the result is made. An
    // absolute path yields three slashes after "file:".
    std::string url = std::string("file://") + escaped;
    free(escaped);
    return _dup(url);
}

char* tdu_apl_localized_string(const char* key) {
    if (!key) return nullptr;
    for (const _string_entry* e = _strings; e->key; ++e) {
        if (strcmp(e->key, key) == 0) return _dup(e->text);
    }
    // An unknown key comes back as its own text, also as a copy, so the caller frees the result
    // either way.
    return _dup(key);
}
