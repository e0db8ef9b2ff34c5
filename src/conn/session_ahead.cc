// Statements sent ahead on one connection. The library writes a statement
// and returns at once while its skip-read option is on; each reply is read
// later on the same handle, in the order sent. A tool far from its server
// then pays one round trip per batch instead of one per statement.
#include <mysql.h>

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

Status Session::Prepare(std::string_view sql) {
  if (broken_) return InvalidConnection();
  if (config_.interpolateParams) return Status();
  for (auto& statement : statements_)
    if (statement->text == sql) return Status();
  if (!pending_.empty()) return Status::Error("cannot prepare a statement while replies are pending");
  Result<Statement*> statement = Prepared(sql);
  return statement.ok() ? Status() : statement.status();
}

Status Session::SendAhead(std::string_view sql, std::span<const Param> params) {
  if (broken_) return InvalidConnection();
  bool as_text = config_.interpolateParams && !params.empty();
  if (!as_text) {
    // Preparing is a round trip of its own, which must not meet pending
    // replies.
    Status prepared = Prepare(sql);
    if (!prepared.ok()) return prepared;
  }
  SkipReplies(true);
  Result<Statement*> sent = Send(sql, params);
  if (!sent.ok()) {
    if (pending_.empty()) SkipReplies(false);
    return sent.status();
  }
  pending_.push_back(*sent);
  return Status();
}

Result<Statement*> Session::ReadReply() {
  if (pending_.empty()) return Status::Error("no reply is pending");
  Statement* statement = pending_.front();
  pending_.pop_front();
  if (broken_) return InvalidConnection();
  if (pending_.empty()) SkipReplies(false);
  if (statement == nullptr) {
    if (mysql_->methods->db_read_query_result(mysql_) != 0) return MysqlFailure();
  } else if (mysql_->methods->db_read_execute_response(statement->stmt) != 0) {
    return StmtFailure(statement->stmt);
  }
  return statement;
}

Result<std::unique_ptr<Rows>> Session::ReadQueryReply() {
  Result<Statement*> statement = ReadReply();
  if (!statement.ok()) return statement.status();
  return RowsOf(*statement, PreparedRows::kDrainByFetching);
}

Result<int64_t> Session::ReadExecReply() {
  Result<Statement*> statement = ReadReply();
  if (!statement.ok()) return statement.status();
  return AffectedRowsOf(*statement);
}

Status Session::SetAutocommit(bool on) {
  return RunBlocking([on](MYSQL* m) { return mysql_autocommit(m, on ? 1 : 0); });
}

Status Session::Commit() { return RunBlocking(mysql_commit); }

Status Session::Rollback() { return RunBlocking(mysql_rollback); }

}  // namespace tavrick::conn
