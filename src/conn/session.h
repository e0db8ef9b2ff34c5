// One server connection: opening it (greeting check, login, settings,
// server variables, ping) and running statements on it, at once or sent
// ahead of their replies (session_ahead.cc), which are then read in the
// order sent. Each statement text is prepared once per connection and
// executed as often as needed; a refusal at prepare is remembered.
#pragma once

#include <mysql.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "conn/diag.h"
#include "conn/errors.h"
#include "dsn/dsn.h"
#include "conn/kept_rows.h"
#include "conn/prepared_rows.h"
#include "conn/rows.h"
#include "conn/server_instance.h"
#include "conn/statement.h"
#include "conn/stop_guard.h"
#include "conn/value.h"
#include "util/status.h"

namespace tavrick::conn {

// What ReadRollbackOnTimeout asks, and how its rows read (closed after).
extern const char* const kRollbackOnTimeoutQuery;
bool RollbackOnTimeoutFrom(Rows& rows);

class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // With `pass`, the connection is also set up for a pass in the same round
  // trip as the ping: the server's identity, its rollback-on-timeout
  // setting and the queries in *pass (texts without values), whose replies
  // are kept for TakeKept. A connection lost anywhere in that round trip
  // (the ping's reply too) opens all the same, broken, with nothing of the
  // caller's sent.
  // With `cut`, the guard holds the socket from the login on, so that its
  // PassBound cuts the opening short wherever it waits (a handle opened on
  // a thread of its own); the guard is let go again on a failure.
  static Result<std::unique_ptr<Session>> Open(const dsn::DsnConfig& config, Diag& diag,
                                               const std::vector<std::string>* pass = nullptr,
                                               StopGuard* cut = nullptr);
  // Whether the pass's set-up was read at Open, and the identity it gave
  // (empty when the server did not say).
  bool set_up_for_pass() const { return set_up_for_pass_; }
  const std::optional<ServerInstance>& instance() const { return instance_; }
  // The kept reply to the query `sql` asked at Open, once; nullptr when
  // there is none (not asked, taken already, or it failed).
  std::unique_ptr<KeptRows> TakeKept(std::string_view sql);

  // The cursor must be closed before the next statement on this session.
  Result<std::unique_ptr<Rows>> Query(std::string_view sql, std::span<const Param> params);
  Result<int64_t> Exec(std::string_view sql, std::span<const Param> params);
  Status Ping();

  // Statements sent ahead (session_ahead.cc): each is sent without waiting
  // for its reply, and the replies are read later, strictly in the order
  // sent, naming the statement each belongs to (the caller keeps that
  // order: see Db). While replies are pending no other statement may run
  // here. A statement sent ahead must have been prepared on this session
  // while nothing was pending (Prepare), or go as text: with
  // interpolateParams, or carrying no values.
  Status Prepare(std::string_view sql);
  // Whether `sql` was prepared here, or refused when it was.
  bool Known(std::string_view sql) const;
  // The statement sent, or nullptr for one sent as text.
  // Not prepared here yet, it is prepared first while nothing is pending,
  // unless `once` (a statement the caller will not send again); otherwise,
  // and behind pending replies, it goes as text with its values written in.
  Result<Statement*> SendAhead(std::string_view sql, std::span<const Param> params, bool once = false);
  // A statement without parameters, always as text (SET, COMMIT, ...).
  Status SendAheadText(std::string_view sql);
  // The oldest pending reply, as a cursor that must be read to its end (or
  // closed) before the next reply is read, or as an affected-row count.
  Result<std::unique_ptr<Rows>> ReadQueryReply(Statement* statement);
  Result<int64_t> ReadExecReply(Statement* statement);
  size_t pending() const { return pending_; }
  int64_t max_packet() const { return max_packet_; }
  // Bytes written to the socket that the server has not read yet, and what
  // the socket can hold before a write waits: a write that waits while the
  // server itself waits for its replies to be read would never return.
  size_t UnreadByServer() const;
  size_t SendBuffer() const;

  Status SetAutocommit(bool on);
  // A statement without parameters, as text, its reply read at once.
  Status RunNow(std::string_view sql);
  // Whether autocommit is on, as the server's last reply said.
  bool autocommit() const { return mysql_ && (mysql_->server_status & SERVER_STATUS_AUTOCOMMIT) != 0; }
  // Whether a lock wait timeout undoes the whole transaction on this
  // connection rather than its statement alone; read once per connection.
  bool rollback_on_timeout() const { return rollback_on_timeout_; }
  void ReadRollbackOnTimeout();

  // Probes the idle socket: an error when it is closed, failed or holds
  // unread data.
  Status CheckLiveness() const;

  // Whether the server has closed its end (seen without reading the replies
  // still buffered): what is sent now would reach no live server.
  bool PeerClosed() const;

  // A session that broke in use is never used again.
  bool broken() const { return broken_; }
  // The server's id of this session (what KILL takes).
  uint64_t thread_id() const { return thread_id_; }
  // Whether it broke while a reply was on its way: the server may still be
  // running that statement. The reply reads as TimedOut() when the tool
  // stopped waiting for it (readTimeout), else as InvalidConnection().
  bool lost_reply() const { return lost_reply_; }
  // Whether that was a reply the tool stopped waiting for.
  bool gave_up() const { return gave_up_; }
  // Turns the last failure on mysql into a status, marking the session
  // broken when the connection failed. Used by the cursors too.
  Status Failure(unsigned code, const std::string& sqlstate, const std::string& message);
  MYSQL* mysql() { return mysql_; }
  // A loss once `guard`'s bound passed is the stop's own doing (the
  // guard shut the socket down): not worth a line of its own.
  void WatchedBy(const StopGuard* guard) { stop_guard_ = guard; }
  // Its socket; -1 when closed.
  int socket() const { return mysql_ ? static_cast<int>(mysql_get_socket(mysql_)) : -1; }
  Diag& diag() { return diag_; }

 private:
  Session(const dsn::DsnConfig& config, Diag& diag) : config_(config), diag_(diag) {}
  Status Connect(StopGuard* cut);
  Status AfterLogin(const std::vector<std::string>* pass);
  // The pass's set-up replies, read behind the ping's.
  void ReadPassSetUp(const std::vector<std::string>& queries);
  // Sends COM_PING ahead of its reply.
  Status SendPingAhead();
  Status RunText(const std::string& sql);
  Status CheckPacket(size_t payload_size) const;
  // The statement prepared on this connection for `sql`, prepared now if
  // need be and `may_prepare`; a text that failed to prepare here answers
  // with that failure, without trying again.
  Result<Statement*> StatementFor(std::string_view sql, bool may_prepare = true);
  Status RememberFailure(std::string_view sql, const Status& failure);
  Status ExecutePrepared(Statement& statement, std::span<const Param> params);
  // Sends a statement with its values: the executed prepared statement, or
  // nullptr when it went as text with the values written in.
  // `ahead`: sent ahead of its reply, which may then go behind pending ones.
  Result<Statement*> Send(std::string_view sql, std::span<const Param> params, bool ahead);
  // Sends a statement as text; its reply reads with no Statement.
  Result<Statement*> SendText(std::string_view text);
  Result<std::string> Interpolate(std::string_view sql, std::span<const Param> params);
  Status MysqlFailure();
  // Runs one call of the library that waits for its reply, which it may
  // only do while no reply is pending; nonzero is its failure.
  template <typename Call>
  Status RunBlocking(const Call& call) {
    if (broken_) return InvalidConnection();
    if (pending_ > 0) return Status::Error("statement run while replies are pending");
    if (call(mysql_) != 0) return MysqlFailure();
    return Status();
  }
  Status StmtFailure(MYSQL_STMT* stmt);
  // The result of a statement whose reply is read (nullptr: sent as text).
  Result<std::unique_ptr<Rows>> RowsOf(Statement* statement, PreparedRows::Drain drain);
  int64_t AffectedRowsOf(Statement* statement);
  // Reads the reply of the oldest statement sent ahead.
  Status ReadReply(Statement* statement);
  // Whether the reply being read failed because the read timeout ran out.
  bool GaveUpWaiting() const;
  void SkipReplies(bool on);

  const dsn::DsnConfig& config_;
  Diag& diag_;
  const StopGuard* stop_guard_ = nullptr;
  MYSQL* mysql_ = nullptr;
  bool broken_ = false;
  bool lost_reply_ = false;
  bool gave_up_ = false;
  // When the reply being read was first waited for.
  std::optional<std::chrono::steady_clock::time_point> waiting_since_;
  uint64_t thread_id_ = 0;
  int64_t max_packet_ = 0;
  // Found by comparing lengths, then texts: a connection prepares a handful
  // of statements, and a scan of them costs less than any keyed lookup. Held
  // by pointer, so cursors may hold on to a statement.
  std::vector<std::unique_ptr<Statement>> statements_;
  // Statements sent ahead whose replies are unread.
  size_t pending_ = 0;
  bool skipping_replies_ = false;
  bool rollback_on_timeout_ = true;
  bool rollback_on_timeout_read_ = false;
  // Why a statement could not be prepared here: one entry per text, the
  // answer to every later send of it on this connection.
  std::vector<std::pair<std::string, Status>> prepare_failures_;
  bool set_up_for_pass_ = false;
  std::optional<ServerInstance> instance_;
  std::vector<std::pair<std::string, std::unique_ptr<KeptRows>>> kept_;
};

}  // namespace tavrick::conn
