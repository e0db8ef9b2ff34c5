// The connection handle: one server connection held for reuse, probed
// before each reuse, and replaced when it breaks (a statement that met a
// broken connection before anything was sent is tried again: twice on a
// held connection, then once on a new one). The replies owed to the
// statements sent ahead are the wire's (wire.h), the page's transaction
// the bracket's (transaction.h); db_ahead.cc sends and reads through both.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "conn/abandoned_sessions.h"
#include "conn/diag.h"
#include "dsn/dsn.h"
#include "conn/errors.h"
#include "conn/fault.h"
#include "conn/reconnect_wait.h"
#include "conn/rows.h"
#include "conn/server_instance.h"
#include "conn/session.h"
#include "conn/stop_guard.h"
#include "conn/transaction.h"
#include "conn/transaction_end.h"
#include "conn/value.h"
#include "conn/wire.h"
#include "util/sink.h"
#include "util/status.h"

namespace tavrick::conn {

class Db {
 public:
  // Reads the data source, connects, logs in and pings. `err` receives the
  // client's diagnostic lines. With `pass`, every connection is set up for a
  // pass in the ping's round trip (Session::Open), and the first also asks
  // the queries in *pass, whose replies Query then gives.
  static Result<std::unique_ptr<Db>> Connect(std::string_view user, std::string_view password,
                                             std::string_view url, Sink& err,
                                             const std::vector<std::string>* pass = nullptr);
  ~Db();

  // A second handle on the same data source, for reads outside any
  // transaction, not connected yet (OpenAlone). It reaches only the server
  // this one holds now: the same hostname and port, that process or one
  // started after it (the same server restarted). Where it cannot have a
  // connection it says so at once instead of waiting for one, as the pass
  // then goes on with its reads on this handle. Its connect time is bounded
  // (5 s at most): this handle already reached the server.
  std::unique_ptr<Db> Twin(Sink& err) const;
  // Opens its first connection, set up for the pass, and prepares the
  // registered statements there. Touches nothing but this handle: it may
  // run on a thread of its own while another thread uses the first handle.
  Status OpenAlone();
  // Which server the held connection reached; empty when none is held or
  // the server did not say.
  const std::optional<ServerInstance>& instance() const { return instance_; }

  // The cursor must be closed before the next statement.
  Result<std::unique_ptr<Rows>> Query(std::string_view sql, std::span<const Param> params);
  // Query, and whether the connection it ran on sees everything connection
  // `origin` (a ReplyConnection()) may have committed, with nothing sent
  // there still to take effect: `origin` itself, still held; or the same
  // server process once that session was ended, or that server restarted
  // (AbandonedSessions::SeenFrom). Another node of a cluster never does:
  // only its own node can end a session, and until then it may commit.
  Result<std::unique_ptr<Rows>> QuerySeeing(int origin, bool& seen, std::string_view sql,
                                            std::span<const Param> params);
  // The connection of the reply read last, or of the transaction ended last.
  int ReplyConnection() const { return reply_connection_; }
  Result<int64_t> Exec(std::string_view sql, std::span<const Param> params);
  Result<std::unique_ptr<Rows>> Query(std::string_view sql, std::initializer_list<Param> params) {
    return Query(sql, std::span<const Param>(params.begin(), params.size()));
  }
  Result<int64_t> Exec(std::string_view sql, std::initializer_list<Param> params) {
    return Exec(sql, std::span<const Param>(params.begin(), params.size()));
  }
  Status Ping();

  // Statements sent ahead on the held connection (see Session::SendAhead).
  // Every SendAhead owes exactly one reply, read in the order sent: a
  // statement that could not be sent, or whose connection broke before its
  // reply came, reads as that failure in its turn. The next statement
  // after a break goes on a new connection, except inside a transaction,
  // which is lost with its connection.
  //
  // A statement registered with RegisterAheadStatement is prepared on every
  // connection at the first send made there while nothing is pending, so
  // that it can be sent ahead behind any other. Any other is prepared when
  // it is sent with nothing pending (unless `once`, a statement the caller
  // will not send again), and goes as text with its values written in
  // until then (Session::SendAhead).
  void RegisterAheadStatement(std::string_view sql);
  // Sets the connections up for a pass from the next statement on, as
  // Connect's `pass` does (then with reads of their own where the
  // connection was opened without it).
  void ForThePass() { pass_ = true; }
  // Returns how the send went; the reply is owed either way.
  Status SendAhead(std::string_view sql, std::span<const Param> params, bool once = false);
  Status SendAhead(std::string_view sql, std::initializer_list<Param> params) {
    return SendAhead(sql, std::span<const Param>(params.begin(), params.size()));
  }
  size_t owed() const { return wire_.owed(); }
  Result<std::unique_ptr<Rows>> ReadQueryReply();
  Result<int64_t> ReadExecReply();
  // Whether a statement carrying about `bytes` of values may be sent ahead
  // now (Wire::RoomFor).
  bool RoomFor(size_t bytes) const { return wire_.RoomFor(session_.get(), bytes); }

  // The page's transaction. Autocommit is on outside it, on every
  // connection, whatever the data source set: nothing outside a
  // transaction holds a lock or a snapshot. Inside it, every reply read
  // tells whether the transaction still stands: an error known to undo its
  // own statement alone leaves it standing; any other error, or the loss
  // of its connection, ends it, and the statements sent behind that reply
  // run in a new transaction that EndTransaction rolls back.
  void BeginTransaction();
  bool TransactionStands() const;
  using Outcome = conn::Outcome;
  using Ended = conn::Ended;
  // Commits when `commit` and the transaction stands, else rolls back.
  // Nothing may be owed. kUnknown: the COMMIT went out and no answer
  // proved whether the server kept it.
  Ended EndTransaction(bool commit);
  // The COMMIT sent right behind the transaction's statements, before
  // their replies are read: for a transaction whose statements each keep
  // all of their work or none, so that committing whatever stands is right.
  // What is sent after it runs outside the transaction (autocommit back
  // on). False, with nothing sent, when the transaction no longer stands:
  // EndTransaction ends it then. ReadCommit reads its reply once the
  // replies before it are read, and ends the transaction.
  bool SendCommit();
  Ended ReadCommit();

  const dsn::DsnConfig& config() const { return config_; }
  Diag& diag() { return diag_; }
  // The largest packet the held connection's server takes; 0 when unknown.
  int64_t MaxPacket() const { return session_ ? session_->max_packet() : 0; }
  // Server connections opened so far (for tests of reconnects).
  int connections_opened() const { return opened_; }

  // Shared with the thread that watches a stop's time bound. Once it
  // passed, nothing that could change a row is sent (Stopped()), the
  // sessions still at work are ended from a new connection first, and a
  // read goes only once they are gone (else StoppedInDoubt, with why); a
  // reply lost meanwhile reads as lost to the stop.
  StopGuard& stop_guard() { return stop_; }

 private:
  Db(dsn::DsnConfig config, Sink& err) : config_(std::move(config)), diag_(err), abandoned_(diag_) {}
  // A live held connection, or a new one when `fresh` or none is held. A
  // new one first ends the sessions given up on before it. Once the pass
  // had a connection, a new one that cannot be opened is tried again for a
  // while (ReconnectWait); never inside the page's transaction, which is
  // lost with its connection anyway.
  Result<Session*> Acquire(bool fresh);
  // Opens a new connection, waiting for one as above.
  // `pass`: the queries whose replies the set-up keeps (see Connect).
  Result<std::unique_ptr<Session>> Open(const std::vector<std::string>* pass);
  // Lets the held connection go; the replies it still owed are lost. One
  // the server may still be working for is kept to be ended.
  void DropSession();
  // Sets the held connection up for the statements sent ahead, once.
  Status ReadyForThePass();
  Status PrepareAheadStatements(Session& session);
  // After a reply was read on `session`: a broken held connection is let
  // go; a retired one stays until its last reply's cursor is done with.
  void AfterRead(Session* session);
  // The held connection, closed by the server (an idle timeout, a KILL)
  // while replies it sent before are still to be read: it goes to the wire,
  // which reads them from it in their turn; nothing more goes on it.
  void Retire();
  // Takes the oldest reply from the wire (Wire::Take), noting its
  // connection.
  Session* TakeReply(Wire::Reply& reply, Status& failure);
  // Reads the replies of the transaction's own statements that come next.
  void ReadOwnReplies();
  // Reads the reply of a COMMIT sent ahead, or of the SET behind it.
  void ReadCommitReply(Session* session, const Wire::Reply& reply, const Status& failure);
  // Notes the outcome of a statement read inside the transaction.
  void Settle(const Status& outcome);
  // Sends a statement ahead on `session`, the registered statements
  // prepared there first.
  Status SendOn(Session& session, std::string_view sql, std::span<const Param> params, Statement*& statement,
                bool once = false);
  // Sends a statement of the transaction's own ahead, as text.
  Status SendOwn(Wire::Kind kind, std::string_view sql);
  // EndTransaction's work.
  Ended Finish(bool commit);
  // Runs op(Session&) -> Status with the retries above. A template: it runs
  // for every statement, and a type-erased callable would allocate each time.
  template <typename Op>
  Status Retry(const Op& op);
  // The same, through the stop's gate: `read` for a statement that changes
  // nothing.
  template <typename Op>
  Status Guarded(bool read, const Op& op);
  // Status() until the stop's bound passed; then, once the sessions at work
  // are ended, Stopped() for what could change a row, and for a read
  // Status() or StoppedInDoubt.
  Status StopGate(bool read);
  // Ends the sessions still at work once the bound passed, from a new
  // connection, once.
  void EndForStop();
  // A reply lost once the bound passed, worded as the stop.
  Status AfterStop(Status s) const;

  dsn::DsnConfig config_;
  Diag diag_;
  AbandonedSessions abandoned_;
  // Before session_: it outlives the socket it names.
  StopGuard stop_;
  ReconnectWait reconnect_;
  std::unique_ptr<Session> session_;
  // Which server the held connection reached, once set up for the pass.
  std::optional<ServerInstance> instance_;
  int opened_ = 0;
  Wire wire_;
  // The connection the last reply read came on.
  int reply_connection_ = 0;
  std::vector<std::string> ahead_statements_;
  // Set up for a pass (Connect's `pass`), and the first connection's
  // replies to its queries, until Query takes them.
  bool pass_ = false;
  std::vector<std::string> pass_queries_;
  std::vector<std::pair<std::string, std::unique_ptr<KeptRows>>> kept_;
  bool ready_ = false;  // the held connection is set up for them
  Transaction tx_;
  // Once the stop's bound passed: the sessions at work were ended (or
  // could not be: why, in stop_doubt_); connections opened since go by
  // stop_config_, its waits short.
  bool stop_ended_ = false;
  std::string stop_doubt_;
  dsn::DsnConfig stop_config_;
  // A twin's: the server it may reach (see Twin).
  std::optional<ServerInstance> only_on_;
};

template <typename Op>
Status Db::Retry(const Op& op) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    Result<Session*> session = Acquire(attempt == 2);
    // A connection lost while it was being set up took nothing of the
    // caller's: the next may serve.
    if (!session.ok() && session.status().code() == kBadConnection) continue;
    if (!session.ok()) return session.status();
    Status s = op(**session);
    if ((*session)->broken()) DropSession();
    if (s.code() != kBadConnection) return s;
  }
  return BadConnection();
}

template <typename Op>
Status Db::Guarded(bool read, const Op& op) {
  for (;;) {
    Status gate = StopGate(read);
    if (!gate.ok()) return gate;
    bool ended = stop_ended_;
    Status s = Retry([&](Session& session) {
      // The bound passed since the gate: the sessions at work go first.
      if (stop_.BoundPassed() && !ended) return Stopped();
      return op(session);
    });
    if (ended || !RunStopped(s)) return s;
  }
}

}  // namespace tavrick::conn
