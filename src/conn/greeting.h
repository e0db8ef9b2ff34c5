// The server's greeting, read on a connection of our own before the client
// library logs in, so that the tool knows the protocol, the login method and
// whether the server offers TLS before any credential leaves.
#pragma once

#include <cstdint>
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

// Connects, reads the greeting and closes. timeout_ns bounds the connect
// and the read, read_timeout_ns the read (0: no limit).
Result<Greeting> ProbeGreeting(const Endpoint& endpoint, int64_t timeout_ns, int64_t read_timeout_ns = 0);

}  // namespace tavrick::conn
