/*
 * Plays scripted exchanges to clients on a loopback TCP port, one connection at a time, from a
 * single thread. Script methods only queue steps; Start opens the port and launches Serve, which
 * accepts a connection and hands it to Play with the script of the same index. What the client
 * sends goes into received_ under mu_, from which tests take copies. Scripts must be complete
 * before Start, which sizes received_ to match them and lets the thread read them without a lock.
 */
#include "support/fake_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/wire_packets.h"

namespace tavrick::testing {

using Clock = std::chrono::steady_clock;
using Script = FakeServer::Script;

Script& Script::Send(std::string bytes) {
  steps_.push_back({Kind::kSend, std::move(bytes)});
  return *this;
}

Script& Script::SendPacket(std::string payload) {
  // Leaves seq at its default of -1, which makes Play number the packet when it is sent.
  steps_.push_back({Kind::kSendPacket, std::move(payload)});
  return *this;
}

Script& Script::SendPacket(std::string payload, uint8_t seq) {
  steps_.push_back({Kind::kSendPacket, std::move(payload), seq});
  return *this;
}

Script& Script::SendPackets(const std::vector<std::string>& payloads) {
  for (const auto& p : payloads) SendPacket(p);
  return *this;
}

Script& Script::Read(Millis timeout) {
  steps_.push_back({Kind::kRead, "", -1, timeout});
  return *this;
}

Script& Script::Sleep(Millis duration) {
  steps_.push_back({Kind::kSleep, "", -1, duration});
  return *this;
}

Script& Script::Close() {
  steps_.push_back({Kind::kClose, ""});
  return *this;
}

Script& Script::Reset() {
  steps_.push_back({Kind::kReset, ""});
  return *this;
}

Script& Script::Hold(Millis timeout) {
  steps_.push_back({Kind::kHold, "", -1, timeout});
  return *this;
}

FakeServer::~FakeServer() {
  // The flag must be set before the join, or a script in a long Hold would keep the destructor
  // waiting. The listener is closed after the join because the thread uses it and may close it
  // itself.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
}

// A deque keeps references to its elements valid when more are appended, so a test can go on
// extending an earlier script.
Script& FakeServer::Connection() { return scripts_.emplace_back(); }

bool FakeServer::Start() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still zero here, which makes the kernel pick a free one; getsockname then
  // reads back which.
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return false;
  port_ = ntohs(addr.sin_port);
  received_.resize(scripts_.size());
  thread_ = std::thread([this] { Serve(); });
  return true;
}

bool FakeServer::WaitDone(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done_) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(Millis(10));
  }
  return true;
}

FakeServer::Received FakeServer::received(size_t i) const {
  std::lock_guard<std::mutex> lock(mu_);
  return i < received_.size() ? received_[i] : Received{};
}

bool FakeServer::WaitFor(int fd, short events, Clock::time_point deadline) {
  while (!stop_) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    // Waits in slices of at most 50 ms so that stop_ is noticed soon, even with a deadline a
    // minute away.
    int n = poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
    if (n > 0) return true;  // ready, or an error/hang-up the next call reports
    if (n < 0 && errno != EINTR) return false;
  }
  return false;
}

bool FakeServer::SendAll(int fd, const std::string& bytes) {
  // One deadline covers the whole buffer, not each partial send.
  const auto deadline = Clock::now() + Millis(10000);
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the test process.
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!WaitFor(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool FakeServer::ReadSome(int fd, size_t index) {
  char buf[16384];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  std::lock_guard<std::mutex> lock(mu_);
  if (n > 0) {
    received_[index].raw.append(buf, static_cast<size_t>(n));
    return true;
  }
  // Nothing to read yet is not an end, so the caller goes back to waiting. End of stream and real
  // errors both fall through and set client_closed.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  received_[index].client_closed = true;
  return false;
}

void FakeServer::Play(int fd, const Script& script, size_t index) {
  auto fail = [&](const std::string& why) {
    std::lock_guard<std::mutex> lock(mu_);
    received_[index].error = why;
  };
  // Reads until the client closes, `deadline` passes or the server stops.
  auto drain = [&](Clock::time_point deadline) {
    while (WaitFor(fd, POLLIN, deadline))
      if (!ReadSome(fd, index)) return;
  };
  // A FIN at once; reading on for a moment keeps a late client write (its
  // quit, say) from turning the close into a reset, and records it.
  auto finish = [&] {
    shutdown(fd, SHUT_WR);
    drain(Clock::now() + Millis(200));
  };
  // One recv can bring several packets or part of one. The bytes past this offset stay in raw for
  // the next Read step.
  size_t parsed = 0;  // bytes of raw already taken by Read steps
  int next_seq = 0;
  for (const auto& step : script.steps_) {
    switch (step.kind) {
      case Script::Kind::kSend:
        if (!SendAll(fd, step.bytes)) return fail("send failed");
        break;
      case Script::Kind::kSendPacket: {
        const int seq = step.seq >= 0 ? step.seq : next_seq;
        if (!SendAll(fd, wire::Frame(static_cast<uint8_t>(seq), step.bytes)))
          return fail("send failed");
        // Sequence ids are one byte, so 255 is followed by 0.
        next_seq = (seq + 1) & 0xff;
        break;
      }
      case Script::Kind::kRead: {
        const auto deadline = Clock::now() + step.time;
        // Looks at the buffered bytes before waiting, since the packet may have arrived with an
        // earlier one. The inner block releases mu_ before ReadSome, which locks it again; holding
        // it across that call would deadlock.
        for (;;) {
          {
            std::lock_guard<std::mutex> lock(mu_);
            Received& r = received_[index];
            if (r.raw.size() - parsed >= 4) {
              const auto* h = reinterpret_cast<const unsigned char*>(r.raw.data() + parsed);
              // The length is three bytes, lowest first: 05 01 00 gives 5 + 256 = 261. The fourth
              // header byte is the sequence id.
              const size_t len = h[0] | (h[1] << 8) | (h[2] << 16);
              if (r.raw.size() - parsed >= 4 + len) {
                r.packets.push_back(r.raw.substr(parsed + 4, len));
                r.seqs.push_back(h[3]);
                // The reply continues the client's numbering: after a login with id 1, the next
                // SendPacket uses 2.
                next_seq = (h[3] + 1) & 0xff;
                parsed += 4 + len;
                break;
              }
            }
          }
          if (!WaitFor(fd, POLLIN, deadline)) return fail("no packet from the client in time");
          if (!ReadSome(fd, index)) return fail("the client closed before sending a packet");
        }
        break;
      }
      case Script::Kind::kSleep: {
        const auto until = Clock::now() + step.time;
        while (!stop_ && Clock::now() < until) std::this_thread::sleep_for(Millis(10));
        break;
      }
      case Script::Kind::kClose:
        return finish();
      case Script::Kind::kReset: {
        // With a linger time of zero, the close that Serve makes after Play returns sends a RST
        // instead of a FIN.
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        return;
      }
      case Script::Kind::kHold:
        return drain(Clock::now() + step.time);
    }
    if (stop_) return;
  }
  finish();
}

void FakeServer::Serve() {
  for (size_t i = 0; i < scripts_.size() && !stop_; ++i) {
    int fd = -1;
    while (fd < 0 && !stop_) {
      // The short deadline just brings the loop back to check stop_. The accept may still fail
      // after a successful wait, and fd then stays negative and the loop tries again.
      if (!WaitFor(listen_fd_, POLLIN, Clock::now() + Millis(50))) continue;
      fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    }
    if (fd < 0) break;
    ++accepted_;
    Play(fd, scripts_[i], i);
    close(fd);
  }
  // Later connection attempts are refused rather than left waiting.
  close(listen_fd_);
  // Keeps the destructor from closing this number again after it may have been reused. done_ is
  // set last, so once WaitDone returns true the port already refuses.
  listen_fd_ = -1;
  done_ = true;
}

}  // namespace tavrick::testing
