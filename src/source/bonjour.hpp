// Bonjour: the DNS-SD publication of one source, and the TXT record format.
//
// Each source advertises one service of the type "_tovarine-cc._udp." in
// "local." on its server's UDP port. The service name is the host name, or
// "<source name> @ <host name>" for a host with several sources; its TXT
// record carries, in this order, "cid", "nbd" (where the host name and the
// source name sit inside the service name, in UTF-16 code units), "cap" (what
// the source offers) and "prd" (the product identifier).
//
// Publication goes through avahi-daemon (see bonjour_avahi.hpp): a name
// longer than DNS-SD allows is cut on a character boundary with "nbd"
// describing the cut name; a name taken on the network is replaced by the
// daemon's alternative name; while no daemon runs the source waits and is
// published when one appears, and again after the daemon restarts.
//
// Bonjour's methods are called on the main thread. txt_record_add,
// txt_record_get and _bonjour_build run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct _bonjour_entry;

inline constexpr const char* BONJOUR_SERVICE_TYPE = "_tovarine-cc._udp.";
inline constexpr const char* BONJOUR_SERVICE_DOMAIN = "local.";
inline constexpr const char* BONJOUR_PRODUCT_ID = "x-ynx-pld";
inline constexpr int32_t BONJOUR_DEFAULT_PORT = 1977;
// The longest service name (one DNS label) in bytes of UTF-8.
inline constexpr size_t BONJOUR_MAX_NAME_BYTES = 63;
inline constexpr int32_t BONJOUR_TXT_CAPACITY = 256;

// Appends one entry to the zero-terminated TXT record in buf (capacity size
// bytes): a length byte, then key, "=" and value, or key alone when value is
// NULL. The entry is cut to the space left (the buffer stays terminated); a
// length above 255 is cut to 255. Nothing happens for a NULL buf or key.
void txt_record_add(char* buf, int32_t size, const char* key, const char* value);

// Looks key up in the TXT record of len bytes: copies the value of the first
// entry whose key matches (the text after its first "=", empty without one)
// into out, cut to size - 1 bytes and terminated, and answers true; false
// when no entry matches. An entry whose length runs past the end ends the
// walk.
bool txt_record_get(const uint8_t* record, size_t len, const char* key, char* out, int32_t size);

// What one publication consists of.
struct bonjour_publication {
    std::string name; // the service name, UTF-8
    std::string txt;  // the TXT record bytes
};

struct bonjour_params {
    bool video = false;
    bool audio = false;
    bool multiSrc = false;
    std::string hostName;
    std::string srcName; // empty: none
};

// The service name and TXT record for params, the name at most max_name_bytes
// long. When the name does not fit, the source name is cut first (on a
// character boundary); the host name only when it alone leaves no room, and
// "nbd" describes the names as cut. Without audio and video it is a fatal
// error ("cannot publish a Bonjour service without any capability").
bonjour_publication _bonjour_build(const bonjour_params& params, size_t max_name_bytes);

class Bonjour {
  public:
    // Port 1977, the host's name, no capability, no source name.
    Bonjour();
    ~Bonjour(); // stops a running publication
    Bonjour(const Bonjour&) = delete;
    Bonjour& operator=(const Bonjour&) = delete;

    // Take effect at the next start.
    bool video() const;
    void setVideo(bool video);
    bool audio() const;
    void setAudio(bool audio);
    bool multiSrc() const;
    void setMultiSrc(bool multiSrc);
    int32_t port() const;
    void setPort(int32_t port);
    std::string hostName() const;
    void setHostName(const std::string& hostName);
    std::string srcName() const;
    void setSrcName(const std::string& srcName);

    // Publishes; nothing when already published. A port outside 1..65535
    // is logged and nothing is published.
    void start();
    // Withdraws the publication; a later start publishes again.
    void stop();

  private:
    bonjour_params params_;
    int32_t port_ = BONJOUR_DEFAULT_PORT;
    // The publication with the daemon; null when not published.
    std::shared_ptr<_bonjour_entry> service_;
};
