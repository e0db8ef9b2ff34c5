/*
 * Forwards bytes between clients and local servers on one thread, and closes a connection pair
 * instead of passing on a chosen reply. Serve() polls the listening socket and both ends of each
 * pair; FromClient() lets Watch() look for the chosen packet before the bytes go on, and
 * FromServer() drops what comes back on an armed pair. pairs_ belongs to that thread until the
 * destructor has joined it, while the counters are atomic and texts_ is under mu_, so that a test
 * can read them meanwhile.
 */
#include "support/reply_losing_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/tcp_table.h"

namespace tavrick::testing {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE, which by default would end the test process.
    ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The port the peer of `fd` speaks from.
unsigned PeerPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

}  // namespace

ReplyLosingRelay::~ReplyLosingRelay() {
  stop_ = true;
  // The thread must be gone before its descriptors and pairs_ are touched here.
  if (thread_.joinable()) thread_.join();
  for (Pair& p : pairs_) Close(p);
  if (listen_fd_ >= 0) close(listen_fd_);
}

bool ReplyLosingRelay::Start() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return false;
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void ReplyLosingRelay::Serve() {
  while (!stop_) {
    std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
    for (const Pair& p : pairs_) {
      fds.push_back({p.client, POLLIN, 0});
      fds.push_back({p.server, POLLIN, 0});
    }
    // Short polls, so that the destructor stops the thread soon.
    if (poll(fds.data(), fds.size(), 50) <= 0) continue;
    if (fds[0].revents) Accept();
    // Pair i has slots 1 + 2i and 2 + 2i. Accept() may just have added a pair without slots: with
    // one older pair fds holds 3 entries, so i = 1 fails 3 < 3 and the new pair waits for the next
    // poll.
    for (size_t i = 0; i < pairs_.size() && 1 + 2 * i < fds.size(); ++i) {
      Pair& p = pairs_[i];
      bool live = true;
      if (fds[1 + 2 * i].revents) live = FromClient(p);
      if (live && fds[2 + 2 * i].revents) live = FromServer(p);
      if (!live) Close(p);
    }
    // Erased only after the loop, as removing a pair earlier would shift the rest against their
    // slots in fds.
    std::erase_if(pairs_, [](const Pair& p) { return p.client < 0; });
  }
}

void ReplyLosingRelay::Accept() {
  int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(server_ports_[next_server_++ % server_ports_.size()]);
  if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (server >= 0) close(server);
    close(client);
    return;
  }
  pairs_.push_back(Pair{client, server, "", false, !accepted_, false, 0, PeerPort(client)});
  accepted_ = true;
}

bool ReplyLosingRelay::FromClient(Pair& p) {
  char buf[65536];
  ssize_t n = recv(p.client, buf, sizeof buf, 0);
  if (n <= 0) return n < 0 && errno == EINTR;
  if (cut_at_ >= 0 && p.first && p.server_spoke && !Unread(p)) ++turns_;
  p.server_spoke = false;
  p.to_client = 0;
  if (!p.armed && (cut_at_ >= 0 ? p.first : cuts_ < statements_.size())) Watch(p, buf, static_cast<size_t>(n));
  return SendAll(p.server, buf, static_cast<size_t>(n));
}

void ReplyLosingRelay::Watch(Pair& p, const char* data, size_t n) {
  // Split into packets: 3 bytes of length, a sequence id, the payload; a
  // query's payload is 0x03 and its text, a prepare's 0x16 and its text. A
  // command starts at sequence id 0 (the login's packets do not).
  p.unread.append(data, n);
  while (p.unread.size() >= 4) {
    // The length is little-endian: bytes 5, 1, 0 give 5 + 256 = 261.
    size_t len = static_cast<unsigned char>(p.unread[0]) | static_cast<unsigned char>(p.unread[1]) << 8 |
                 static_cast<unsigned char>(p.unread[2]) << 16;
    if (p.unread.size() < 4 + len) break;
    if (cut_at_ >= 0) {
      if (p.unread[3] == 0 && len > 0 && p.unread[4] == '\x16') ++prepares_;
      if (p.unread[3] == 0 && len > 0 && p.unread[4] == '\x03') {
        std::lock_guard<std::mutex> lock(mu_);
        texts_.push_back(p.unread.substr(5, std::min<size_t>(len - 1, 64)));
      }
      if (p.unread[3] == 0 && ++commands_ == cut_at_) p.armed = true;
    } else {
      const std::string& statement = statements_[cuts_];
      bool text = len > 0 && (p.unread[4] == '\x03' || p.unread[4] == '\x16');  // a query, or a statement to prepare
      // The whole text must match: for COMMIT, 6 bytes, len has to be 7 with the command byte.
      if (len == 1 + statement.size() && text && p.unread.compare(5, len - 1, statement) == 0) {
        p.armed = true;
        if (before_) before_();
      }
    }
    p.unread.erase(0, 4 + len);
  }
}

bool ReplyLosingRelay::FromServer(Pair& p) {
  char buf[65536];
  ssize_t n = recv(p.server, buf, sizeof buf, 0);
  if (n <= 0) return n < 0 && errno == EINTR;
  if (p.armed) {
    // Closed before the client can see its connection end, so that its
    // next connection is refused.
    if (++cuts_ == statements_.size() && refuse_after_cut_) {
      close(listen_fd_);
      // poll() ignores a negative descriptor and leaves its revents 0, so Accept() is not called
      // again.
      listen_fd_ = -1;
    }
    return false;
  }
  p.server_spoke = true;
  p.to_client += n;
  return SendAll(p.client, buf, static_cast<size_t>(n));
}

bool ReplyLosingRelay::Unread(const Pair& p) const {
  // The row sought is the client's own socket, so its local port is client_port and its remote
  // port the relay's. With 100 bytes relayed, 100 unread means nothing was read and 60 means some
  // was; no row counts as read.
  for (const TcpSocket& s : TcpSockets())
    if (s.local_port == p.client_port && s.remote_port == static_cast<unsigned>(port_)) return s.unread >= p.to_client;
  return false;
}

void ReplyLosingRelay::Close(Pair& p) {
  if (p.client >= 0) close(p.client);
  if (p.server >= 0) close(p.server);
  // The -1 marks the pair for removal in Serve().
  p.client = p.server = -1;
}

}  // namespace tavrick::testing
