// The addresses of --listen, and the names a command knows its sockets by.
#pragma once

#include <cstddef>

#include "host/listen_socket.h"

constexpr std::size_t LISTEN_MAX = 16;       // --listen options at most
constexpr std::size_t LISTEN_NAME_MAX = 255; // longest name of one socket in LISTEN_FDNAMES
constexpr int LISTEN_FDS_START = 3;          // the command's descriptor of the first socket, the others after it

// One --listen argument, parsed.
struct listen_address {
    const char* text = nullptr;          // the ADDRESS as given, without NAME=: for messages
    listen_endpoint endpoint;            // where to bind
    char name[LISTEN_NAME_MAX + 1] = {}; // the socket's entry in LISTEN_FDNAMES
};

// Parses [NAME=]ADDRESS, ADDRESS being one of
//   tcp:PORT        every address, IPv6 and IPv4 (udp:PORT likewise)
//   tcp:HOST:PORT   HOST a numeric IPv4 address (udp:HOST:PORT likewise)
//   tcp:[V6]:PORT   V6 a numeric IPv6 address, IPv6 alone (udp:[V6]:PORT likewise)
//   unix:PATH       a stream socket at PATH (absolute, or relative to the
//                   working directory of the start), at most
//                   LISTEN_PATH_MAX bytes, not ending in '/'
// with PORT a decimal number from 1 to 65535. Host names are refused, so
// nothing but the argument decides where the socket is bound. A '=' before
// the first ':' ends a NAME: 1 to LISTEN_NAME_MAX printable ASCII
// characters (space included) other than ':'. Without one the name is
// derived: "tcp-PORT" or "udp-PORT", or the unix socket's file name with
// every character a name may not hold turned into '_'.
// Returns null, or the reason the argument is refused (address is then
// unspecified). text points into argument.
const char* parse_listen_address(const char* argument, listen_address& address);
