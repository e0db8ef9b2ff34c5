// A TCP proxy on the loopback interface that holds back every chunk it reads
// for a fixed time before passing it on, in each direction: the network
// distance of a database one hop away, without a second machine. Each chunk
// leaves at its own arrival time plus the delay, so a client with many
// statements in flight pays one round trip for all of them, as on a real
// link; nothing else is throttled.
//
//   delay_proxy --to [127.x.x.x:]PORT --delay-us N [--listen-port P]
//               [--max-seconds S] [--parent PID]
//
// Prints "listening 127.0.0.1:PORT" on stdout once it accepts connections.
// Exits on SIGTERM or SIGINT, after S seconds (default 3600), when process
// PID is gone, or when its stdin is a pipe or socket that closes; then
// prints one line of counts on stderr: connections, chunks and bytes each
// way, how late chunks left past their due time (the proxy's own error),
// and its CPU time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <string>
#include <vector>

namespace {

constexpr size_t kReadSize = 64 * 1024;
// Above this many bytes queued in one direction the proxy stops reading from
// that side until the other side has taken some, so a slow reader cannot make
// it buffer without bound.
constexpr size_t kMaxQueued = 16 * 1024 * 1024;

int64_t Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// Lateness of chunks leaving, in microseconds: 10 µs buckets up to 20 ms,
// then one overflow bucket; enough for percentiles without keeping samples.
class Lateness {
 public:
  void Add(int64_t late_ns) {
    int64_t us = std::max<int64_t>(late_ns, 0) / 1000;
    max_us_ = std::max(max_us_, us);
    ++buckets_[std::min<size_t>(static_cast<size_t>(us / 10), buckets_.size() - 1)];
    ++count_;
  }
  // Upper edge of the bucket holding the q-th quantile.
  int64_t Quantile(double q) const {
    if (count_ == 0) return 0;
    uint64_t want = static_cast<uint64_t>(q * static_cast<double>(count_ - 1)) + 1, seen = 0;
    for (size_t i = 0; i < buckets_.size(); ++i) {
      seen += buckets_[i];
      if (seen >= want) return i + 1 == buckets_.size() ? max_us_ : static_cast<int64_t>(i + 1) * 10;
    }
    return max_us_;
  }
  int64_t Max() const { return max_us_; }

 private:
  std::array<uint64_t, 2001> buckets_{};
  uint64_t count_ = 0;
  int64_t max_us_ = 0;
};

struct Chunk {
  int64_t due;
  std::string data;  // empty: the sender closed its side
  size_t sent = 0;
  bool late_counted = false;
};

// One direction of a connection: what was read from `from` and waits to be
// written to `to`.
struct Way {
  int from = -1, to = -1;
  std::deque<Chunk> queue;
  size_t queued = 0;
  bool read_closed = false;   // EOF read from `from`
  bool write_closed = false;  // EOF passed on to `to`
  bool blocked = false;       // `to` would block: wait for EPOLLOUT
  uint64_t chunks = 0, bytes = 0;
};

struct Conn;
// What an epoll event points at: one socket of a connection.
struct Side {
  Conn* conn;
  int fd;
  uint32_t events = 0;    // the interest epoll has now
  bool detached = false;  // both ways through this socket are done
};

struct Conn {
  Way up, down;  // up: client to server
  Side client_side, server_side;
  bool dead = false;
};

struct Proxy {
  int ep = -1;
  int64_t delay_ns = 0;
  std::list<Conn> conns;
  Lateness lateness;   // sent past due
  Lateness read_wait;  // read past arrival
  // How long a timed wait overshoots, learned as it runs: the proxy wakes
  // that much before a chunk is due and polls the rest of the way.
  int64_t early_ns = 50000;
  uint64_t accepted = 0, chunks_up = 0, chunks_down = 0, bytes_up = 0, bytes_down = 0;
  sockaddr_in target{};
};

// TCP_NODELAY, and the kernel's receive time on every read: a chunk is due
// a delay after it arrived, not after the proxy woke up to read it.
void SetUpSocket(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
}

// The offset from the kernel's receive stamps (wall clock) to the monotonic
// clock the proxy schedules by.
int64_t g_realtime_to_mono = 0;
void CalibrateClocks() {
  timespec r, m;
  clock_gettime(CLOCK_REALTIME, &r);
  clock_gettime(CLOCK_MONOTONIC, &m);
  g_realtime_to_mono = (int64_t{m.tv_sec} - r.tv_sec) * 1000000000 + (m.tv_nsec - r.tv_nsec);
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The epoll interest of one socket follows from the two ways it takes part in:
// read while its outgoing way is open and not over its limit, wait for
// writability while its incoming way is blocked.
void Watch(Proxy& p, Conn& c, Side& s, int op) {
  if (s.detached) return;
  const Way& out = s.fd == c.up.from ? c.up : c.down;  // read from s
  const Way& in = s.fd == c.up.to ? c.up : c.down;     // written to s
  epoll_event ev{};
  ev.data.ptr = &s;
  if (!out.read_closed && out.queued < kMaxQueued) ev.events |= EPOLLIN;
  if (in.blocked) ev.events |= EPOLLOUT;
  if (op == EPOLL_CTL_MOD && ev.events == s.events) return;  // one system call less per chunk
  s.events = ev.events;
  epoll_ctl(p.ep, op, s.fd, &ev);
}

void Rewatch(Proxy& p, Conn& c) {
  Watch(p, c, c.client_side, EPOLL_CTL_MOD);
  Watch(p, c, c.server_side, EPOLL_CTL_MOD);
}

void Kill(Proxy& p, Conn& c) {
  if (c.dead) return;
  c.dead = true;
  for (Side* s : {&c.client_side, &c.server_side})
    if (!s->detached) epoll_ctl(p.ep, EPOLL_CTL_DEL, s->fd, nullptr);
  close(c.client_side.fd);
  close(c.server_side.fd);
  p.chunks_up += c.up.chunks;
  p.bytes_up += c.up.bytes;
  p.chunks_down += c.down.chunks;
  p.bytes_down += c.down.bytes;
}

void Accept(Proxy& p, int listener) {
  for (;;) {
    int cfd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (cfd < 0) return;
    // Connecting on the loopback interface answers at once, so a blocking
    // connect costs nothing and keeps the state machine small.
    int sfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sfd < 0 || connect(sfd, reinterpret_cast<const sockaddr*>(&p.target), sizeof p.target) != 0) {
      std::fprintf(stderr, "delay_proxy: connect to the server: %s\n", std::strerror(errno));
      if (sfd >= 0) close(sfd);
      close(cfd);
      continue;
    }
    SetNonBlocking(sfd);
    SetUpSocket(cfd);
    SetUpSocket(sfd);
    Conn& c = p.conns.emplace_back();
    c.up.from = cfd;
    c.up.to = sfd;
    c.down.from = sfd;
    c.down.to = cfd;
    c.client_side = {&c, cfd};
    c.server_side = {&c, sfd};
    Watch(p, c, c.client_side, EPOLL_CTL_ADD);
    Watch(p, c, c.server_side, EPOLL_CTL_ADD);
    ++p.accepted;
  }
}

// Reads what `w.from` has, each read one chunk due at now + delay.
void ReadWay(Proxy& p, Conn& c, Way& w) {
  static char buf[kReadSize];
  alignas(cmsghdr) static char control[CMSG_SPACE(sizeof(timespec))];
  while (!w.read_closed && w.queued < kMaxQueued) {
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(w.from, &msg, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) Kill(p, c);
      return;
    }
    int64_t now = Now(), arrived = now;
    for (cmsghdr* h = CMSG_FIRSTHDR(&msg); h; h = CMSG_NXTHDR(&msg, h)) {
      if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts;
        std::memcpy(&ts, CMSG_DATA(h), sizeof ts);
        // Never later than now: the stamp is of the last segment read.
        arrived = std::min(now, int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec + g_realtime_to_mono);
      }
    }
    p.read_wait.Add(now - arrived);
    int64_t due = arrived + p.delay_ns;
    if (n == 0) {
      w.read_closed = true;
      w.queue.push_back({due, {}});
      return;
    }
    w.queue.push_back({due, std::string(buf, static_cast<size_t>(n))});
    w.queued += static_cast<size_t>(n);
    ++w.chunks;
    w.bytes += static_cast<uint64_t>(n);
  }
}

// Writes the chunks of `w` that are due, in order.
void FlushWay(Proxy& p, Conn& c, Way& w, int64_t now) {
  while (!w.blocked && !w.queue.empty() && w.queue.front().due <= now) {
    Chunk& k = w.queue.front();
    if (!k.late_counted) {
      p.lateness.Add(now - k.due);
      k.late_counted = true;
    }
    if (k.data.empty()) {
      shutdown(w.to, SHUT_WR);
      w.write_closed = true;
      w.queue.pop_front();
      continue;
    }
    ssize_t n = send(w.to, k.data.data() + k.sent, k.data.size() - k.sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        w.blocked = true;
        return;
      }
      Kill(p, c);
      return;
    }
    k.sent += static_cast<size_t>(n);
    w.queued -= static_cast<size_t>(n);
    if (k.sent == k.data.size()) w.queue.pop_front();
  }
}

bool ParseTarget(const char* text, sockaddr_in& out) {
  std::string host = "127.0.0.1", port = text;
  if (const char* colon = std::strrchr(text, ':')) {
    host.assign(text, colon);
    port = colon + 1;
  }
  char* end = nullptr;
  long n = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || n < 1 || n > 65535) return false;
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(n));
  if (inet_pton(AF_INET, host.c_str(), &out.sin_addr) != 1) return false;
  // Loopback only: 127.0.0.0/8.
  return (ntohl(out.sin_addr.s_addr) >> 24) == 127;
}

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "delay_proxy: %s\nusage: delay_proxy --to [127.x.x.x:]PORT --delay-us N "
               "[--listen-port P] [--max-seconds S] [--parent PID]\n",
               why);
  std::exit(2);
}

long NumberArg(const char* text, const char* name, long lo, long hi) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno || *text == '\0' || *end != '\0' || v < lo || v > hi) Usage((std::string("bad ") + name).c_str());
  return v;
}

void Report(const Proxy& p) {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  char line[640];
  int n = std::snprintf(
      line, sizeof line,
      "delay_proxy: connections %llu chunks_up %llu chunks_down %llu bytes_up %llu bytes_down %llu "
      "late_p50_us %lld late_p99_us %lld late_max_us %lld read_wait_p50_us %lld read_wait_p99_us %lld "
      "early_us %lld user_s %.3f sys_s %.3f\n",
      static_cast<unsigned long long>(p.accepted), static_cast<unsigned long long>(p.chunks_up),
      static_cast<unsigned long long>(p.chunks_down), static_cast<unsigned long long>(p.bytes_up),
      static_cast<unsigned long long>(p.bytes_down), static_cast<long long>(p.lateness.Quantile(0.5)),
      static_cast<long long>(p.lateness.Quantile(0.99)), static_cast<long long>(p.lateness.Max()),
      static_cast<long long>(p.read_wait.Quantile(0.5)), static_cast<long long>(p.read_wait.Quantile(0.99)),
      static_cast<long long>(p.early_ns / 1000),
      static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6,
      static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) / 1e6);
  if (n > 0) (void)!write(2, line, std::min(static_cast<size_t>(n), sizeof line - 1));
}

}  // namespace

int main(int argc, char** argv) {
  Proxy p;
  const char* to = nullptr;
  long delay_us = -1, listen_port = 0, max_seconds = 3600, parent = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) Usage(("missing value of " + a).c_str());
    const char* v = argv[++i];
    if (a == "--to") to = v;
    else if (a == "--delay-us") delay_us = NumberArg(v, "--delay-us", 0, 10000000);
    else if (a == "--listen-port") listen_port = NumberArg(v, "--listen-port", 0, 65535);
    else if (a == "--max-seconds") max_seconds = NumberArg(v, "--max-seconds", 1, 7 * 86400);
    else if (a == "--parent") parent = NumberArg(v, "--parent", 1, 1L << 30);
    else Usage(("unknown option " + a).c_str());
  }
  if (!to || delay_us < 0) Usage("--to and --delay-us are required");
  if (!ParseTarget(to, p.target)) Usage("the target must be a port on 127.0.0.0/8");
  p.delay_ns = delay_us * 1000;
  CalibrateClocks();

  // Wake-ups as close to the due time as the kernel can: the default slack of
  // 50 µs would be a tenth of a 0.5 ms delay.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;  // no SA_RESTART: the wait returns at once
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in la{};
  la.sin_family = AF_INET;
  la.sin_port = htons(static_cast<uint16_t>(listen_port));
  la.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof la;
  if (bind(listener, reinterpret_cast<sockaddr*>(&la), sizeof la) != 0 || listen(listener, 64) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&la), &len) != 0) {
    std::fprintf(stderr, "delay_proxy: listen: %s\n", std::strerror(errno));
    return 1;
  }
  p.ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event lev{};
  lev.events = EPOLLIN;
  lev.data.ptr = nullptr;
  epoll_ctl(p.ep, EPOLL_CTL_ADD, listener, &lev);
  // Stdin closing ends the proxy only where it can close: a pipe or a socket
  // (a script's background job gets /dev/null, which reads as closed at once).
  static Side stdin_side{nullptr, 0};
  struct stat st {};
  if (fstat(0, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
    epoll_event sev{};
    sev.events = EPOLLIN;
    sev.data.ptr = &stdin_side;
    epoll_ctl(p.ep, EPOLL_CTL_ADD, 0, &sev);
  }
  char ready[64];
  int rn = std::snprintf(ready, sizeof ready, "listening 127.0.0.1:%u\n", ntohs(la.sin_port));
  (void)!write(1, ready, static_cast<size_t>(rn));

  const int64_t deadline = Now() + int64_t{max_seconds} * 1000000000;
  int64_t next_parent_check = 0;
  std::vector<epoll_event> events(64);
  while (!g_stop) {
    int64_t now = Now();
    if (now >= deadline) break;
    if (parent && now >= next_parent_check) {
      if (kill(static_cast<pid_t>(parent), 0) != 0 && errno == ESRCH) break;
      next_parent_check = now + 1000000000;
    }
    int64_t wake = std::min(deadline, parent ? next_parent_check : deadline);
    for (auto it = p.conns.begin(); it != p.conns.end();) {
      Conn& c = *it;
      for (Way* w : {&c.up, &c.down}) {
        bool was_full = w->queued >= kMaxQueued;
        FlushWay(p, c, *w, now);
        if (c.dead) break;
        if (w->blocked || (was_full && w->queued < kMaxQueued)) Rewatch(p, c);
        if (!w->blocked && !w->queue.empty()) wake = std::min(wake, w->queue.front().due);
      }
      if (!c.dead && c.up.write_closed && c.down.write_closed) Kill(p, c);
      if (c.dead) {
        it = p.conns.erase(it);
      } else {
        ++it;
      }
    }
    // Sleep until shortly before the next chunk is due, then poll without
    // sleeping: a sleeping thread on a virtual machine wakes tens of
    // microseconds late, a tenth of a 0.5 ms delay each way.
    const int64_t before = Now();
    const int64_t wait_ns = std::max<int64_t>(wake - before - p.early_ns, 0);
    timespec ts{static_cast<time_t>(wait_ns / 1000000000), static_cast<long>(wait_ns % 1000000000)};
    int n = epoll_pwait2(p.ep, events.data(), static_cast<int>(events.size()), &ts, nullptr);
    if (n == 0 && wait_ns > 0) {
      // A wait that ran out: learn its overshoot (slowly, bounded).
      int64_t over = std::clamp<int64_t>(Now() - before - wait_ns, 0, 300000);
      p.early_ns += (over * 3 / 2 - p.early_ns) / 16;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "delay_proxy: epoll: %s\n", std::strerror(errno));
      break;
    }
    for (int i = 0; i < n; ++i) {
      auto* s = static_cast<Side*>(events[i].data.ptr);
      if (s == nullptr) {
        Accept(p, listener);
        continue;
      }
      if (s == &stdin_side) {
        char b[256];
        if (read(0, b, sizeof b) <= 0) g_stop = 1;
        continue;
      }
      Conn& c = *s->conn;
      if (c.dead) continue;
      Way& out = s->fd == c.up.from ? c.up : c.down;
      Way& in = s->fd == c.up.to ? c.up : c.down;
      uint32_t e = events[i].events;
      if (e & EPOLLERR) {
        Kill(p, c);
        continue;
      }
      if ((e & EPOLLHUP) && out.read_closed) {
        // Nothing more comes from this socket. If its incoming way is done
        // too, the socket is finished while the other way may still carry
        // queued data; otherwise the peer reset it.
        if (!in.write_closed) {
          Kill(p, c);
          continue;
        }
        epoll_ctl(p.ep, EPOLL_CTL_DEL, s->fd, nullptr);
        s->detached = true;
        continue;
      }
      if (e & EPOLLOUT) in.blocked = false;
      if (e & (EPOLLIN | EPOLLHUP)) ReadWay(p, c, out);
      if (!c.dead) Rewatch(p, c);
    }
  }
  for (Conn& c : p.conns) Kill(p, c);
  Report(p);
  return 0;
}
