// A roundrobin TCP balancer on the loopback interface, in front of the
// nodes of a cluster, for trials of what a balancer does to the tool's
// lines: each new connection goes to the next server in turn, the first to
// the first, and a "timeout server" cuts a connection (both ends closed)
// whose server has sent nothing for that long once the client has spoken,
// as a balancer in TCP mode does: it cannot tell a COMMIT held by the
// cluster from an idle session.
//
//   balancer --to PORT[,PORT...] [--timeout-server-ms N] [--watch TEXT]
//            [--arm K[,K...]] [--hook CMD] [--max-seconds S] [--parent PID]
//
// --watch names a statement (its exact text, sent as a query or to be
// prepared); its K-th sending, counted over all connections, is armed when
// K is in --arm: CMD runs (sh -c) before the statement is passed on and
// again right after, the balancer waiting for it, with BALANCER_PHASE
// (before, after), BALANCER_PORT (the server's port), BALANCER_CONN_ID (the
// server's id of the session, from its greeting) and BALANCER_SEEN (K) in
// its environment. The time the hook takes is not counted against the
// timeout.
//
// Prints "listening 127.0.0.1:PORT" on stdout once it accepts connections,
// then a line per event: a connection and its server session, an armed
// statement, a cut, the bytes the server sent after an armed statement and
// how its connection ended. Exits on SIGTERM or SIGINT, after S seconds
// (default 3600), or when process PID is gone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

struct Pair {
  int number = 0;
  int client = -1, server = -1;
  int port = 0;
  long session = -1;            // the server's id of the session
  std::string unread;           // the client's bytes not yet split into packets
  bool spoken = false;          // the client has sent something
  int64_t server_last = 0;      // when the server last sent (or the connection began)
  int armed = 0;                // the armed statement sent on it (its K), 0: none
  uint64_t after_armed = 0;     // bytes the server sent since
  int64_t armed_at = 0;         // when it was passed on
  int64_t longest_silence = 0;  // the server's longest silence since, in ms
  std::string last_chunk;       // what the server sent last, since then
};

struct Balancer {
  std::vector<int> ports;
  size_t next = 0;
  int64_t timeout_ms = 0;
  std::string watch, hook;
  std::set<int> arm;
  int seen = 0;
  int accepted = 0;
  int listen_fd = -1;
  std::vector<Pair> pairs;

  void Log(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    putchar('\n');
    fflush(stdout);
  }

  void RunHook(const Pair& p, const char* phase) {
    if (hook.empty()) return;
    pid_t pid = fork();
    if (pid == 0) {
      setenv("BALANCER_PHASE", phase, 1);
      setenv("BALANCER_PORT", std::to_string(p.port).c_str(), 1);
      setenv("BALANCER_CONN_ID", std::to_string(p.session).c_str(), 1);
      setenv("BALANCER_SEEN", std::to_string(p.armed).c_str(), 1);
      execl("/bin/sh", "sh", "-c", hook.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      Log("hook %s for statement %d failed (status %d)", phase, p.armed, status);
    // The balancer's own stall is no server's silence.
    for (Pair& q : pairs) q.server_last = NowMs();
  }

  void Accept() {
    int client = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = ports[next++ % ports.size()];
    sockaddr_in a = Loopback(port);
    if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      Log("connection %d to %d refused: %s", accepted + 1, port, strerror(errno));
      if (server >= 0) close(server);
      close(client);
      ++accepted;
      return;
    }
    int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Pair p;
    p.number = ++accepted;
    p.client = client;
    p.server = server;
    p.port = port;
    p.server_last = NowMs();
    pairs.push_back(std::move(p));
  }

  // Splits the client's bytes into packets (3 bytes of length, a sequence
  // id, the payload; a query's payload is 0x03 and its text, a prepare's
  // 0x16 and its text) and counts the watched statement. True when the
  // chunk holds an armed one: the hook runs before it is passed on.
  bool Watch(Pair& p, const char* data, size_t n) {
    if (watch.empty()) return false;
    bool armed = false;
    p.unread.append(data, n);
    while (p.unread.size() >= 4) {
      size_t len = static_cast<unsigned char>(p.unread[0]) | static_cast<unsigned char>(p.unread[1]) << 8 |
                   static_cast<unsigned char>(p.unread[2]) << 16;
      if (p.unread.size() < 4 + len) break;
      bool text = len > 0 && p.unread[3] == 0 && (p.unread[4] == '\x03' || p.unread[4] == '\x16');
      if (text && len == 1 + watch.size() && p.unread.compare(5, len - 1, watch) == 0 && arm.count(++seen)) {
        p.armed = seen;
        p.after_armed = 0;
        p.longest_silence = 0;
        p.last_chunk.clear();
        armed = true;
        Log("statement %d on connection %d (server %d, session %ld): armed", seen, p.number, p.port, p.session);
      }
      p.unread.erase(0, 4 + len);
    }
    return armed;
  }

  bool FromClient(Pair& p) {
    char buf[65536];
    ssize_t n = recv(p.client, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
      End(p, "the client closed");
      return false;
    }
    p.spoken = true;
    bool armed = Watch(p, buf, static_cast<size_t>(n));
    if (armed) RunHook(p, "before");
    if (!SendAll(p.server, buf, static_cast<size_t>(n))) {
      End(p, "the server is gone");
      return false;
    }
    if (armed) {
      p.armed_at = NowMs();
      RunHook(p, "after");
    }
    return true;
  }

  bool FromServer(Pair& p) {
    char buf[65536];
    ssize_t n = recv(p.server, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
      End(p, "the server closed");
      return false;
    }
    // The greeting: protocol version 10, the server's version ending in
    // NUL, then the session's id in 4 bytes.
    if (p.session < 0 && n > 6 && buf[4] == 10) {
      const char* end = static_cast<const char*>(memchr(buf + 5, 0, static_cast<size_t>(n) - 5));
      if (end && end + 5 <= buf + n) {
        const auto* id = reinterpret_cast<const unsigned char*>(end + 1);
        p.session = id[0] | id[1] << 8 | id[2] << 16 | static_cast<long>(id[3]) << 24;
        Log("connection %d to %d: session %ld", p.number, p.port, p.session);
      }
    }
    int64_t now = NowMs();
    if (p.armed) {
      p.after_armed += static_cast<uint64_t>(n);
      p.longest_silence = std::max(p.longest_silence, now - std::max(p.server_last, p.armed_at));
      p.last_chunk.assign(buf, static_cast<size_t>(n));
    }
    p.server_last = now;
    if (!SendAll(p.client, buf, static_cast<size_t>(n))) {
      End(p, "the client is gone");
      return false;
    }
    return true;
  }

  // The error a server's last chunk ends in, if it is one packet of its
  // own (what a server sends before it closes): 0xFF, the code in 2 bytes,
  // '#' and the state in 5, the message.
  static std::string LastError(const std::string& chunk) {
    if (chunk.size() < 13 || static_cast<unsigned char>(chunk[4]) != 0xFF) return "";
    size_t len = static_cast<unsigned char>(chunk[0]) | static_cast<unsigned char>(chunk[1]) << 8 |
                 static_cast<unsigned char>(chunk[2]) << 16;
    if (len + 4 != chunk.size()) return "";
    int code = static_cast<unsigned char>(chunk[5]) | static_cast<unsigned char>(chunk[6]) << 8;
    return ", its last packet error " + std::to_string(code) + ": " + chunk.substr(13);
  }

  void End(Pair& p, const char* how) {
    if (p.armed) {
      int64_t silence = std::max(p.longest_silence, NowMs() - std::max(p.server_last, p.armed_at));
      Log("connection %d (statement %d): %s, %llu bytes from the server since the statement, its longest silence "
          "%lld ms%s", p.number, p.armed, how, static_cast<unsigned long long>(p.after_armed),
          static_cast<long long>(silence), LastError(p.last_chunk).c_str());
    }
    close(p.client);
    close(p.server);
    p.client = p.server = -1;
  }

  void CutSilent() {
    int64_t now = NowMs();
    for (Pair& p : pairs) {
      if (p.client < 0 || timeout_ms <= 0 || !p.spoken || now - p.server_last < timeout_ms) continue;
      Log("cut connection %d (server %d, session %ld): nothing from the server for %lld ms", p.number, p.port,
          p.session, static_cast<long long>(now - p.server_last));
      End(p, "cut by the timeout");
    }
  }

  void Serve(int64_t deadline_ms, pid_t parent) {
    while (!g_stop && NowMs() < deadline_ms && (parent <= 0 || kill(parent, 0) == 0 || errno != ESRCH)) {
      std::vector<pollfd> fds{{listen_fd, POLLIN, 0}};
      for (const Pair& p : pairs) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
      int ready = poll(fds.data(), fds.size(), 20);
      if (ready > 0) {
        // Pairs accepted now are polled from the next round on.
        size_t polled = pairs.size();
        if (fds[0].revents) Accept();
        for (size_t i = 0; i < polled; ++i) {
          Pair& p = pairs[i];
          if (p.client >= 0 && fds[1 + 2 * i].revents && !FromClient(p)) continue;
          if (p.client >= 0 && fds[2 + 2 * i].revents) FromServer(p);
        }
      }
      CutSilent();
      std::erase_if(pairs, [](const Pair& p) { return p.client < 0; });
    }
  }
};

[[noreturn]] void Usage(const char* why) {
  fprintf(stderr, "balancer: %s\nusage: balancer --to PORT[,PORT...] [--timeout-server-ms N] [--watch TEXT]\n"
                  "                [--arm K[,K...]] [--hook CMD] [--max-seconds S] [--parent PID]\n", why);
  exit(2);
}

std::vector<long> Numbers(const char* text) {
  std::vector<long> out;
  std::string s(text);
  size_t at = 0;
  while (at <= s.size()) {
    size_t comma = s.find(',', at);
    std::string item = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    char* end = nullptr;
    long v = strtol(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || v <= 0) Usage(("not a number: " + item).c_str());
    out.push_back(v);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Balancer b;
  int64_t max_seconds = 3600;
  pid_t parent = 0;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) Usage(("no value for " + flag).c_str());
    const char* value = argv[++i];
    if (flag == "--to") {
      for (long p : Numbers(value)) b.ports.push_back(static_cast<int>(p));
    } else if (flag == "--timeout-server-ms") {
      b.timeout_ms = strtoll(value, nullptr, 10);
    } else if (flag == "--watch") {
      b.watch = value;
    } else if (flag == "--arm") {
      for (long k : Numbers(value)) b.arm.insert(static_cast<int>(k));
    } else if (flag == "--hook") {
      b.hook = value;
    } else if (flag == "--max-seconds") {
      max_seconds = strtoll(value, nullptr, 10);
    } else if (flag == "--parent") {
      parent = static_cast<pid_t>(strtol(value, nullptr, 10));
    } else {
      Usage(("unknown option " + flag).c_str());
    }
  }
  if (b.ports.empty()) Usage("no --to");
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  signal(SIGPIPE, SIG_IGN);
  b.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  if (b.listen_fd < 0 || bind(b.listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(b.listen_fd, 64) != 0 || getsockname(b.listen_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    perror("balancer: listen");
    return 1;
  }
  b.Log("listening 127.0.0.1:%d", ntohs(a.sin_port));
  b.Serve(NowMs() + max_seconds * 1000, parent);
  for (Pair& p : b.pairs)
    if (p.client >= 0) b.End(p, "the balancer stopped");
  return 0;
}
