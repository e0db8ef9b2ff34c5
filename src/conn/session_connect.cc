// Opening a session: one connection, whose greeting the tool looks at on the
// library's own socket before the library answers it.
//
// The library connects without blocking and hands control back whenever it
// waits. While it waits for the TCP connect or for the greeting, nothing of
// ours has been sent: the tool peeks at the greeting there, decides, sets
// the options that follow from it, and only then lets the library go on; a
// refused greeting closes the handle before any byte of ours leaves.
#include <errmsg.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "conn/client_plugins.h"
#include "conn/errors.h"
#include "conn/greeting.h"
#include "conn/native_fallback.h"
#include "conn/poll_until.h"
#include "conn/session.h"
#include "dsn/collations.h"
#include "util/format.h"
#include "util/quote.h"

namespace tavrick::conn {
namespace {

unsigned WholeSeconds(int64_t ns) {
  // The library counts whole seconds: round up so a limit is never shortened
  // to zero (which would mean no limit at all).
  int64_t s = (ns + 999999999) / 1000000000;
  return s > 0xffffffffLL ? 0xffffffffu : static_cast<unsigned>(s);
}

std::string AllowedAuthMethods(const dsn::DsnConfig& c) {
  std::string list = "caching_sha2_password,sha256_password";
  if (c.allowNativePasswords) list += ",mysql_native_password";
  if (c.allowCleartextPasswords) list += ",mysql_clear_password";
  if (c.allowOldPasswords) list += ",mysql_old_password";
  return list;
}

bool MethodAllowed(const dsn::DsnConfig& c, const std::string& method) {
  std::string list = "," + AllowedAuthMethods(c) + ",";
  return list.find("," + method + ",") != std::string::npos;
}

// -1 stands for no deadline.
int64_t DeadlineAfter(int64_t from_ms, int64_t ns) { return ns > 0 ? from_ms + (ns + 999999) / 1000000 : -1; }

int64_t Earlier(int64_t a, int64_t b) { return a < 0 ? b : b < 0 ? a : std::min(a, b); }

std::string ConnectWhat(const Endpoint& ep) {
  if (ep.unix_socket) return "connect unix " + ep.path;
  std::string host = ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host;
  return "connect tcp " + host + ":" + std::to_string(ep.port);
}

// The library words a failed connect as "... (N)", N being the system's
// error number (getaddrinfo's for an unknown host). Gives N, or -1.
long ConnectErrno(const std::string& message) {
  size_t open = message.rfind('(');
  if (message.empty() || message.back() != ')' || open == std::string::npos) return -1;
  std::string digits = message.substr(open + 1, message.size() - open - 2);
  char* end = nullptr;
  long n = std::strtol(digits.c_str(), &end, 10);
  return digits.empty() || *end != '\0' ? -1 : n;
}

// The tool words a failed connect as the system does.
Status ConnectFailure(const Endpoint& ep, unsigned code, const std::string& message) {
  long n = ConnectErrno(message);
  if (n < 0) return Status::Error(message, static_cast<int>(code));
  if (code == CR_UNKNOWN_HOST) return Status::Error("lookup " + ep.host + ": " + gai_strerror(static_cast<int>(n)));
  if (code == CR_CONNECTION_ERROR || code == CR_CONN_HOST_ERROR)
    return Status::Error(ConnectWhat(ep) + ": " + std::strerror(static_cast<int>(n)));
  return Status::Error(message, static_cast<int>(code));
}

// What the greeting decided for the login.
struct LoginPlan {
  bool server_tls = false;
  bool use_tls = false;
  std::string seed;  // kept for the native fallback while the login runs
};

// Reads the method named by a request to switch methods waiting on the
// socket, if that is what waits there. Only plain connections show it.
void NoteSwitchRequest(int fd, std::string& method) {
  Result<std::optional<std::string>> packet = PeekPacket(fd);
  if (!packet.ok() || !*packet) return;
  const std::string& p = **packet;
  // 0xfe alone is the old short-scramble request, not a named method.
  if (p.size() > 1 && static_cast<unsigned char>(p[0]) == 0xfe) method = std::string(p.c_str() + 1);
}

Status UnsupportedMethod(const std::string& method) {
  return Status::Error("this authentication plugin is not supported: " + Quote(method), CR_PLUGIN_NOT_ALLOWED);
}

class Login {
 public:
  Login(MYSQL* m, const dsn::DsnConfig& c, const Endpoint& ep, const dsn::Collation& collation, Diag& diag,
        StopGuard* cut)
      : m_(m), c_(c), ep_(ep), collation_(collation), diag_(diag), cut_(cut) {}

  Status Run();

 private:
  Status SetOptions();
  // Waits for the whole greeting at the library's first wait (the TCP
  // connect, or the greeting itself), then decides. Sets handed_over when
  // the library must see the wait's outcome itself (a failed connect).
  Status CheckGreeting(int status, bool& handed_over);
  Status Decide(const Greeting& greeting);
  Status GreetingFailure(const std::string& why);
  // The greeting's checks made after the library took it unseen.
  Status CheckLate();
  Status Failure(const std::optional<LoginPlan>& plan, const std::string& switch_method);

  MYSQL* m_;
  const dsn::DsnConfig& c_;
  const Endpoint& ep_;
  const dsn::Collation& collation_;
  Diag& diag_;
  StopGuard* cut_;  // holds the socket while the login waits (Session::Open)
  MethodRefusal refusal_;
  // The methods the library may look up: those the tool uses, and the
  // refusals of those it does not.
  std::string library_methods_;
  std::optional<LoginPlan> plan_;
  int64_t connect_deadline_ = -1;
  int64_t greeting_deadline_ = -1;
  bool connected_ = false;
  bool late_ = false;
};

Status Login::SetOptions() {
  const dsn::DsnConfig& c = c_;
  unsigned protocol = ep_.unix_socket ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m_, MYSQL_OPT_PROTOCOL, &protocol);
  if (ep_.family == AF_INET) mysql_optionsv(m_, MYSQL_OPT_BIND, "0.0.0.0");
  if (ep_.family == AF_INET6) mysql_optionsv(m_, MYSQL_OPT_BIND, "::");
  // The library bounds its login reads by the connect timeout only, not by
  // the read timeout: without a connect timeout of its own, a read timeout
  // stands in, or a server that greets and then stops answering would hold
  // the tool for ever.
  if (c.timeoutNs > 0 || c.readTimeoutNs > 0) {
    unsigned t = WholeSeconds(c.timeoutNs > 0 ? c.timeoutNs : c.readTimeoutNs);
    mysql_optionsv(m_, MYSQL_OPT_CONNECT_TIMEOUT, &t);
  }
  if (c.readTimeoutNs > 0) {
    unsigned t = WholeSeconds(c.readTimeoutNs);
    mysql_optionsv(m_, MYSQL_OPT_READ_TIMEOUT, &t);
  }
  if (c.writeTimeoutNs > 0) {
    unsigned t = WholeSeconds(c.writeTimeoutNs);
    mysql_optionsv(m_, MYSQL_OPT_WRITE_TIMEOUT, &t);
  }
  unsigned local_infile = c.allowAllFiles ? 1 : 0;
  mysql_optionsv(m_, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  my_bool off = 0, on = 1;
  mysql_optionsv(m_, MYSQL_OPT_RECONNECT, &off);
  // The refusals go on the list of allowed methods as well: the library
  // consults the list before it looks a method up.
  refusal_.clear_text_allowed = c.allowCleartextPasswords;
  Result<std::string> refused = UseMethodRefusals(m_, refusal_);
  if (!refused.ok()) return refused.status();
  library_methods_ = AllowedAuthMethods(c);
  if (!refused->empty()) library_methods_ += "," + *refused;
  mysql_optionsv(m_, MARIADB_OPT_RESTRICTED_AUTH, library_methods_.c_str());
  std::string charset(collation_.charset);
  mysql_optionsv(m_, MYSQL_SET_CHARSET_NAME, charset.c_str());
  // Encryption as the library alone would do it, for a greeting the library
  // takes before the tool sees it; the greeting check refines it.
  if (c.tls != dsn::TlsMode::kOff) {
    my_bool verify = c.tls == dsn::TlsMode::kVerified;
    mysql_optionsv(m_, MYSQL_OPT_SSL_ENFORCE, &on);
    mysql_optionsv(m_, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  }
  // Names the tool to the server's processlist and performance_schema
  // (session_connect_attrs), beside the library's own attributes.
  mysql_optionsv(m_, MYSQL_OPT_CONNECT_ATTR_ADD, "program_name", "tavrick-unifier");
  mysql_optionsv(m_, MYSQL_OPT_CONNECT_ATTR_ADD, "program_version", TAVRICK_VERSION);
  mysql_optionsv(m_, MYSQL_OPT_NONBLOCK, 0);
  return Status();
}

Status Login::GreetingFailure(const std::string& why) {
  std::string message = "read greeting: " + why;
  TAVRICK_DIAG(diag_, message);
  return Status::Error(message);
}

Status Login::CheckGreeting(int status, bool& handed_over) {
  int fd = mysql_get_socket(m_);
  if (!connected_ && (status & MYSQL_WAIT_WRITE)) {
    pollfd p{fd, POLLOUT, 0};
    int n = PollUntil(p, connect_deadline_);
    if (n == 0) return Status::Error(ConnectWhat(ep_) + ": i/o timeout");
    if (n < 0) return Status::Error(ConnectWhat(ep_) + ": " + std::strerror(errno));
    if (p.revents & (POLLERR | POLLHUP)) {
      // Failed: the library reads why, and tries the host's next address.
      handed_over = true;
      return Status();
    }
  }
  if (!connected_) {
    connected_ = true;
    greeting_deadline_ = Earlier(connect_deadline_, DeadlineAfter(NowMs(), c_.readTimeoutNs));
  }
  for (bool last_look = false;; ) {
    Result<std::optional<std::string>> packet = PeekPacket(fd);
    if (!packet.ok()) return GreetingFailure(packet.status().message());
    if (*packet) {
      Result<Greeting> greeting = ParseGreeting(**packet);
      if (!greeting.ok()) return greeting.status();
      return Decide(*greeting);
    }
    if (last_look) return GreetingFailure("unexpected end of stream");
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    int n = PollUntil(p, greeting_deadline_);
    if (n == 0) return GreetingFailure("i/o timeout");
    if (n < 0) return GreetingFailure(std::strerror(errno));
    // The stream ended: what arrived before the end is all there will be.
    last_look = p.revents & (POLLRDHUP | POLLHUP);
  }
}

Status Login::Decide(const Greeting& greeting) {
  const dsn::DsnConfig& c = c_;
  LoginPlan plan;
  plan.server_tls = greeting.capabilities & kCapSsl;
  if (c.tls == dsn::TlsMode::kVerified || c.tls == dsn::TlsMode::kSkipVerify) {
    if (!plan.server_tls && !c.allowFallbackToPlaintext)
      return Status::Error("TLS requested but server does not support TLS");
    plan.use_tls = plan.server_tls;
  } else if (c.tls == dsn::TlsMode::kPreferred) {
    plan.use_tls = plan.server_tls;
  }
  my_bool on = 1, off = 0;
  my_bool verify = plan.use_tls && c.tls == dsn::TlsMode::kVerified;
  mysql_optionsv(m_, MYSQL_OPT_SSL_ENFORCE, plan.use_tls ? &on : &off);
  mysql_optionsv(m_, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, verify ? &on : &off);

  if (!greeting.auth_plugin.empty() && !MethodAllowed(c, greeting.auth_plugin)) {
    TAVRICK_DIAG(diag_, "could not use requested auth plugin '" + greeting.auth_plugin +
                            "': this authentication plugin is not supported");
    plan.seed = greeting.seed;
    plan_ = std::move(plan);  // the seed's home for the rest of the login
    Status s = UseNativeFallback(m_, plan_->seed);
    if (!s.ok()) return s;
    std::string methods = library_methods_ + "," + kNativeFallbackMethod;
    mysql_optionsv(m_, MARIADB_OPT_RESTRICTED_AUTH, methods.c_str());
  } else {
    plan_ = std::move(plan);
  }

  return Status();
}

Status Login::Run() {
  Status options = SetOptions();
  if (!options.ok()) return options;
  connect_deadline_ = DeadlineAfter(NowMs(), c_.timeoutNs);
  unsigned long flags = 0;
  if (c_.clientFoundRows) flags |= CLIENT_FOUND_ROWS;
  if (c_.multiStatements) flags |= CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS;
  // Port and password are always passed: given 0 or NULL the library would
  // read MYSQL_TCP_PORT or MYSQL_PWD from the environment.
  const char* host = ep_.unix_socket ? "localhost" : ep_.host.c_str();
  const char* socket = ep_.unix_socket ? ep_.path.c_str() : nullptr;
  unsigned port = ep_.unix_socket ? 3306 : ep_.port;
  MYSQL* done = nullptr;
  int status = mysql_real_connect_start(&done, m_, host, c_.user.c_str(), c_.password.c_str(),
                                        c_.dbname.empty() ? nullptr : c_.dbname.c_str(), port, socket, flags);
  std::string switch_method;  // named by the server's last request to switch methods
  while (status != 0) {
    if (cut_) {
      // Held before the check: a PassBound after it shuts this socket
      // down, which ends the wait below.
      if (int fd = mysql_get_socket(m_); fd >= 0) cut_->Hold(fd);
      if (cut_->BoundPassed()) return Stopped();
    }
    if (!plan_ && mysql_get_server_info(m_) != nullptr) {
      // A unix socket connects at once, and a quick server's greeting can be
      // there before the library's first read: the library then answers it
      // before the tool gets control. Its checks are made afterwards.
      late_ = true;
      plan_ = LoginPlan{};
      plan_->server_tls = m_->server_capabilities & kCapSsl;
      plan_->use_tls = plan_->server_tls && c_.tls != dsn::TlsMode::kOff;
    }
    if (!plan_) {
      bool handed_over = false;
      Status s = CheckGreeting(status, handed_over);
      if (!s.ok()) return s;
      status = mysql_real_connect_cont(&done, m_, status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE));
      continue;
    }
    // The library's own waits, with the library's own bounds.
    int fd = mysql_get_socket(m_);
    short events = 0;
    if (status & MYSQL_WAIT_READ) events |= POLLIN;
    if (status & MYSQL_WAIT_WRITE) events |= POLLOUT;
    if (status & MYSQL_WAIT_EXCEPT) events |= POLLPRI;
    pollfd p{fd, events, 0};
    int timeout = (status & MYSQL_WAIT_TIMEOUT) ? static_cast<int>(mysql_get_timeout_value_ms(m_)) : -1;
    int n = PollUntil(p, timeout < 0 ? -1 : NowMs() + timeout);
    int happened = 0;
    if (n == 0) {
      happened = MYSQL_WAIT_TIMEOUT;
      errno = ETIMEDOUT;  // the library words a timeout with errno
    } else {
      if (p.revents & (POLLIN | POLLERR | POLLHUP)) happened |= MYSQL_WAIT_READ;
      if (p.revents & (POLLOUT | POLLERR | POLLHUP)) happened |= MYSQL_WAIT_WRITE;
      if (p.revents & POLLPRI) happened |= MYSQL_WAIT_EXCEPT;
    }
    if ((happened & MYSQL_WAIT_READ) && !plan_->use_tls) NoteSwitchRequest(fd, switch_method);
    status = mysql_real_connect_cont(&done, m_, happened);
  }
  if (!done) return Failure(plan_, switch_method);
  if (!plan_ || late_) return CheckLate();
  // A connection that had to be encrypted must be.
  if (plan_->use_tls && mysql_get_ssl_cipher(m_) == nullptr)
    return Status::Error("TLS requested but the connection is not encrypted");
  return Status();
}

Status Login::CheckLate() {
  // A protocol below 10 the library refuses itself.
  if (!(m_->server_capabilities & kCapProtocol41))
    return Status::Error("MySQL server does not support required protocol 41+");
  bool asked = c_.tls == dsn::TlsMode::kVerified || c_.tls == dsn::TlsMode::kSkipVerify;
  bool encrypted = mysql_get_ssl_cipher(m_) != nullptr;
  if (asked && !encrypted && !c_.allowFallbackToPlaintext)
    return Status::Error("TLS requested but server does not support TLS");
  if (c_.tls != dsn::TlsMode::kOff && (m_->server_capabilities & kCapSsl) && !encrypted)
    return Status::Error("TLS requested but the connection is not encrypted");
  return Status();
}

Status Login::Failure(const std::optional<LoginPlan>& plan, const std::string& switch_method) {
  unsigned code = mysql_errno(m_);
  std::string message = mysql_error(m_);
  if (!refusal_.method.empty()) return UnsupportedMethod(refusal_.method);
  if (code == CR_VERSION_ERROR)
    return Status::Error(StrFormat("unsupported protocol version %d. Version %d or higher is required",
                                   static_cast<int>(mysql_get_proto_info(m_)), 10));
  if (!plan) {
    // Only a connection that was made can be reset: the server took the
    // connect and dropped it before its greeting was read, and the reset
    // came before the tool looked at the connect's outcome.
    if ((code == CR_CONNECTION_ERROR || code == CR_CONN_HOST_ERROR) && ConnectErrno(message) == ECONNRESET)
      return GreetingFailure(std::strerror(ECONNRESET));
    return ConnectFailure(ep_, code, message);
  }
  if (code == CR_SSL_CONNECTION_ERROR && !plan->server_tls)
    return Status::Error("TLS requested but server does not support TLS");
  if (code == CR_PLUGIN_NOT_ALLOWED) {
    // A method with no refusal of the tool's (the native one when not
    // allowed, one the library does not know). The library's own text names
    // a stale buffer, not the method. The method is known when the request
    // waited on the socket for the library to read it; a reply quicker than
    // that, or one under TLS, is not seen.
    if (switch_method.empty())
      return Status::Error("the server asked for a login method this tool does not use", static_cast<int>(code));
    return UnsupportedMethod(switch_method);
  }
  if (code == CR_SERVER_LOST || code == CR_SERVER_LOST_EXTENDED || code == CR_SSL_CONNECTION_ERROR)
    TAVRICK_DIAG(diag_, message);
  if (code >= 2000) return Status::Error(message, static_cast<int>(code));
  // Errors before login carry no SQL state of the server's own.
  std::string state = mysql_sqlstate(m_);
  return ServerError(code, state == "HY000" ? "" : state, message);
}

}  // namespace

Status Session::Connect(StopGuard* cut) {
  const dsn::DsnConfig& c = config_;
  if (c.user.empty())
    return Status::Error(
        "empty database user name: refusing to log in as anyone else (give -vorn-db-username)");
  const dsn::Collation* collation = dsn::FindCollation(c.collation);
  if (!collation) return Status::Error("unknown collation");
  Result<Endpoint> ep = EndpointFor(c.net, c.addr);
  if (!ep.ok()) return ep.status();
  mysql_ = mysql_init(nullptr);
  if (!mysql_) return Status::Error("out of memory");
  return Login(mysql_, c, *ep, *collation, diag_, cut).Run();
}

Status Session::SendPingAhead() {
  if (broken_) return BadConnection();
  // Written without waiting: its OK is read in its turn like a statement's.
  if (mysql_->methods->db_command(mysql_, COM_PING, nullptr, 0, 1, nullptr) != 0) {
    Status failed = MysqlFailure();
    return broken_ ? BadConnection() : failed;
  }
  ++pending_;
  return Status();
}

Status Session::AfterLogin(const std::vector<std::string>* pass) {
  const dsn::DsnConfig& c = config_;
  const dsn::Collation* collation = dsn::FindCollation(c.collation);
  // The steps up to the ping, and the pass's set-up behind it, go in one
  // round trip, in the order they come; only a list of character sets to
  // try goes one at a time, each item waiting for the last one's answer.
  // A step's failure is the connect's, and what was sent behind it (reads
  // only) goes with the connection.
  enum class Step { kDone, kMaxPacket };
  std::vector<Step> steps;
  Status sent;
  auto send = [&](Step step, const std::string& sql) {
    if (sent.ok()) sent = SendAheadText(sql);
    if (sent.ok()) steps.push_back(step);
  };
  auto read = [&]() -> Status {
    for (Step step : steps) {
      if (step == Step::kDone) {
        Result<int64_t> done = ReadExecReply(nullptr);
        if (!done.ok()) return done.status();
        continue;
      }
      Result<std::unique_ptr<Rows>> rows = ReadQueryReply(nullptr);
      if (!rows.ok()) return rows.status();
      std::unique_ptr<KeptRows> kept = KeptRows::ReadWhole(**rows);
      if (!kept->Next()) {
        Status err = kept->ending();
        return err.ok() ? Status::Error("SELECT @@max_allowed_packet returned no row") : err;
      }
      const Value& v = kept->Row()[0];
      max_packet_ = (v.kind == ValueKind::kUint ? static_cast<int64_t>(v.u) : v.i) - 1;
    }
    steps.clear();
    return sent;
  };
  // The library announces only a character set's default collation (it
  // picks the login's collation byte from the character set's name after the
  // greeting, with no wait in between): any other is set here.
  if (!collation->charset_default)
    send(Step::kDone, StrFormat("SET NAMES %s COLLATE %s", std::string(collation->charset).c_str(),
                                std::string(collation->name).c_str()));
  max_packet_ = c.maxAllowedPacket;
  if (max_packet_ <= 0) send(Step::kMaxPacket, "SELECT @@max_allowed_packet");
  std::string assignments;
  const std::string* charsets = nullptr;
  for (const auto& [key, value] : c.serverVariables) {
    if (key == "charset") charsets = &value;
    else assignments += (assignments.empty() ? "SET " : ", ") + key + " = " + value;
  }
  if (charsets) {
    Status before = read();
    if (!before.ok()) return before;
    Status last;
    size_t start = 0;
    for (;;) {
      size_t comma = charsets->find(',', start);
      std::string item = charsets->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      last = RunText("SET NAMES " + item);
      if (last.ok() || comma == std::string::npos) break;
      start = comma + 1;
    }
    if (!last.ok()) return last;
  }
  if (!assignments.empty()) send(Step::kDone, assignments);
  if (sent.ok()) sent = SendPingAhead();
  if (sent.ok()) steps.push_back(Step::kDone);
  if (sent.ok() && pass) {
    // Reads only, answered whatever the steps before them did.
    for (const char* sql : {kServerInstanceQuery, kRollbackOnTimeoutQuery}) (void)SendAheadText(sql);
    for (const std::string& sql : *pass) (void)SendAheadText(sql);
  }
  Status ready = read();
  // Lost in the batch, it may have been lost at any of its reads, not at
  // the login's own steps: the session opens broken, nothing of the
  // caller's sent, and the caller takes another connection.
  if (!ready.ok() && pass && broken_ && lost_reply_) return Status();
  if (!ready.ok()) return ready;
  if (pass) ReadPassSetUp(*pass);
  return Status();
}

void Session::ReadPassSetUp(const std::vector<std::string>& queries) {
  // A reply that fails leaves its fact unknown, as the blocking reads do;
  // a connection lost here leaves the session broken, nothing of the
  // caller's sent on it.
  auto next = [&]() -> std::unique_ptr<KeptRows> {
    if (pending_ == 0 || broken_) return nullptr;
    Result<std::unique_ptr<Rows>> rows = ReadQueryReply(nullptr);
    if (!rows.ok()) return nullptr;
    std::unique_ptr<KeptRows> kept = KeptRows::ReadWhole(**rows);
    return kept->ending().ok() ? std::move(kept) : nullptr;
  };
  if (std::unique_ptr<KeptRows> rows = next()) instance_ = ServerInstanceFrom(*rows);
  // Asked once per connection, as ReadRollbackOnTimeout would.
  rollback_on_timeout_read_ = pending_ > 0 && !broken_;
  if (std::unique_ptr<KeptRows> rows = next()) rollback_on_timeout_ = RollbackOnTimeoutFrom(*rows);
  for (const std::string& sql : queries)
    if (std::unique_ptr<KeptRows> rows = next()) kept_.emplace_back(sql, std::move(rows));
  set_up_for_pass_ = !broken_;
}

}  // namespace tavrick::conn
