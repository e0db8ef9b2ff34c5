#include "conn/session.h"

#include <errmsg.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>

#include "dsn/collations.h"
#include "conn/errors.h"
#include "conn/greeting.h"
#include "conn/prepared_rows.h"
#include "conn/text_rows.h"
#include "util/format.h"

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

bool IsConnectionLoss(unsigned code) {
  return code == CR_SERVER_LOST || code == CR_SSL_CONNECTION_ERROR || code == 2055 /* lost, extended */;
}

// Size of a COM_STMT_EXECUTE packet's payload for these parameters.
size_t ExecutePacketSize(std::span<const Param> params) {
  size_t n = 1 + 4 + 1 + 4;
  if (!params.empty()) n += (params.size() + 7) / 8 + 1 + 2 * params.size();
  for (const Param& p : params) {
    if (p.kind != Param::Kind::kText) {
      n += 8;
      continue;
    }
    size_t len = p.text.size();
    n += len + (len < 251 ? 1 : len < 65536 ? 3 : len < 16777216 ? 4 : 9);
  }
  return n;
}

}  // namespace

Session::~Session() {
  for (auto& statement : statements_) mysql_stmt_close(statement->stmt);
  if (mysql_) mysql_close(mysql_);
}

Result<std::unique_ptr<Session>> Session::Open(const dsn::DsnConfig& config, Diag& diag) {
  std::unique_ptr<Session> s(new Session(config, diag));
  Status st = s->Connect();
  if (!st.ok()) return st;
  st = s->AfterLogin();
  if (!st.ok()) return st;
  return s;
}

Status Session::Connect() {
  const dsn::DsnConfig& c = config_;
  if (c.user.empty())
    return Status::Error(
        "empty database user name: refusing to log in as anyone else (give -vorn-db-username)");
  const dsn::Collation* collation = dsn::FindCollation(c.collation);
  if (!collation) return Status::Error("unknown collation");

  Result<Endpoint> ep = EndpointFor(c.net, c.addr);
  if (!ep.ok()) return ep.status();
  // Read the greeting first: the decisions below must be made before the
  // library sends any credential.
  Result<Greeting> greeting = ProbeGreeting(*ep, c.timeoutNs, c.readTimeoutNs);
  if (!greeting.ok()) return greeting.status();
  bool server_tls = greeting->capabilities & kCapSsl;
  bool use_tls = false;
  if (c.tls == dsn::TlsMode::kVerified || c.tls == dsn::TlsMode::kSkipVerify) {
    if (!server_tls && !c.allowFallbackToPlaintext)
      return Status::Error("TLS requested but server does not support TLS");
    use_tls = server_tls;
  } else if (c.tls == dsn::TlsMode::kPreferred) {
    use_tls = server_tls;
  }
  bool native_fallback = false;
  if (!greeting->auth_plugin.empty() && !MethodAllowed(c, greeting->auth_plugin)) {
    diag_.Log(__FILE__, __LINE__,
              "could not use requested auth plugin '" + greeting->auth_plugin +
                  "': this authentication plugin is not supported");
    native_fallback = true;
  }

  mysql_ = mysql_init(nullptr);
  if (!mysql_) return Status::Error("out of memory");
  unsigned protocol = ep->unix_socket ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  mysql_optionsv(mysql_, MYSQL_OPT_PROTOCOL, &protocol);
  if (ep->family == AF_INET) mysql_optionsv(mysql_, MYSQL_OPT_BIND, "0.0.0.0");
  if (ep->family == AF_INET6) mysql_optionsv(mysql_, MYSQL_OPT_BIND, "::");
  // The library bounds its login reads by the connect timeout only, not by
  // the read timeout: without a connect timeout of its own, a read timeout
  // stands in, or a server that greets and then stops answering would hold
  // the tool for ever.
  if (c.timeoutNs > 0 || c.readTimeoutNs > 0) {
    unsigned t = WholeSeconds(c.timeoutNs > 0 ? c.timeoutNs : c.readTimeoutNs);
    mysql_optionsv(mysql_, MYSQL_OPT_CONNECT_TIMEOUT, &t);
  }
  if (c.readTimeoutNs > 0) {
    unsigned t = WholeSeconds(c.readTimeoutNs);
    mysql_optionsv(mysql_, MYSQL_OPT_READ_TIMEOUT, &t);
  }
  if (c.writeTimeoutNs > 0) {
    unsigned t = WholeSeconds(c.writeTimeoutNs);
    mysql_optionsv(mysql_, MYSQL_OPT_WRITE_TIMEOUT, &t);
  }
  unsigned local_infile = c.allowAllFiles ? 1 : 0;
  mysql_optionsv(mysql_, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  my_bool off = 0, on = 1;
  mysql_optionsv(mysql_, MYSQL_OPT_RECONNECT, &off);
  std::string methods = AllowedAuthMethods(c);
  mysql_optionsv(mysql_, MARIADB_OPT_RESTRICTED_AUTH, methods.c_str());
  if (native_fallback) mysql_optionsv(mysql_, MYSQL_DEFAULT_AUTH, "mysql_native_password");
  std::string charset(collation->charset);
  mysql_optionsv(mysql_, MYSQL_SET_CHARSET_NAME, charset.c_str());
  if (use_tls) {
    mysql_optionsv(mysql_, MYSQL_OPT_SSL_ENFORCE, &on);
    my_bool verify = c.tls == dsn::TlsMode::kVerified ? 1 : 0;
    mysql_optionsv(mysql_, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  }
  unsigned long flags = 0;
  if (c.clientFoundRows) flags |= CLIENT_FOUND_ROWS;
  if (c.multiStatements) flags |= CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS;

  // Port and password are always passed: given 0 or NULL the library would
  // read MYSQL_TCP_PORT or MYSQL_PWD from the environment.
  const char* host = ep->unix_socket ? "localhost" : ep->host.c_str();
  const char* socket = ep->unix_socket ? ep->path.c_str() : nullptr;
  unsigned port = ep->unix_socket ? 3306 : ep->port;
  if (!mysql_real_connect(mysql_, host, c.user.c_str(), c.password.c_str(),
                          c.dbname.empty() ? nullptr : c.dbname.c_str(), port, socket, flags)) {
    unsigned code = mysql_errno(mysql_);
    std::string message = mysql_error(mysql_);
    if (code == CR_SSL_CONNECTION_ERROR && !server_tls)
      return Status::Error("TLS requested but server does not support TLS");
    if (code >= 2000) return Status::Error(message, static_cast<int>(code));
    // Errors before login carry no SQL state of the server's own.
    std::string state = mysql_sqlstate(mysql_);
    return ServerError(code, state == "HY000" ? "" : state, message);
  }
  // A connection that had to be encrypted must be.
  if (use_tls && mysql_get_ssl_cipher(mysql_) == nullptr)
    return Status::Error("TLS requested but the connection is not encrypted");
  return Status();
}

Status Session::AfterLogin() {
  const dsn::DsnConfig& c = config_;
  const dsn::Collation* collation = dsn::FindCollation(c.collation);
  if (!collation->charset_default) {
    Status s = RunText(StrFormat("SET NAMES %s COLLATE %s", std::string(collation->charset).c_str(),
                                 std::string(collation->name).c_str()));
    if (!s.ok()) return s;
  }
  max_packet_ = c.maxAllowedPacket;
  if (max_packet_ <= 0) {
    Result<std::unique_ptr<Rows>> rows = Query("SELECT @@max_allowed_packet", {});
    if (!rows.ok()) return rows.status();
    if (!(*rows)->Next()) {
      Status err = (*rows)->Err();
      return err.ok() ? Status::Error("SELECT @@max_allowed_packet returned no row") : err;
    }
    const Value& v = (*rows)->Row()[0];
    max_packet_ = (v.kind == ValueKind::kUint ? static_cast<int64_t>(v.u) : v.i) - 1;
    (*rows)->Close();
  }
  std::string assignments;
  for (const auto& [key, value] : c.serverVariables) {
    if (key == "charset") {
      Status last;
      size_t start = 0;
      for (;;) {
        size_t comma = value.find(',', start);
        std::string item = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        last = RunText("SET NAMES " + item);
        if (last.ok() || comma == std::string::npos) break;
        start = comma + 1;
      }
      if (!last.ok()) return last;
      continue;
    }
    assignments += (assignments.empty() ? "SET " : ", ") + key + " = " + value;
  }
  if (!assignments.empty()) {
    Status s = RunText(assignments);
    if (!s.ok()) return s;
  }
  return Ping();
}

Status Session::CheckPacket(size_t payload_size) const {
  if (max_packet_ > 0 && static_cast<int64_t>(payload_size) > max_packet_) return PacketTooLarge();
  return Status();
}

Status Session::Failure(unsigned code, const std::string& sqlstate, const std::string& message) {
  // "Gone away" is reported when the request could not be written: nothing
  // reached the server, so the statement may be tried again elsewhere.
  if (code == CR_SERVER_GONE_ERROR) {
    broken_ = true;
    return BadConnection();
  }
  if (IsConnectionLoss(code)) {
    broken_ = true;
    diag_.Log(__FILE__, __LINE__, message);
    return InvalidConnection();
  }
  if (code >= 2000 && code < 3000) return Status::Error(message, static_cast<int>(code));
  if (config_.rejectReadOnly && (code == 1792 || code == 1290)) {
    // A read-only server (after a failover) is dropped so that a retry
    // reaches a writable one.
    broken_ = true;
    return BadConnection();
  }
  return ServerError(code, sqlstate, message);
}

Status Session::MysqlFailure() {
  return Failure(mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_));
}

Status Session::StmtFailure(MYSQL_STMT* stmt) {
  unsigned code = mysql_stmt_errno(stmt);
  if (code == 0) return MysqlFailure();
  return Failure(code, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

Status Session::RunText(const std::string& sql) {
  if (broken_) return InvalidConnection();
  Status s = CheckPacket(1 + sql.size());
  if (!s.ok()) return s;
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) return MysqlFailure();
  // Drain whatever the statement returned, all results of a multi-statement.
  do {
    MYSQL_RES* res = mysql_store_result(mysql_);
    if (res) mysql_free_result(res);
    else if (mysql_field_count(mysql_) != 0) return MysqlFailure();
  } while (mysql_next_result(mysql_) == 0);
  if (mysql_errno(mysql_) != 0) return MysqlFailure();
  return Status();
}

Status Session::Ping() {
  if (broken_) return InvalidConnection();
  if (!pending_.empty()) return Status::Error("statement run while replies are pending");
  if (mysql_ping(mysql_) != 0) return MysqlFailure();
  return Status();
}

Status Session::CheckLiveness() const {
  if (broken_) return InvalidConnection();
  int fd = mysql_get_socket(mysql_);
  if (fd < 0) return Status::Error("connection is closed");
  pollfd p{fd, POLLIN, 0};
  int n = ::poll(&p, 1, 0);
  if (n == 0) return Status();
  if (n < 0) return Status::Error(std::string("poll: ") + std::strerror(errno));
  char c;
  ssize_t r = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (r == 0) return Status::Error("EOF");
  if (r < 0) return Status::Error(std::string("read: ") + std::strerror(errno));
  return Status::Error("unexpected read from the idle connection");
}

Result<Statement*> Session::Prepared(std::string_view sql) {
  for (auto& statement : statements_)
    if (statement->text.size() == sql.size() && std::memcmp(statement->text.data(), sql.data(), sql.size()) == 0)
      return statement.get();
  Status s = CheckPacket(1 + sql.size());
  if (!s.ok()) return s;
  MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
  if (!stmt) return Status::Error("out of memory");
  if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
    Status err = StmtFailure(stmt);
    mysql_stmt_close(stmt);
    return err;
  }
  auto statement = std::make_unique<Statement>();
  statement->text = sql;
  statement->stmt = stmt;
  statements_.push_back(std::move(statement));
  return statements_.back().get();
}

Status Session::ExecutePrepared(Statement& statement, std::span<const Param> params) {
  MYSQL_STMT* stmt = statement.stmt;
  if (mysql_stmt_param_count(stmt) != params.size())
    return Status::Error(StrFormat("statement expects %lu parameters, got %zu",
                                   mysql_stmt_param_count(stmt), params.size()));
  Status s = CheckPacket(ExecutePacketSize(params));
  if (!s.ok()) return s;
  if (statement.params.Set(params)) {
    // New kinds of parameters may give the result other column types.
    statement.result.Invalidate();
    if (mysql_stmt_bind_param(stmt, statement.params.binds()) != 0) {
      statement.params.Forget();
      return StmtFailure(stmt);
    }
    statement.params.MarkBound();
  }
  if (mysql_stmt_execute(stmt) != 0) return StmtFailure(stmt);
  return Status();
}

Result<std::string> Session::Interpolate(std::string_view sql, std::span<const Param> params) {
  std::string out;
  out.reserve(sql.size() + 16 * params.size());
  size_t next = 0;
  for (char ch : sql) {
    if (ch != '?') {
      out += ch;
      continue;
    }
    if (next >= params.size()) return Status::Error("statement has more placeholders than parameters");
    const Param& p = params[next++];
    switch (p.kind) {
      case Param::Kind::kInt: out += std::to_string(p.i); break;
      case Param::Kind::kUint: out += std::to_string(p.u); break;
      case Param::Kind::kText: {
        // Escaped for the connection's character set and the server's
        // backslash mode, which the library tracks.
        std::string escaped(p.text.size() * 2 + 1, '\0');
        unsigned long n = mysql_real_escape_string(mysql_, escaped.data(), p.text.data(), p.text.size());
        if (n == static_cast<unsigned long>(-1)) return Status::Error("cannot escape parameter");
        escaped.resize(n);
        out += '\'';
        out += escaped;
        out += '\'';
        break;
      }
    }
  }
  if (next != params.size()) return Status::Error("statement has fewer placeholders than parameters");
  return out;
}

Result<Statement*> Session::Send(std::string_view sql, std::span<const Param> params) {
  if (broken_) return InvalidConnection();
  // Only a statement sent ahead may go while replies are pending.
  if (!pending_.empty() && !skipping_replies_) return Status::Error("statement run while replies are pending");
  if (config_.interpolateParams && !params.empty()) {
    Result<std::string> text = Interpolate(sql, params);
    if (!text.ok()) return text.status();
    Status s = CheckPacket(1 + text->size());
    if (!s.ok()) return s;
    if (mysql_real_query(mysql_, text->data(), text->size()) != 0) return MysqlFailure();
    return static_cast<Statement*>(nullptr);
  }
  Result<Statement*> statement = Prepared(sql);
  if (!statement.ok()) return statement;
  Status s = ExecutePrepared(**statement, params);
  if (!s.ok()) return s;
  return statement;
}

Result<std::unique_ptr<Rows>> Session::Query(std::string_view sql, std::span<const Param> params) {
  Result<Statement*> statement = Send(sql, params);
  if (!statement.ok()) return statement.status();
  if (*statement == nullptr) return TextRows::Start(*this, config_);
  Status s = (*statement)->result.Bind((*statement)->stmt, config_);
  if (!s.ok()) return s;
  return std::unique_ptr<Rows>(new PreparedRows(*this, **statement));
}

Result<int64_t> Session::Exec(std::string_view sql, std::span<const Param> params) {
  Result<Statement*> statement = Send(sql, params);
  if (!statement.ok()) return statement.status();
  if (*statement == nullptr) {
    MYSQL_RES* res = mysql_store_result(mysql_);
    if (res) mysql_free_result(res);
    return static_cast<int64_t>(mysql_affected_rows(mysql_));
  }
  MYSQL_STMT* stmt = (*statement)->stmt;
  int64_t affected = static_cast<int64_t>(mysql_stmt_affected_rows(stmt));
  mysql_stmt_free_result(stmt);
  return affected;
}

}  // namespace tavrick::conn
