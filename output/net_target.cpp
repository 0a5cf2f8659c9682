// Reading a network output's address. See net_target.h.
#include "output/net_target.h"

#include <cctype>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

// Turns the text of a network output's address into socket address bytes, and such bytes back into
// text. net_target splits the text into host and port, checks the port first, and then either
// fills in loopback, leaves a datagram output's name without addresses, or has net_parse read a
// numeric address that must pass further checks. net_servable is a separate step that tries an
// address already parsed by listening on it. The functions here keep no state of their own:
// results go to out, and the reason for a refusal to why.
bool net_parse(const std::string& host, uint16_t port, NetAddress* out) {
    if (!net_start()) return false;
    addrinfo hints{};
    // With both flags getaddrinfo only converts numbers, so a name fails here at once instead of
    // waiting for a name server.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || res == nullptr) return false;
    // The size is checked before the copy into the fixed raw buffer. A mismatch only clears ok, so
    // that the list is still freed below.
    bool ok = res->ai_addrlen <= sizeof out->raw && (res->ai_family == AF_INET || res->ai_family == AF_INET6);
    if (ok) {
        *out = NetAddress{};
        std::memcpy(out->raw, res->ai_addr, res->ai_addrlen);
        out->len = uint32_t(res->ai_addrlen);
        out->v6 = res->ai_family == AF_INET6;
    }
    ::freeaddrinfo(res);
    return ok;
}

std::string net_text(const NetAddress& a) {
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(a.raw), socklen_t(a.len), host, sizeof host, serv, sizeof serv,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    return a.v6 ? "[" + std::string(host) + "]:" + serv : std::string(host) + ":" + serv;
}

namespace {

// Four numbers 0..255 without leading zeros, as 127.0.0.1: never the short
// and octal forms of inet_aton ("1.2.3" would be 1.2.0.3, "0" 0.0.0.0).
bool full_dotted_quad(const std::string& host) {
    size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && (at >= host.size() || host[at++] != '.')) return false;
        size_t digits = 0;
        unsigned v = 0;
        // Stopping after four digits keeps v at 9999 or less, so a long run of digits cannot
        // overflow it, while a fourth digit is still seen and refused below.
        while (at < host.size() && host[at] >= '0' && host[at] <= '9' && digits < 4) {
            v = v * 10 + unsigned(host[at++] - '0');
            ++digits;
        }
        // host[at - digits] is the part's first digit: "0" passes, "01" does not.
        if (digits == 0 || digits > 3 || v > 255 || (digits > 1 && host[at - digits] == '0')) return false;
    }
    return at == host.size();
}

bool v4_mapped(const NetAddress& a) {
    if (!a.v6) return false;
    const unsigned char* b = reinterpret_cast<const sockaddr_in6*>(a.raw)->sin6_addr.s6_addr;
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(b, prefix, sizeof prefix) == 0;
}

// 1..65535 in decimal digits.
bool port_of(const std::string& text, uint16_t* port) {
    // The shape is checked before std::stoul, which throws on empty text and would accept a sign
    // or leading blanks. Five digits cannot overflow; 70000 gets through here and fails the range
    // check.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned long v = std::stoul(text);
    if (v == 0 || v > 65535) return false;
    *port = uint16_t(v);
    return true;
}

// Splits "HOST:PORT", "[V6]:PORT" or (server) "PORT". False, with *why,
// when the shape is wrong.
bool split(const std::string& text, bool server, std::string* host, std::string* port, std::string* why) {
    if (!text.empty() && text[0] == '[') {
        // For "[::1]:10110" close is 4, so the host is the 3 characters from 1, "::1", and the
        // port starts at 6.
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            *why = text + ": write an IPv6 address as [ADDR]:PORT";
            return false;
        }
        *host = text.substr(1, close - 1);
        *port = text.substr(close + 2);
        if (host->empty()) {
            *why = text + ": the address in brackets is empty";
            return false;
        }
        return true;
    }
    size_t colon = text.find(':');
    if (colon == std::string::npos) {
        if (!server) {
            *why = text + ": give HOST:PORT";
            return false;
        }
        // An empty host tells net_target that no address was given. ":10110" cannot be mistaken
        // for that, as it is refused further down.
        host->clear();
        *port = text;
        return true;
    }
    if (text.find(':', colon + 1) != std::string::npos) {
        *why = text + ": write an IPv6 address in brackets, e.g. [::1]:10110";
        return false;
    }
    *host = text.substr(0, colon);
    *port = text.substr(colon + 1);
    if (host->empty()) {
        *why = text + ": the address is empty";
        return false;
    }
    return true;
}

// Letters, digits, hyphens and dots in labels that begin and end with a
// letter or digit, the last one not all digits (then it is an address).
bool host_name(const std::string& host) {
    if (host.empty() || host.size() > 253) return false;
    size_t label = 0; // where the current label begins
    // i runs one past the last character, so that the last label is checked like one followed by a
    // dot.
    for (size_t i = 0; i <= host.size(); ++i) {
        if (i < host.size() && host[i] != '.') {
            const char c = host[i];
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
            continue;
        }
        const size_t len = i - label;
        // The empty label is tested first, which keeps host[label] and host[i - 1] inside the
        // label.
        if (len == 0 || len > 63 || host[label] == '-' || host[i - 1] == '-') return false;
        if (i == host.size() && host.find_first_not_of("0123456789", label) >= i) return false;
        label = i + 1;
    }
    return true;
}

} // namespace

bool net_target(const std::string& text, bool server, NetTarget* out, std::string* why) {
    std::string host, port_text;
    if (text.empty()) {
        *why = "'': give " + std::string(server ? "[ADDR:]PORT" : "HOST:PORT");
        return false;
    }
    if (!split(text, server, &host, &port_text, why)) return false;
    uint16_t port = 0;
    if (!port_of(port_text, &port)) {
        *why = text + ": " + (port_text.empty() ? "''" : port_text) + " is not a port (1 to 65535)";
        return false;
    }
    *out = NetTarget{};
    out->host = host;
    out->port = port;
    // out->host already holds the word as written; only the local copy changes. A server's
    // localhost takes the path of a missing address, a datagram output's goes on through the
    // numeric checks.
    if (host == "localhost") host = server ? "" : "127.0.0.1";
    if (host.empty()) {
        NetAddress v4, v6;
        if (!net_parse("127.0.0.1", port, &v4) || !net_parse("::1", port, &v6)) {
            *why = text + ": no loopback addresses here";
            return false;
        }
        out->addresses = {v4, v6};
        out->loopback_pair = true;
        return true;
    }
    const bool bracketed = text[0] == '[';
    if (host == "0") {
        *why = text + ": 0 is no address; write 0.0.0.0 for every IPv4 address of this machine";
        return false;
    }
    NetAddress a;
    if (!server && !bracketed && !full_dotted_quad(host) && host_name(host)) return true; // looked up by its output
    if ((!bracketed && !full_dotted_quad(host)) || !net_parse(host, port, &a) || a.v6 != bracketed) {
        *why = text + ": " + host + " is not a numeric IPv4 or IPv6 address";
        return false;
    }
    if (server && !a.v6) {
        // The kernel binds these, but no connection ever comes to them.
        const unsigned char* b = reinterpret_cast<const unsigned char*>(
            &reinterpret_cast<const sockaddr_in*>(a.raw)->sin_addr);
        const bool multicast = b[0] >= 224 && b[0] <= 239;
        const bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
        if (multicast || broadcast) {
            *why = text + ": " + host + " is a " + (multicast ? "multicast" : "broadcast") +
                   " address; a server listens on an address of this machine (0.0.0.0: every one)";
            return false;
        }
    }
    if (v4_mapped(a)) {
        const unsigned char* b = reinterpret_cast<const sockaddr_in6*>(a.raw)->sin6_addr.s6_addr;
        std::string v4;
        for (int i = 12; i < 16; ++i) v4 += (i > 12 ? "." : "") + std::to_string(b[i]);
        *why = text + ": an IPv4-mapped address; write the IPv4 address itself, as " + v4 + ":" + port_text;
        return false;
    }
    out->addresses = {a};
    return true;
}

bool net_servable(const NetAddress& a, std::string* why) {
    // The port is cleared in a copy, so the caller's address keeps its own.
    NetAddress probe = a;
    // port 0: the address is tried, the port is not taken
    if (a.v6) reinterpret_cast<sockaddr_in6*>(probe.raw)->sin6_port = 0;
    else reinterpret_cast<sockaddr_in*>(probe.raw)->sin_port = 0;
    int err = 0;
    NetSocket s = net_listen(probe, &err);
    if (s != kNetNone) {
        net_close(s);
        return true;
    }
    // Only an error that net_never_here counts as lasting makes the address unservable; after any
    // other, why is left untouched.
    if (!net_never_here(err)) return true; // busy, or not yet here: tried again while running
    *why = net_reason(err);
    return false;
}
