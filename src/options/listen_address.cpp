/*
 * Turns one --listen argument into an address ready to bind and a name for its socket.
 * parse_listen_address resets the record, takes off a leading name, matches the kind's prefix and
 * hands the rest to parse_ip or parse_unix, which fill the endpoint's generic storage and its
 * length. Only after that succeeds, and only without a given name, does derive_name read the
 * finished endpoint back to make one. Each parser returns null or a constant reason text, so the
 * caller has nothing to free.
 */
#include "options/listen_address.h"

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/un.h>

#include "host/numbers.h"

namespace {

// Bytes of 0x80 and above fail whether char is signed or not: they are either negative or larger
// than 0x7e. The colon is out because it separates the entries of LISTEN_FDNAMES.
bool name_character(char c)
{
    return c >= 0x20 && c <= 0x7e && c != ':';
}

// Digits only: strtonum alone would take a sign or leading spaces.
const char* parse_port(const char* text, std::uint16_t* port)
{
    // The empty string needs its own test, since its digit count and its length are both 0 and
    // would agree. For "80a" they are 2 and 3, so it is refused.
    if (text[0] == '\0' || std::strspn(text, "0123456789") != std::strlen(text))
        return "invalid port";
    const char* error_text = nullptr;
    // The text is all digits here, so an error can only mean a value out of range, however long
    // the number is.
    const long long value = strtonum(text, 1, 65535, &error_text);
    if (error_text != nullptr)
        return "port out of range (1 to 65535)";
    *port = static_cast<std::uint16_t>(value);
    return nullptr;
}

// Fills a typed local and copies it into the generic storage. Flow information and scope id stay
// zero. The host bytes are in network order already, so only the port is converted.
void set_ipv6(listen_endpoint& endpoint, const in6_addr& host, std::uint16_t port)
{
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = host;
    address.sin6_port = htons(port);
    std::memcpy(&endpoint.address, &address, sizeof address);
    endpoint.address_length = sizeof address;
}

// PORT, HOST:PORT or [V6]:PORT.
const char* parse_ip(const char* rest, listen_endpoint& endpoint)
{
    std::uint16_t port = 0;
    char host[INET6_ADDRSTRLEN + 1];
    if (rest[0] == '[') {
        // For "[::1]:80" the match is at offset 4, so length is 4 - 1 = 3 and host becomes "::1".
        // Without a match length is set to 0, which keeps the subtraction away from a null
        // pointer.
        const char* end = std::strstr(rest, "]:");
        const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - rest - 1) : 0;
        if (end == nullptr || length == 0 || length >= sizeof host)
            return "an IPv6 address goes in brackets, its port after \"]:\"";
        std::memcpy(host, rest + 1, length);
        host[length] = '\0';
        in6_addr address;
        if (inet_pton(AF_INET6, host, &address) != 1)
            return "not a numeric IPv6 address";
        if (const char* reason = parse_port(end + 2, &port))
            return reason;
        set_ipv6(endpoint, address, port);
        return nullptr;
    }
    const char* colon = std::strrchr(rest, ':');
    if (colon == nullptr) {
        if (const char* reason = parse_port(rest, &port))
            return reason;
        // The flag tells this form from an explicit [::]:PORT, which stores the same address
        // without setting it.
        endpoint.every_address = true;
        set_ipv6(endpoint, in6addr_any, port);
        return nullptr;
    }
    const std::size_t length = static_cast<std::size_t>(colon - rest);
    // The last colon was taken as the end of the host. Another one before it means a bare IPv6
    // address such as ::1:80, where host and port cannot be told apart.
    if (std::memchr(rest, ':', length) != nullptr)
        return "an IPv6 address goes in brackets";
    if (length == 0 || length >= sizeof host)
        return "not a numeric IPv4 address";
    std::memcpy(host, rest, length);
    host[length] = '\0';
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (inet_pton(AF_INET, host, &address.sin_addr) != 1)
        return "not a numeric IPv4 address";
    if (const char* reason = parse_port(colon + 1, &port))
        return reason;
    address.sin_port = htons(port);
    std::memcpy(&endpoint.address, &address, sizeof address);
    endpoint.address_length = sizeof address;
    return nullptr;
}

const char* parse_unix(const char* path, listen_endpoint& endpoint)
{
    const std::size_t length = std::strlen(path);
    if (length == 0)
        return "no path";
    // The copy below takes length + 1 bytes, so this limit has to leave room in sun_path for the
    // terminator.
    if (length > LISTEN_PATH_MAX)
        return "path too long";
    // A leading zero byte would make it an abstract name, which no mode
    // or owner protects; '@' is how such names are usually written.
    if (path[0] == '@')
        return "abstract socket names are not supported";
    if (path[length - 1] == '/')
        return "path names a directory";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, length + 1);
    std::memcpy(&endpoint.address, &address, sizeof address);
    // Counts the path and its terminator, not the whole structure: "/run/a" adds 7 to the offset
    // of sun_path.
    endpoint.address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + 1);
    return nullptr;
}

// Needs the endpoint's kind and address filled in first. The port comes from the stored number,
// not from the text, so tcp:0080 is named "tcp-80".
void derive_name(listen_address& address)
{
    const listen_endpoint& endpoint = address.endpoint;
    if (endpoint.kind == LISTEN_UNIX) {
        const char* path = reinterpret_cast<const sockaddr_un*>(&endpoint.address)->sun_path;
        const char* slash = std::strrchr(path, '/');
        // parse_unix refused a trailing '/', so something always follows the last slash.
        // "/run/my:app" ends up as "my_app" after the loop.
        std::snprintf(address.name, sizeof address.name, "%s", slash != nullptr ? slash + 1 : path);
        for (char* c = address.name; *c != '\0'; ++c)
            if (!name_character(*c))
                *c = '_';
        return;
    }
    std::uint16_t port;
    if (endpoint.address.ss_family == AF_INET)
        port = reinterpret_cast<const sockaddr_in*>(&endpoint.address)->sin_port;
    else
        port = reinterpret_cast<const sockaddr_in6*>(&endpoint.address)->sin6_port;
    std::snprintf(address.name, sizeof address.name, "%s-%u", endpoint.kind == LISTEN_TCP ? "tcp" : "udp",
                  static_cast<unsigned>(ntohs(port)));
}

} // namespace

const char* parse_listen_address(const char* argument, listen_address& address)
{
    address = listen_address{};
    const char* equals = std::strchr(argument, '=');
    const char* colon = std::strchr(argument, ':');
    address.text = argument;
    // The position of the colon decides: web=tcp:80 has a name, while in unix:/tmp/a=b the '='
    // belongs to the path.
    if (equals != nullptr && (colon == nullptr || equals < colon)) {
        const std::size_t length = static_cast<std::size_t>(equals - argument);
        if (length == 0)
            return "empty name";
        if (length > LISTEN_NAME_MAX)
            return "name too long";
        for (const char* c = argument; c < equals; ++c)
            if (!name_character(*c))
                return "a name holds printable characters other than ':'";
        std::memcpy(address.name, argument, length);
        address.name[length] = '\0';
        address.text = equals + 1;
    }
    static const struct {
        const char* prefix;
        listen_kind kind;
    } kinds[] = {{"tcp:", LISTEN_TCP}, {"udp:", LISTEN_UDP}, {"unix:", LISTEN_UNIX}};
    for (const auto& row : kinds) {
        const std::size_t length = std::strlen(row.prefix);
        if (std::strncmp(address.text, row.prefix, length) != 0)
            continue;
        address.endpoint.kind = row.kind;
        const char* rest = address.text + length;
        const char* reason = row.kind == LISTEN_UNIX ? parse_unix(rest, address.endpoint)
                                                     : parse_ip(rest, address.endpoint);
        // The reset at the top left name empty, and an empty given name was refused, so an empty
        // one here means that none was given.
        if (reason == nullptr && address.name[0] == '\0')
            derive_name(address);
        return reason;
    }
    return "not tcp:, udp: or unix:";
}
