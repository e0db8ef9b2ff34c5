#include "conn/greeting.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "conn/errors.h"
#include "util/format.h"

namespace tavrick::conn {
namespace {

int64_t MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Milliseconds left before the deadline, -1 for none, 0 when passed.
int LeftMs(int64_t deadline_ms) {
  if (deadline_ms < 0) return -1;
  int64_t left = deadline_ms - MonotonicMs();
  return left <= 0 ? 0 : static_cast<int>(left);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Status WaitFor(int fd, short events, int64_t deadline_ms, const std::string& what) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, LeftMs(deadline_ms));
    if (n > 0) return Status();
    if (n == 0) return Status::Error(what + ": i/o timeout");
    if (errno != EINTR) return Status::Error(what + ": " + std::strerror(errno));
  }
}

Status ConnectFd(int fd, const sockaddr* sa, socklen_t len, int64_t deadline_ms,
                 const std::string& what) {
  if (::connect(fd, sa, len) == 0) return Status();
  if (errno != EINPROGRESS) return Status::Error(what + ": " + std::strerror(errno));
  Status s = WaitFor(fd, POLLOUT, deadline_ms, what);
  if (!s.ok()) return s;
  int err = 0;
  socklen_t elen = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
  if (err != 0) return Status::Error(what + ": " + std::strerror(err));
  return Status();
}

Result<int> Dial(const Endpoint& ep, int64_t deadline_ms) {
  if (ep.unix_socket) {
    std::string what = "connect unix " + ep.path;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (ep.path.size() >= sizeof sa.sun_path) return Status::Error(what + ": path too long");
    std::memcpy(sa.sun_path, ep.path.data(), ep.path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Status::Error(what + ": " + std::strerror(errno));
    Status s = ConnectFd(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa, deadline_ms, what);
    if (!s.ok()) {
      ::close(fd);
      return s;
    }
    return fd;
  }
  std::string hostport = ep.host.find(':') != std::string::npos
                             ? "[" + ep.host + "]:" + std::to_string(ep.port)
                             : ep.host + ":" + std::to_string(ep.port);
  std::string what = "connect tcp " + hostport;
  addrinfo hints{};
  hints.ai_family = ep.family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(ep.host.c_str(), std::to_string(ep.port).c_str(), &hints, &res);
  if (rc != 0) return Status::Error("lookup " + ep.host + ": " + gai_strerror(rc));
  Status last = Status::Error(what + ": no address");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = Status::Error(what + ": " + std::strerror(errno));
      continue;
    }
    last = ConnectFd(fd, ai->ai_addr, ai->ai_addrlen, deadline_ms, what);
    if (last.ok()) {
      ::freeaddrinfo(res);
      return fd;
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return last;
}

Status ReadFull(int fd, char* buf, size_t n, int64_t deadline_ms) {
  size_t got = 0;
  while (got < n) {
    Status s = WaitFor(fd, POLLIN, deadline_ms, "read greeting");
    if (!s.ok()) return s;
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r == 0) return Status::Error("read greeting: unexpected end of stream");
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Status::Error(std::string("read greeting: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(r);
  }
  return Status();
}

// Reads up to the NUL, or to the end of the payload.
std::string_view TakeCString(std::string_view& p) {
  size_t nul = p.find('\0');
  std::string_view s = p.substr(0, nul);
  p.remove_prefix(nul == std::string_view::npos ? p.size() : nul + 1);
  return s;
}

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
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string::npos) return Status::Error("address " + addr + ": too many colons in address");
  unsigned long p = 0;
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
  g.capabilities = Le(p.substr(13), 2);
  p.remove_prefix(15);
  if (p.size() >= 18) {  // charset (1), status (2), upper capabilities (2), scramble length (1), reserved (10)
    g.capabilities |= Le(p.substr(3), 2) << 16;
    size_t scramble_len = static_cast<unsigned char>(p[5]);
    p.remove_prefix(16);
    size_t part2 = scramble_len > 8 ? scramble_len - 8 : 13;
    if (part2 < 13) part2 = 13;
    if (p.size() >= part2) {
      p.remove_prefix(part2);
      if (g.capabilities & 0x80000) g.auth_plugin = std::string(TakeCString(p));
    }
  }
  if (!(g.capabilities & kCapProtocol41))
    return Status::Error("MySQL server does not support required protocol 41+");
  return g;
}

Result<Greeting> ProbeGreeting(const Endpoint& endpoint, int64_t timeout_ns, int64_t read_timeout_ns) {
  int64_t deadline_ms = timeout_ns > 0 ? MonotonicMs() + (timeout_ns + 999999) / 1000000 : -1;
  Result<int> fd = Dial(endpoint, deadline_ms);
  if (!fd.ok()) return fd.status();
  Fd guard(*fd);
  // The greeting is a read like any other: a server that accepts and then
  // says nothing (frozen, overloaded) must not hold the tool for ever.
  if (read_timeout_ns > 0) {
    int64_t read_deadline_ms = MonotonicMs() + (read_timeout_ns + 999999) / 1000000;
    if (deadline_ms < 0 || read_deadline_ms < deadline_ms) deadline_ms = read_deadline_ms;
  }
  char header[4];
  Status s = ReadFull(*fd, header, 4, deadline_ms);
  if (!s.ok()) return s;
  size_t len = Le(std::string_view(header, 3), 3);
  std::string payload(len, '\0');
  s = ReadFull(*fd, payload.data(), len, deadline_ms);
  if (!s.ok()) return s;
  return ParseGreeting(payload);
}

}  // namespace tavrick::conn
