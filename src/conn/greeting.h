// The server's greeting, looked at on the login connection's own socket
// before the client library takes it, so that the tool knows the protocol,
// the login method and whether the server offers TLS before any byte of its
// own leaves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/status.h"

namespace tavrick::conn {

inline constexpr uint32_t kCapProtocol41 = 0x200;
inline constexpr uint32_t kCapSsl = 0x800;

struct Greeting {
  int protocol = 0;
  std::string server_version;
  uint32_t capabilities = 0;
  std::string auth_plugin;  // empty when the server names none
  std::string seed;         // the login scramble's seed, both parts
};

// Where to connect: a TCP host and port, or a unix socket path.
struct Endpoint {
  bool unix_socket = false;
  std::string host;  // without brackets
  unsigned port = 0;
  std::string path;
  int family = 0;  // AF_UNSPEC, or AF_INET / AF_INET6 for tcp4 / tcp6
};

Result<Endpoint> EndpointFor(const std::string& net, const std::string& addr);

// Reads the first packet's payload. Refusals: an error packet ("Error %d: %s"
// or with its SQL state), a protocol below 10, no 4.1 protocol.
Result<Greeting> ParseGreeting(std::string_view payload);

// The first packet waiting on a socket, without taking it: its payload once
// all of it has arrived, nullopt while it has not, or the error ("unexpected
// end of stream", the system's text) that ended the stream before it.
Result<std::optional<std::string>> PeekPacket(int fd);

}  // namespace tavrick::conn
