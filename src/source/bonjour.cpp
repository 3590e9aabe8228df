// Bonjour: service name, TXT record and the publication's life.
#include "source/bonjour.hpp"
#include "foundation/tdu_log.hpp"

#include "foundation/dispatch.hpp"
#include "foundation/tdu_apl.hpp"
#include "foundation/tdu_err.hpp"
#include "source/bonjour_avahi.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t CAP_TEXT_MAX = 127;

// The longest prefix of s with at most max bytes that ends on a character
// boundary of UTF-8.
std::string _utf8_cut(const std::string& s, size_t max) {
    if (s.size() <= max) return s;
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        --n;
    return s.substr(0, n);
}

// Length in UTF-16 code units: characters beyond the basic plane (four-byte
// sequences) count two. A byte that is not valid UTF-8 counts as one unit.
int32_t _utf16_len(const std::string& s) {
    int32_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) == 0x80) continue;
        n += c >= 0xF0 ? 2 : 1;
    }
    return n;
}

std::string _host_name() {
    char* name = tdu_apl_host_localized_name();
    std::string s = name ? name : "";
    free(name);
    return s;
}

} // namespace

void txt_record_add(char* buf, int32_t size, const char* key, const char* value) {
    if (!buf || !key || size <= 0) return;
    size_t used = strnlen(buf, static_cast<size_t>(size));
    if (used >= static_cast<size_t>(size)) return; // not terminated: nothing to append to
    std::string entry = key;
    if (value) {
        entry += '=';
        entry += value;
    }
    // A length byte cannot say more than 255; the entry keeps the bytes that
    // fit, and its length byte says how many there are, so the record stays
    // readable to its end.
    size_t room = static_cast<size_t>(size) - used - 1; // the terminator stays
    if (room == 0) return;
    size_t n = entry.size();
    if (n > 255) n = 255;
    if (n > room - 1) n = room - 1;
    buf[used] = static_cast<char>(static_cast<unsigned char>(n));
    memcpy(buf + used + 1, entry.data(), n);
    buf[used + 1 + n] = 0;
}

bool txt_record_get(const uint8_t* record, size_t len, const char* key, char* out, int32_t size) {
    if (!record || !key) return false;
    size_t key_len = strlen(key);
    size_t i = 0;
    while (i < len) {
        size_t n = record[i];
        if (i + 1 + n > len) break;
        const char* entry = reinterpret_cast<const char*>(record + i + 1);
        const char* eq = static_cast<const char*>(memchr(entry, '=', n));
        size_t k = eq ? static_cast<size_t>(eq - entry) : n;
        if (k == key_len && memcmp(entry, key, k) == 0) {
            if (out && size > 0) {
                size_t v = eq ? n - k - 1 : 0;
                if (v > static_cast<size_t>(size) - 1) v = static_cast<size_t>(size) - 1;
                if (v) memcpy(out, eq + 1, v);
                out[v] = 0;
            }
            return true;
        }
        i += 1 + n;
    }
    return false;
}

bonjour_publication _bonjour_build(const bonjour_params& params, size_t max_name_bytes) {
    std::string cap;
    if (params.audio) {
        cap = "audio";
        if (params.video) cap += ",video";
    } else if (params.video) {
        cap = "video";
    } else {
        TDU_FATAL(TDU_ERR_ILLEGAL_STATE, "%s", "cannot publish a Bonjour service without any capability");
    }
    if (params.multiSrc) {
        if (!cap.empty()) cap += ",";
        cap += "msrc";
    }
    cap = cap.substr(0, CAP_TEXT_MAX);

    // The two identity texts are fixed: the first empty, the second "0".
    std::string cid = ",,0";

    bonjour_publication pub;
    char nbd[128];
    if (params.multiSrc && !params.srcName.empty()) {
        static constexpr const char* SEP = " @ ";
        size_t sep = strlen(SEP);
        std::string host = params.hostName;
        // The host name keeps its whole length unless it alone leaves no
        // byte for the source name.
        if (max_name_bytes >= sep + 1 && host.size() > max_name_bytes - sep - 1)
            host = _utf8_cut(host, max_name_bytes - sep - 1);
        size_t room = max_name_bytes > host.size() + sep ? max_name_bytes - host.size() - sep : 0;
        std::string src = _utf8_cut(params.srcName, room);
        pub.name = src + SEP + host;
        int32_t s = _utf16_len(src), h = _utf16_len(host);
        snprintf(nbd, sizeof nbd, "%d,%d,%d,%d", s + 3, s + 3 + h, 0, s);
    } else {
        pub.name = _utf8_cut(params.hostName, max_name_bytes);
        snprintf(nbd, sizeof nbd, "%d,%d", 0, _utf16_len(pub.name));
    }

    char txt[BONJOUR_TXT_CAPACITY] = {};
    txt_record_add(txt, sizeof txt, "cid", cid.c_str());
    txt_record_add(txt, sizeof txt, "nbd", nbd);
    txt_record_add(txt, sizeof txt, "cap", cap.c_str());
    txt_record_add(txt, sizeof txt, "prd", BONJOUR_PRODUCT_ID);
    pub.txt.assign(txt, strlen(txt));
    return pub;
}

Bonjour::Bonjour() {
    params_.hostName = _host_name();
}

Bonjour::~Bonjour() {
    if (service_) bonjour_avahi_withdraw(service_);
}

bool Bonjour::video() const {
    return params_.video;
}
void Bonjour::setVideo(bool video) {
    dispatch_assert_main_queue();
    params_.video = video;
}
bool Bonjour::audio() const {
    return params_.audio;
}
void Bonjour::setAudio(bool audio) {
    dispatch_assert_main_queue();
    params_.audio = audio;
}
bool Bonjour::multiSrc() const {
    return params_.multiSrc;
}
void Bonjour::setMultiSrc(bool multiSrc) {
    dispatch_assert_main_queue();
    params_.multiSrc = multiSrc;
}
int32_t Bonjour::port() const {
    return port_;
}
void Bonjour::setPort(int32_t port) {
    dispatch_assert_main_queue();
    port_ = port;
}
std::string Bonjour::hostName() const {
    return params_.hostName;
}
void Bonjour::setHostName(const std::string& hostName) {
    dispatch_assert_main_queue();
    params_.hostName = hostName;
}
std::string Bonjour::srcName() const {
    return params_.srcName;
}
void Bonjour::setSrcName(const std::string& srcName) {
    dispatch_assert_main_queue();
    params_.srcName = srcName;
}

void Bonjour::start() {
    dispatch_assert_main_queue();
    if (service_) return;
    // Checked here, on the caller's thread: a source without any capability
    // stops the program before anything is published.
    bonjour_publication first = _bonjour_build(params_, BONJOUR_MAX_NAME_BYTES);
    if (port_ < 1 || port_ > 65535) {
        tdu_log("Bonjour", TDU_LOG_WARNING, "Bonjour: cannot publish \"%s\" on port %d", first.name.c_str(),
                port_);
        return;
    }
    bonjour_params params = params_;
    // The log names the source, or the host for a source without a name.
    const std::string& what = params.srcName.empty() ? params.hostName : params.srcName;
    service_ =
        bonjour_avahi_publish(BONJOUR_SERVICE_TYPE, BONJOUR_SERVICE_DOMAIN, static_cast<uint16_t>(port_),
                              what, [params](size_t max) { return _bonjour_build(params, max); });
}

void Bonjour::stop() {
    dispatch_assert_main_queue();
    if (!service_) return;
    bonjour_avahi_withdraw(service_);
    service_.reset();
}
