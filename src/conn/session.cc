#include "conn/session.h"

#include <errmsg.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>

#include "conn/errors.h"
#include "conn/poll_until.h"
#include "conn/prepared_rows.h"
#include "conn/text_rows.h"
#include "util/format.h"

namespace tavrick::conn {
namespace {

bool IsConnectionLoss(unsigned code) {
  return code == CR_SERVER_LOST || code == CR_SSL_CONNECTION_ERROR || code == 2055 /* lost, extended */;
}

// Size of a COM_STMT_EXECUTE packet's payload for these parameters.
size_t ExecutePacketSize(std::span<const Param> params) {
  // Command byte, statement id, flags and iteration count: 10 bytes.
  size_t n = 1 + 4 + 1 + 4;
  // One null bit per parameter rounded up to bytes, a flag byte, and two type bytes each. An
  // integer and the text "L1" give 10 + 1 + 1 + 4, then 8 and 3: 27 bytes.
  if (!params.empty()) n += (params.size() + 7) / 8 + 1 + 2 * params.size();
  for (const Param& p : params) {
    if (p.kind != Param::Kind::kText) {
      n += 8;
      continue;
    }
    size_t len = p.text.size();
    // The length prefix grows with the text: 250 bytes take a prefix of 1, 251 bytes one of 3.
    n += len + (len < 251 ? 1 : len < 65536 ? 3 : len < 16777216 ? 4 : 9);
  }
  return n;
}

// Whether a prepare that failed so would fail again on this connection: a
// refusal does (no grant, no such table, a text too large), an interruption
// or a shortage of the moment need not.
bool FailsAgainHere(const Status& failure) {
  switch (failure.code()) {
    case 1317:  // KILL QUERY
    case 1969:  // max_statement_time
    case 1461:  // max_prepared_stmt_count, until others close theirs
    case 1037:  // the server out of memory
    case 1038:
    case 1041:
      return false;
    default:
      return failure.code() < 2000 || failure.code() >= 3000;  // not the client's own
  }
}

}  // namespace

Session::~Session() {
  // Statements belong to the handle, so they are closed while it is still open.
  for (auto& statement : statements_) mysql_stmt_close(statement->stmt);
  if (mysql_) mysql_close(mysql_);
}

Result<std::unique_ptr<Session>> Session::Open(const dsn::DsnConfig& config, Diag& diag,
                                                const std::vector<std::string>* pass, StopGuard* cut) {
  std::unique_ptr<Session> s(new Session(config, diag));
  Status st = s->Connect(cut);
  if (st.ok()) {
    s->thread_id_ = mysql_thread_id(s->mysql_);
    st = s->AfterLogin(pass);
  }
  // Before the socket is closed, so that the guard never names another file.
  if (!st.ok() && cut) cut->Release();
  if (!st.ok()) return st;
  return s;
}

std::unique_ptr<KeptRows> Session::TakeKept(std::string_view sql) {
  for (auto& [text, rows] : kept_)
    if (rows && text == sql) return std::move(rows);
  return nullptr;
}

Status Session::CheckPacket(size_t payload_size) const {
  // A limit of zero or less means no check. Callers count the command byte in the payload, hence
  // their 1 + size.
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
    lost_reply_ = true;
    gave_up_ = GaveUpWaiting();
    if (!stop_guard_ || !stop_guard_->BoundPassed()) diag_.Log(__FILE__, __LINE__, message);
    return gave_up_ ? TimedOut() : InvalidConnection();
  }
  if (code >= 2000 && code < 3000) return Status::Error(message, static_cast<int>(code));
  if (config_.rejectReadOnly && (code == 1792 || code == 1290)) {
    // A read-only server (after a failover) is dropped so that a retry
    // reaches a writable one. The refusal is named here only: the caller
    // sees a dropped connection.
    broken_ = true;
    diag_.Log(__FILE__, __LINE__,
              "read-only refusal, connection dropped (rejectReadOnly): " +
                  ServerError(code, sqlstate, message).message());
    return BadConnection();
  }
  return ServerError(code, sqlstate, message);
}

Status Session::MysqlFailure() {
  return Failure(mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_));
}

Status Session::StmtFailure(MYSQL_STMT* stmt) {
  unsigned code = mysql_stmt_errno(stmt);
  // The statement may carry no error of its own; the connection's error is then used.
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
    // No result with a field count of zero is normal, as for an UPDATE; a nonzero count means rows
    // were due and could not be read.
    MYSQL_RES* res = mysql_store_result(mysql_);
    if (res) mysql_free_result(res);
    else if (mysql_field_count(mysql_) != 0) return MysqlFailure();
  } while (mysql_next_result(mysql_) == 0);
  // The loop ends both when no results are left and when the next one fails; only the error number
  // tells these apart.
  if (mysql_errno(mysql_) != 0) return MysqlFailure();
  return Status();
}

Status Session::Ping() { return RunBlocking(mysql_ping); }

Status Session::CheckLiveness() const {
  if (broken_) return InvalidConnection();
  int fd = mysql_get_socket(mysql_);
  if (fd < 0) return Status::Error("connection is closed");
  pollfd p{fd, POLLIN, 0};
  int n = PollUntil(p, NowMs());
  if (n == 0) return Status();
  if (n < 0) return Status::Error(std::string("poll: ") + std::strerror(errno));
  char c;
  ssize_t r = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (r == 0) return Status::Error("EOF");
  if (r < 0) return Status::Error(std::string("read: ") + std::strerror(errno));
  return Status::Error("unexpected read from the idle connection");
}

Result<Statement*> Session::StatementFor(std::string_view sql, bool may_prepare) {
  for (auto& statement : statements_)
    if (statement->text.size() == sql.size() && std::memcmp(statement->text.data(), sql.data(), sql.size()) == 0)
      return statement.get();
  // A refusal (no grant, a missing table, a text too large) would be met
  // again: preparing once more for every row costs a round trip and the
  // server's parse of the whole text each time.
  for (const auto& [text, failure] : prepare_failures_)
    if (text == sql) return failure;
  if (!may_prepare) return Status::Error("cannot prepare a statement while replies are pending");
  Status s = CheckPacket(1 + sql.size());
  if (!s.ok()) return RememberFailure(sql, s);
  MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
  if (!stmt) return Status::Error("out of memory");
  if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
    Status err = StmtFailure(stmt);
    mysql_stmt_close(stmt);
    // A connection that broke is never used again: nothing to remember.
    return broken_ || !FailsAgainHere(err) ? err : RememberFailure(sql, err);
  }
  auto statement = std::make_unique<Statement>();
  statement->text = sql;
  statement->stmt = stmt;
  statements_.push_back(std::move(statement));
  return statements_.back().get();
}

Status Session::RememberFailure(std::string_view sql, const Status& failure) {
  prepare_failures_.emplace_back(std::string(sql), failure);
  return failure;
}

Status Session::ExecutePrepared(Statement& statement, std::span<const Param> params) {
  MYSQL_STMT* stmt = statement.stmt;
  if (mysql_stmt_param_count(stmt) != params.size())
    return Status::Error(StrFormat("statement expects %lu parameters, got %zu",
                                   mysql_stmt_param_count(stmt), params.size()));
  Status s = CheckPacket(ExecutePacketSize(params));
  if (!s.ok()) return s;
  // With the same kinds and buffers as last time this block is skipped, and the execution just
  // reads the new values.
  if (statement.params.Set(params)) {
    // New kinds of parameters may give the result other column types.
    statement.result.Invalidate();
    if (mysql_stmt_bind_param(stmt, statement.params.binds()) != 0) {
      // Set has already recorded the new kinds, so without this the next call could see no change
      // and skip the bind.
      statement.params.Forget();
      return StmtFailure(stmt);
    }
    statement.params.MarkBound();
  }
  if (mysql_stmt_execute(stmt) != 0) return StmtFailure(stmt);
  return Status();
}

// Replaces the question marks from left to right: "a = ? AND b = ?" with 7 and L1 becomes "a = 7
// AND b = 'L1'". Each question mark counts, even inside a quoted literal, so the text may hold
// none besides its placeholders.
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
        // The buffer fits the worst case, two bytes per input byte plus a closing null, which the
        // returned length leaves out.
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
  // Left-over parameters are an error too, so a wrong count never reaches the server.
  if (next != params.size()) return Status::Error("statement has fewer placeholders than parameters");
  return out;
}

Result<Statement*> Session::SendText(std::string_view text) {
  Status s = CheckPacket(1 + text.size());
  if (!s.ok()) return s;
  if (mysql_real_query(mysql_, text.data(), text.size()) != 0) return MysqlFailure();
  return static_cast<Statement*>(nullptr);
}

Result<Statement*> Session::Send(std::string_view sql, std::span<const Param> params, bool ahead) {
  if (broken_) return InvalidConnection();
  // Only a statement sent ahead may go while replies are pending: any other
  // would read the oldest pending reply as its own.
  if (pending_ > 0 && !ahead) return Status::Error("statement run while replies are pending");
  // A statement without values goes as text: preparing it would cost a
  // round trip of its own and spare no conversion of values.
  if (params.empty()) return SendText(sql);
  if (config_.interpolateParams && !params.empty()) {
    Result<std::string> text = Interpolate(sql, params);
    if (!text.ok()) return text.status();
    return SendText(*text);
  }
  Result<Statement*> statement = StatementFor(sql);
  if (!statement.ok()) return statement;
  Status s = ExecutePrepared(**statement, params);
  if (!s.ok()) return s;
  return statement;
}

Result<std::unique_ptr<Rows>> Session::RowsOf(Statement* statement, PreparedRows::Drain drain) {
  if (statement == nullptr) return TextRows::Start(*this, config_);
  // Binding follows the execution, since new parameter kinds may have changed the columns. The
  // drain mode matters only for prepared rows.
  Status s = statement->result.Bind(statement->stmt, config_);
  if (!s.ok()) return s;
  return std::unique_ptr<Rows>(new PreparedRows(*this, *statement, drain));
}

int64_t Session::AffectedRowsOf(Statement* statement) {
  if (statement == nullptr) {
    // Takes the reply, and any rows in it, off the connection so that the next statement can run.
    MYSQL_RES* res = mysql_store_result(mysql_);
    if (res) mysql_free_result(res);
    return static_cast<int64_t>(mysql_affected_rows(mysql_));
  }
  int64_t affected = static_cast<int64_t>(mysql_stmt_affected_rows(statement->stmt));
  mysql_stmt_free_result(statement->stmt);
  return affected;
}

// The returned rows refer to this session and its cached statement, so they must be closed before
// the next statement runs and before the session goes.
Result<std::unique_ptr<Rows>> Session::Query(std::string_view sql, std::span<const Param> params) {
  Result<Statement*> statement = Send(sql, params, false);
  if (!statement.ok()) return statement.status();
  return RowsOf(*statement, PreparedRows::kDrainByReset);
}

Result<int64_t> Session::Exec(std::string_view sql, std::span<const Param> params) {
  Result<Statement*> statement = Send(sql, params, false);
  if (!statement.ok()) return statement.status();
  return AffectedRowsOf(*statement);
}

}  // namespace tavrick::conn
