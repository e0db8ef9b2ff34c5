/*
 * Splits a network address into an endpoint, peeks at the first packet on a socket and decodes a
 * greeting payload. PeekPacket drops the four-byte header from its result but leaves every byte
 * queued, so whoever reads the socket next still gets the full packet. Its result has the form
 * ParseGreeting expects. The functions share no state, and failures come back as error statuses.
 */
#include "conn/greeting.h"

#include <errno.h>
#include <sys/socket.h>

#include <cstring>

#include "conn/errors.h"
#include "util/format.h"

namespace tavrick::conn {
namespace {

// Reads up to the NUL, or to the end of the payload.
std::string_view TakeCString(std::string_view& p) {
  size_t nul = p.find('\0');
  // Without a NUL the count is npos, which substr clamps, so s takes all the rest and p ends
  // empty.
  std::string_view s = p.substr(0, nul);
  p.remove_prefix(nul == std::string_view::npos ? p.size() : nul + 1);
  return s;
}

// Little-endian: bytes 0x15 0x04 give 0x0415, or 1045. Callers make sure that p holds n bytes, and
// n must not exceed 4.
uint32_t Le(std::string_view p, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

}  // namespace

Result<Endpoint> EndpointFor(const std::string& net, const std::string& addr) {
  Endpoint ep;
  if (net == "unix") {
    ep.unix_socket = true;
    ep.path = addr;
    return ep;
  }
  if (net != "tcp" && net != "tcp4" && net != "tcp6")
    return Status::Error("unknown network " + net);
  ep.family = net == "tcp4" ? AF_INET : net == "tcp6" ? AF_INET6 : AF_UNSPEC;
  // host:port, the host in brackets when it holds ":".
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Status::Error("address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  // The split at the last colon turns "[::1]:3307" into "[::1]" and "3307"; an unbracketed
  // "::1:3307" leaves colons in the host and is refused.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string::npos) return Status::Error("address " + addr + ": too many colons in address");
  unsigned long p = 0;
  // The length and digit checks run first, so stoul can neither throw nor accept a sign.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      (p = std::stoul(port)) > 65535)
    return Status::Error("address " + addr + ": invalid port");
  ep.host = host;
  ep.port = static_cast<unsigned>(p);
  return ep;
}

Result<Greeting> ParseGreeting(std::string_view p) {
  if (p.empty()) return Status::Error("malformed greeting packet");
  if (static_cast<unsigned char>(p[0]) == 0xff) {
    if (p.size() < 3) return Status::Error("malformed error packet");
    unsigned code = Le(p.substr(1), 2);
    std::string_view rest = p.substr(3);
    std::string state;
    // The state is taken only when "#" and five more characters are there; otherwise the marker
    // stays in the message.
    if (!rest.empty() && rest[0] == '#' && rest.size() >= 6) {
      state = std::string(rest.substr(1, 5));
      rest.remove_prefix(6);
    }
    return ServerError(code, state, std::string(rest));
  }
  Greeting g;
  g.protocol = static_cast<unsigned char>(p[0]);
  if (g.protocol < 10)
    return Status::Error(
        StrFormat("unsupported protocol version %d. Version %d or higher is required", g.protocol, 10));
  p.remove_prefix(1);
  g.server_version = std::string(TakeCString(p));
  // connection id (4), scramble part 1 (8), filler (1), capabilities (2)
  if (p.size() < 15) return Status::Error("MySQL server does not support required protocol 41+");
  g.seed = std::string(p.substr(4, 8));
  g.capabilities = Le(p.substr(13), 2);
  p.remove_prefix(15);
  if (p.size() >= 18) {  // charset (1), status (2), upper capabilities (2), scramble length (1), reserved (10)
    g.capabilities |= Le(p.substr(3), 2) << 16;
    size_t scramble_len = static_cast<unsigned char>(p[5]);
    p.remove_prefix(16);
    // The second part spans at least 13 bytes: an announced 21 or 0 gives 13, and 30 gives 22.
    size_t part2 = scramble_len > 8 ? scramble_len - 8 : 13;
    if (part2 < 13) part2 = 13;
    if (p.size() >= part2) {
      std::string_view rest = p.substr(0, part2);
      g.seed += std::string(TakeCString(rest));
      // Moves past the whole part even if its NUL came sooner, since the method name starts right
      // after it.
      p.remove_prefix(part2);
      if (g.capabilities & 0x80000) g.auth_plugin = std::string(TakeCString(p));
    }
  }
  if (!(g.capabilities & kCapProtocol41))
    return Status::Error("MySQL server does not support required protocol 41+");
  return g;
}

Result<std::optional<std::string>> PeekPacket(int fd) {
  std::string buf(4, '\0');  // the header first, then the whole packet
  for (;;) {
    ssize_t r = ::recv(fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
    if (r == 0) return Status::Error("unexpected end of stream");
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::string>();
      return Status::Error(std::strerror(errno));
    }
    if (static_cast<size_t>(r) < buf.size()) return std::optional<std::string>();
    if (buf.size() > 4) return std::optional<std::string>(buf.substr(4));
    // The next round peeks from the front again, now for header and payload together. A zero
    // length has to return here: the size would stay 4 and the loop would not end.
    buf.resize(4 + Le(buf, 3));
    if (buf.size() == 4) return std::optional<std::string>(std::string());
  }
}

}  // namespace tavrick::conn
