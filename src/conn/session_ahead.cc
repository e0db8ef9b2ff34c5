// Statements sent ahead on one connection. The library writes a statement
// and returns at once while its skip-read option is on; each reply is read
// later on the same handle, in the order sent. A tool far from its server
// then pays one round trip per batch instead of one per statement.
#include <mysql.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "conn/errors.h"
#include "conn/session.h"

namespace tavrick::conn {

void Session::SkipReplies(bool on) {
  // The library reads the option at every call, and a blocking call made
  // while it is off returns the oldest pending reply instead of its own:
  // it is switched only while nothing is pending.
  if (skipping_replies_ == on || !mysql_) return;
  my_bool flag = on ? 1 : 0;
  mysql_optionsv(mysql_, MARIADB_OPT_SKIP_READ_RESPONSE, &flag);
  skipping_replies_ = on;
}

bool Session::Known(std::string_view sql) const {
  for (const auto& statement : statements_)
    if (statement->text == sql) return true;
  for (const auto& failure : prepare_failures_)
    if (failure.first == sql) return true;
  return false;
}

Status Session::Prepare(std::string_view sql) {
  if (broken_) return InvalidConnection();
  if (config_.interpolateParams) return Status();
  // Preparing is a round trip of its own, which must not meet pending
  // replies; a failure met earlier, while it could run, is the answer.
  return StatementFor(sql, pending_ == 0).status();
}

Result<Statement*> Session::SendAhead(std::string_view sql, std::span<const Param> params, bool once) {
  // A statement that could not be written reached no server: the next
  // connection may take it.
  if (broken_) return BadConnection();
  bool as_text = config_.interpolateParams || params.empty();
  if (!as_text) {
    // Preparing is a round trip of its own, which must not meet pending
    // replies: until it can be, a statement that takes values goes as text
    // with them written in, as with interpolateParams; so does one sent
    // once. A failure met preparing it earlier is the answer.
    bool may_prepare = !once && pending_ == 0;
    if (!params.empty() && !may_prepare && !Known(sql)) {
      as_text = true;
    } else {
      Status prepared = StatementFor(sql, may_prepare).status();
      if (!prepared.ok()) return prepared;
    }
  }
  Result<std::string> text = std::string();
  if (as_text) text = Interpolate(sql, params);
  if (!text.ok()) return text.status();
  SkipReplies(true);
  Result<Statement*> sent = as_text ? SendText(*text) : Send(sql, params, true);
  if (!sent.ok()) {
    if (pending_ == 0) SkipReplies(false);
    return broken_ ? BadConnection() : sent.status();
  }
  ++pending_;
  return sent;
}

Status Session::SendAheadText(std::string_view sql) {
  if (broken_) return BadConnection();
  Status s = CheckPacket(1 + sql.size());
  if (!s.ok()) return s;
  SkipReplies(true);
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) {
    if (pending_ == 0) SkipReplies(false);
    Status failed = MysqlFailure();
    return broken_ ? BadConnection() : failed;
  }
  ++pending_;
  return Status();
}

Status Session::ReadReply(Statement* statement) {
  if (pending_ == 0) return Status::Error("no reply is pending");
  --pending_;
  if (broken_) return InvalidConnection();
  if (pending_ == 0) SkipReplies(false);
  waiting_since_ = std::chrono::steady_clock::now();
  Status read;
  if (statement == nullptr) {
    if (mysql_->methods->db_read_query_result(mysql_) != 0) read = MysqlFailure();
  } else if (mysql_->methods->db_read_execute_response(statement->stmt) != 0) {
    read = StmtFailure(statement->stmt);
  }
  waiting_since_.reset();
  return read;
}

bool Session::GaveUpWaiting() const {
  // The library tells a read it gave up on from a closed connection by
  // neither code nor errno, so by the time waited: the read timeout, which
  // it counts in whole seconds, with a margin for the clocks.
  if (!waiting_since_ || config_.readTimeoutNs <= 0) return false;
  int64_t limit_ns = (config_.readTimeoutNs + 999999999) / 1000000000 * 1000000000;
  auto waited = std::chrono::steady_clock::now() - *waiting_since_;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count() >= limit_ns - 100000000;
}

Result<std::unique_ptr<Rows>> Session::ReadQueryReply(Statement* statement) {
  Status s = ReadReply(statement);
  if (!s.ok()) return s;
  return RowsOf(statement, PreparedRows::kDrainByFetching);
}

Result<int64_t> Session::ReadExecReply(Statement* statement) {
  Status s = ReadReply(statement);
  if (!s.ok()) return s;
  return AffectedRowsOf(statement);
}

bool Session::PeerClosed() const {
  int fd = mysql_ ? mysql_get_socket(mysql_) : -1;
  if (fd < 0) return true;
  // POLLRDHUP is raised by the peer's FIN however much of its data is
  // still unread.
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

size_t Session::UnreadByServer() const {
  int fd = mysql_ ? mysql_get_socket(mysql_) : -1;
  int queued = 0;
  if (fd < 0 || ::ioctl(fd, TIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<size_t>(queued);
}

size_t Session::SendBuffer() const {
  int fd = mysql_ ? mysql_get_socket(mysql_) : -1;
  int size = 0;
  socklen_t len = sizeof size;
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len) != 0 || size <= 0) return 0;
  return static_cast<size_t>(size);
}

Status Session::SetAutocommit(bool on) {
  return RunBlocking([on](MYSQL* m) { return mysql_autocommit(m, on ? 1 : 0); });
}

Status Session::RunNow(std::string_view sql) {
  if (pending_ > 0) return Status::Error("statement run while replies are pending");
  return RunText(std::string(sql));
}

const char* const kRollbackOnTimeoutQuery = "SELECT @@innodb_rollback_on_timeout";

bool RollbackOnTimeoutFrom(Rows& rows) {
  // When the server will not say, assume the whole transaction: the page
  // is then sent again, which the guarded update makes harmless.
  bool whole = true;
  if (rows.Next()) {
    const Value& v = rows.Row()[0];
    if (v.kind == ValueKind::kInt) whole = v.i != 0;
    else if (v.kind == ValueKind::kUint) whole = v.u != 0;
    else if (v.kind == ValueKind::kBytes) whole = v.bytes != "0" && v.bytes != "OFF";
  }
  rows.Close();
  return whole;
}

void Session::ReadRollbackOnTimeout() {
  // Once per connection (a connection set up for the pass read it then).
  // Not behind replies still owed (a query now would fail): the next
  // transaction reads it.
  if (rollback_on_timeout_read_ || pending() > 0) return;
  rollback_on_timeout_read_ = true;
  rollback_on_timeout_ = true;
  Result<std::unique_ptr<Rows>> rows = Query(kRollbackOnTimeoutQuery, {});
  if (!rows.ok()) return;
  rollback_on_timeout_ = RollbackOnTimeoutFrom(**rows);
}

}  // namespace tavrick::conn
