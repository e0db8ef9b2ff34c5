// The connection handle: one server connection held for reuse, probed
// before each reuse, and replaced when it breaks. A statement that met a
// broken connection before anything was sent is tried again: twice on a
// held connection, then once on a new one.
#pragma once

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "conn/diag.h"
#include "dsn/dsn.h"
#include "conn/errors.h"
#include "conn/rows.h"
#include "conn/session.h"
#include "conn/value.h"
#include "util/sink.h"
#include "util/status.h"

namespace tavrick::conn {

class Db {
 public:
  // Reads the data source, connects, logs in and pings. `err` receives the
  // client's diagnostic lines.
  static Result<std::unique_ptr<Db>> Connect(std::string_view user, std::string_view password,
                                             std::string_view url, Sink& err);

  // The cursor must be closed before the next statement.
  Result<std::unique_ptr<Rows>> Query(std::string_view sql, std::span<const Param> params);
  Result<int64_t> Exec(std::string_view sql, std::span<const Param> params);
  Result<std::unique_ptr<Rows>> Query(std::string_view sql, std::initializer_list<Param> params) {
    return Query(sql, std::span<const Param>(params.begin(), params.size()));
  }
  Result<int64_t> Exec(std::string_view sql, std::initializer_list<Param> params) {
    return Exec(sql, std::span<const Param>(params.begin(), params.size()));
  }
  Status Ping();

  // Statements sent ahead on the held connection (see Session::SendAhead).
  // Replies are read in the order sent. When the connection breaks, the
  // replies it still owed read as "invalid connection", oldest first, and
  // the next statement goes on a new connection.
  //
  // A statement registered with AddAheadStatement is prepared on every
  // connection before anything is pending there, so it can be sent ahead
  // behind any other.
  Status AddAheadStatement(std::string_view sql);
  Status SendAhead(std::string_view sql, std::span<const Param> params);
  Status SendAhead(std::string_view sql, std::initializer_list<Param> params) {
    return SendAhead(sql, std::span<const Param>(params.begin(), params.size()));
  }
  Result<std::unique_ptr<Rows>> ReadQueryReply();
  Result<int64_t> ReadExecReply();
  size_t in_flight() const { return lost_ + (session_ ? session_->pending() : 0); }

  // Transactions. With autocommit off (kept on every later connection) a
  // transaction runs from Begin to Commit or Rollback on one connection.
  // Commit is never tried again elsewhere: when the connection the
  // transaction began on is gone, so is the transaction, and Commit says so.
  Status SetAutocommit(bool on);
  void Begin();
  // Whether the transaction begun last still lives: its connection is held
  // and unbroken.
  bool TransactionAlive() const {
    return session_ && !session_->broken() && transaction_connection_ == opened_;
  }
  Status Commit();
  // Undoes whatever the held connection has not committed; nothing to do
  // when it is gone.
  Status Rollback();

  const dsn::DsnConfig& config() const { return config_; }
  // Server connections opened so far (for tests of reconnects).
  int connections_opened() const { return opened_; }

 private:
  Db(dsn::DsnConfig config, Sink& err) : config_(std::move(config)), diag_(err) {}
  // A live held connection, or a new one when `fresh` or none is held.
  Result<Session*> Acquire(bool fresh);
  // Lets the held connection go; the replies it still owed are lost.
  void DropSession();
  // Runs op(Session&) -> Status with the retries above. A template: it runs
  // for every statement, and a type-erased callable would allocate each time.
  template <typename Op>
  Status Retry(const Op& op);

  dsn::DsnConfig config_;
  Diag diag_;
  std::unique_ptr<Session> session_;
  int opened_ = 0;
  size_t lost_ = 0;  // replies owed by connections that are gone
  std::vector<std::string> ahead_statements_;
  bool autocommit_ = true;
  int transaction_connection_ = -1;  // opened_ when the transaction began
};

template <typename Op>
Status Db::Retry(const Op& op) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    Result<Session*> session = Acquire(attempt == 2);
    if (!session.ok()) return session.status();
    Status s = op(**session);
    if ((*session)->broken()) DropSession();
    if (s.code() != kBadConnection) return s;
  }
  return BadConnection();
}

}  // namespace tavrick::conn
