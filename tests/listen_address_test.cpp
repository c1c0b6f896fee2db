// The --listen address forms: what each binds, the name a command learns
// it by, and the reason for every form refused.
#include "options/listen_address.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/un.h>
#include <vector>

namespace {

// What an endpoint binds, as text: "tcp 127.0.0.1 8080", "udp [::1] 53",
// "tcp * 80" (every address), "unix /run/app.sock".
std::string describe(const listen_endpoint& endpoint)
{
    // The kind comes from its own field, while the branches below follow the address family, so an
    // endpoint whose two disagree gives a text that matches no expected one. Whatever is neither
    // LISTEN_TCP nor LISTEN_UDP reads as "unix".
    const char* kind = endpoint.kind == LISTEN_TCP ? "tcp" : endpoint.kind == LISTEN_UDP ? "udp" : "unix";
    char host[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (endpoint.address.ss_family == AF_UNIX) {
        sockaddr_un address;
        std::memcpy(&address, &endpoint.address, sizeof address);
        // A unix address must be exactly as long as its path with the closing NUL, not the whole
        // sockaddr_un. For "/run/app/app.sock" that is the offset of sun_path plus 17 plus 1.
        const socklen_t expected = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                                          std::strlen(address.sun_path) + 1);
        EXPECT_EQ(endpoint.address_length, expected);
        return std::string(kind) + " " + address.sun_path;
    }
    if (endpoint.address.ss_family == AF_INET) {
        sockaddr_in address;
        std::memcpy(&address, &endpoint.address, sizeof address);
        EXPECT_EQ(endpoint.address_length, sizeof address);
        inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
        port = ntohs(address.sin_port);
        return std::string(kind) + " " + host + " " + std::to_string(port);
    }
    sockaddr_in6 address;
    std::memcpy(&address, &endpoint.address, sizeof address);
    // Neither AF_UNIX nor AF_INET, so this has to be IPv6. A wrong family is reported but the text
    // is still built, so the caller's comparison prints it too.
    EXPECT_EQ(endpoint.address.ss_family, AF_INET6);
    EXPECT_EQ(endpoint.address_length, sizeof address);
    inet_ntop(AF_INET6, &address.sin6_addr, host, sizeof host);
    port = ntohs(address.sin6_port);
    // "tcp:80" and "tcp:[::]:80" both hold the unspecified IPv6 address, and only every_address
    // tells them apart: the first reads "tcp * 80", the second "tcp [::] 80".
    if (endpoint.every_address) {
        EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&address.sin6_addr));
        return std::string(kind) + " * " + std::to_string(port);
    }
    return std::string(kind) + " [" + host + "] " + std::to_string(port);
}

struct accepted_case {
    // The whole option value, with its NAME= prefix where the case has one.
    const char* argument;
    const char* binds; // as describe() tells it
    const char* name;  // in LISTEN_FDNAMES
    const char* text;  // the ADDRESS part, for messages
};

TEST(ListenAddress, EveryFormBindsWhereItSaysUnderItsName)
{
    // An equals sign after the "unix:" prefix belongs to the path: "unix:/a=b/c=d.sock" has no
    // name of its own and takes "c=d.sock" from its last part.
    const std::vector<accepted_case> cases = {
        {"tcp:8080", "tcp * 8080", "tcp-8080", "tcp:8080"},
        {"tcp:127.0.0.1:8080", "tcp 127.0.0.1 8080", "tcp-8080", "tcp:127.0.0.1:8080"},
        {"tcp:0.0.0.0:1", "tcp 0.0.0.0 1", "tcp-1", "tcp:0.0.0.0:1"},
        {"tcp:[::1]:65535", "tcp [::1] 65535", "tcp-65535", "tcp:[::1]:65535"},
        {"tcp:[::]:80", "tcp [::] 80", "tcp-80", "tcp:[::]:80"},
        {"tcp:[::ffff:10.0.0.1]:80", "tcp [::ffff:10.0.0.1] 80", "tcp-80", "tcp:[::ffff:10.0.0.1]:80"},
        {"udp:53", "udp * 53", "udp-53", "udp:53"},
        {"udp:192.168.1.2:5353", "udp 192.168.1.2 5353", "udp-5353", "udp:192.168.1.2:5353"},
        {"udp:[fe80::1]:547", "udp [fe80::1] 547", "udp-547", "udp:[fe80::1]:547"},
        {"unix:/run/app/app.sock", "unix /run/app/app.sock", "app.sock", "unix:/run/app/app.sock"},
        {"unix:relative.sock", "unix relative.sock", "relative.sock", "unix:relative.sock"},
        {"unix:/a=b/c=d.sock", "unix /a=b/c=d.sock", "c=d.sock", "unix:/a=b/c=d.sock"},
        // A name may not hold a colon or a control character.
        {"unix:/run/db:primary\t1", "unix /run/db:primary\t1", "db_primary_1", "unix:/run/db:primary\t1"},
        {"web=tcp:8080", "tcp * 8080", "web", "tcp:8080"},
        {"admin api=tcp:[::1]:9000", "tcp [::1] 9000", "admin api", "tcp:[::1]:9000"},
        {"control=unix:/run/x.sock", "unix /run/x.sock", "control", "unix:/run/x.sock"},
        {"x.y-z_1=udp:9", "udp * 9", "x.y-z_1", "udp:9"},
    };
    for (const accepted_case& c : cases) {
        SCOPED_TRACE(c.argument);
        listen_address address;
        const char* reason = parse_listen_address(c.argument, address);
        // The message is only streamed when the assertion fails, and then reason is not null. A
        // failure ends the whole test, so the later cases do not run.
        ASSERT_EQ(reason, nullptr) << reason;
        EXPECT_EQ(describe(address.endpoint), c.binds);
        EXPECT_STREQ(address.name, c.name);
        EXPECT_STREQ(address.text, c.text);
        // strstr() returning the start of the text means that the text begins with that prefix.
        // For "udp:53" the first search finds nothing and the second finds position 0, which gives
        // LISTEN_UDP.
        const listen_kind kind = std::strstr(c.text, "tcp:") == c.text   ? LISTEN_TCP
                                 : std::strstr(c.text, "udp:") == c.text ? LISTEN_UDP
                                                                         : LISTEN_UNIX;
        EXPECT_EQ(address.endpoint.kind, kind);
    }
}

TEST(ListenAddress, TheLongestPathAndNameFitAndOneByteMoreDoesNot)
{
    // The slash and LISTEN_PATH_MAX - 1 letters make exactly LISTEN_PATH_MAX bytes, the closing
    // NUL not counted. The extra "p" below is the first length refused.
    const std::string path = "/" + std::string(LISTEN_PATH_MAX - 1, 'p');
    listen_address address;
    EXPECT_EQ(parse_listen_address(("unix:" + path).c_str(), address), nullptr);
    EXPECT_STREQ(parse_listen_address(("unix:" + path + "p").c_str(), address), "path too long");

    // The same limit check for a name given before the equals sign: LISTEN_NAME_MAX bytes come
    // back uncut, and one more is refused rather than shortened.
    const std::string name(LISTEN_NAME_MAX, 'n');
    ASSERT_EQ(parse_listen_address((name + "=tcp:1").c_str(), address), nullptr);
    EXPECT_EQ(address.name, name);
    EXPECT_STREQ(parse_listen_address((name + "n=tcp:1").c_str(), address), "name too long");
}

struct refused_case {
    // The whole option value, as in accepted_case.
    const char* argument;
    const char* reason;
};

// The parser answers with null for success and a message otherwise. EXPECT_STREQ accepts a null
// pointer, so an argument wrongly accepted is reported as a mismatch instead of crashing the test.
TEST(ListenAddress, MalformedAddressesAreRefusedWithTheirReason)
{
    // The twenty-digit port is larger than 64 bits can hold and must still count as out of range,
    // not wrap to a small number. In "we:b=tcp:80" the colon comes before the equals sign, so the
    // argument is judged as an address with an unknown prefix, not as a bad name.
    const std::vector<refused_case> cases = {
        {"", "not tcp:, udp: or unix:"},
        {"8080", "not tcp:, udp: or unix:"},
        {"sctp:80", "not tcp:, udp: or unix:"},
        {"TCP:80", "not tcp:, udp: or unix:"},
        {"tcp:", "invalid port"},
        {"tcp:0", "port out of range (1 to 65535)"},
        {"tcp:65536", "port out of range (1 to 65535)"},
        {"tcp:99999999999999999999", "port out of range (1 to 65535)"},
        {"tcp:+80", "invalid port"},
        {"tcp:-1", "invalid port"},
        {"tcp: 80", "invalid port"},
        {"tcp:80x", "invalid port"},
        {"tcp:http", "invalid port"},
        {"tcp:127.0.0.1:", "invalid port"},
        {"tcp::80", "not a numeric IPv4 address"},
        {"tcp:localhost:80", "not a numeric IPv4 address"},
        {"tcp:example.com:80", "not a numeric IPv4 address"},
        {"tcp:127.1:80", "not a numeric IPv4 address"},
        {"tcp:256.0.0.1:80", "not a numeric IPv4 address"},
        {"tcp:::1:80", "an IPv6 address goes in brackets"},
        {"tcp:[::1]80", "an IPv6 address goes in brackets, its port after \"]:\""},
        {"tcp:[::1]", "an IPv6 address goes in brackets, its port after \"]:\""},
        {"tcp:[]:80", "an IPv6 address goes in brackets, its port after \"]:\""},
        {"tcp:[127.0.0.1]:80", "not a numeric IPv6 address"},
        {"tcp:[fe80::1%eth0]:80", "not a numeric IPv6 address"},
        {"tcp:[::1]:0", "port out of range (1 to 65535)"},
        {"udp:1.2.3.4:70000", "port out of range (1 to 65535)"},
        {"unix:", "no path"},
        {"unix:/run/app/", "path names a directory"},
        {"unix:@abstract", "abstract socket names are not supported"},
        {"=tcp:80", "empty name"},
        {"we:b=tcp:80", "not tcp:, udp: or unix:"},
        {"tab\there=tcp:80", "a name holds printable characters other than ':'"},
        {"caf\xc3\xa9=tcp:80", "a name holds printable characters other than ':'"},
        {"web=", "not tcp:, udp: or unix:"},
    };
    for (const refused_case& c : cases) {
        SCOPED_TRACE(c.argument);
        // A new object for each case, so that nothing parsed earlier can affect the result.
        listen_address address;
        EXPECT_STREQ(parse_listen_address(c.argument, address), c.reason);
    }
}

} // namespace
