// The D-Bus address of a unix socket, for the tests' private buses.
#pragma once

#include <cstring>
#include <string>

// The D-Bus address of the unix socket at path. D-Bus refuses an address
// that holds a byte other than [-0-9A-Za-z_/.] unescaped, which a temporary
// folder's path may hold (a space, a quote, a non-ASCII letter): those go as
// %XX.
inline std::string dbus_unix_address(const std::string& path) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "unix:path=";
    for (unsigned char c : path) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr("-_/.", c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}
