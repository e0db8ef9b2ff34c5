// Statements sent ahead through the connection handle, and the page's
// transaction, whose fate every reply read inside it decides.
#include "conn/db.h"

#include "conn/errors.h"
#include "conn/fault.h"
#include "env/env.h"

namespace tavrick::conn {
namespace {

// Spelled out, so that no completion_type of the server's or the data
// source's chains a transaction or closes the connection.
constexpr std::string_view kCommit = "COMMIT AND NO CHAIN NO RELEASE";

}  // namespace

Status Db::SendOn(Session& session, std::string_view sql, std::span<const Param> params, Statement*& statement,
                  bool once) {
  if (stop_.BoundPassed()) return Stopped();
  Status prepared = PrepareAheadStatements(session);
  if (!prepared.ok()) return prepared;
  Result<Statement*> sent = session.SendAhead(sql, params, once);
  if (!sent.ok()) return sent.status();
  statement = *sent;
  return Status();
}

Status Db::SendAhead(std::string_view sql, std::span<const Param> params, bool once) {
  Statement* statement = nullptr;
  auto send = [&](Session& session) { return SendOn(session, sql, params, statement, once); };
  Status sent;
  const bool inside = tx_.inside();
  if (!inside) {
    sent = Guarded(false, send);
  } else if (!session_ || session_->broken() || !tx_.on(opened_)) {
    // Never on another connection: outside the transaction it would commit
    // on its own.
    sent = tx_.WhyLost();
  } else {
    sent = send(*session_);
    if (RunStopped(sent)) sent = StopGate(false);
  }
  wire_.Owe(Wire::Reply{Wire::Kind::kCaller, statement, opened_, sent, inside});
  return sent;
}

Status Db::SendOwn(Wire::Kind kind, std::string_view sql) {
  Status sent = session_ && tx_.on(opened_) ? session_->SendAheadText(sql) : InvalidConnection();
  wire_.Owe(Wire::Reply{kind, nullptr, opened_, sent, kind == Wire::Kind::kOwn});
  return sent;
}

Session* Db::TakeReply(Wire::Reply& reply, Status& failure) {
  Session* session = wire_.Take(session_.get(), opened_, reply, failure);
  reply_connection_ = reply.connection;
  return session;
}

void Db::AfterRead(Session* session) {
  if (session == session_.get() && session->broken()) DropSession();
}

void Db::ReadOwnReplies() {
  while (!wire_.empty() && wire_.Next().kind != Wire::Kind::kCaller) {
    Wire::Reply reply;
    Status failure;
    Session* session = TakeReply(reply, failure);
    if (reply.kind != Wire::Kind::kOwn) {
      ReadCommitReply(session, reply, failure);
      continue;
    }
    if (session) {
      Result<int64_t> r = session->ReadExecReply(nullptr);
      if (!r.ok()) failure = r.status();
      AfterRead(session);
    }
    Settle(failure);
  }
}

Result<std::unique_ptr<Rows>> Db::ReadQueryReply() {
  ReadOwnReplies();
  if (wire_.empty()) return Status::Error("no reply is pending");
  Wire::Reply reply;
  Status failure;
  Session* session = TakeReply(reply, failure);
  if (!session) {
    if (reply.in_transaction) Settle(failure);
    return AfterStop(failure);
  }
  Result<std::unique_ptr<Rows>> rows = session->ReadQueryReply(reply.statement);
  if (!rows.ok()) AfterRead(session);
  if (reply.in_transaction) Settle(rows.ok() ? Status() : rows.status());
  if (!rows.ok()) return AfterStop(rows.status());
  return rows;
}

Result<int64_t> Db::ReadExecReply() {
  ReadOwnReplies();
  if (wire_.empty()) return Status::Error("no reply is pending");
  Wire::Reply reply;
  Status failure;
  Session* session = TakeReply(reply, failure);
  Result<int64_t> affected = failure;
  if (session) {
    affected = session->ReadExecReply(reply.statement);
    AfterRead(session);
  }
  if (reply.in_transaction) Settle(affected.ok() ? Status() : affected.status());
  if (!affected.ok()) return AfterStop(affected.status());
  return affected;
}

void Db::Settle(const Status& outcome) { tx_.Settle(outcome, !session_ || session_->rollback_on_timeout()); }

bool Db::TransactionStands() const {
  return tx_.stands() && session_ && !session_->broken() && tx_.on(opened_);
}

void Db::BeginTransaction() {
  // The replies of the transaction before, if still owed, come first.
  ReadOwnReplies();
  tx_.Open();
  tx_.Fail(StopGate(false));
  if (!tx_.failure().ok()) return;
  // The connection is checked (and replaced) here, before anything of the
  // transaction is sent on it: a wait for a new one (the server restarting)
  // holds no transaction, and Ctrl-Z is held only once one is about to open.
  Result<Session*> session = Acquire(false);
  if (!session.ok() && Classify(session.status()) == Fault::kNotSent) session = Acquire(true);
  if (session.ok()) {
    (*session)->ReadRollbackOnTimeout();
    // Lost while that was read: nothing of the transaction went out, so a
    // new connection takes it.
    if ((*session)->broken()) session = Acquire(true);
    if (session.ok()) (*session)->ReadRollbackOnTimeout();
  }
  if (!session.ok()) {
    tx_.Fail(session.status());
    return;
  }
  // The bound passed while it was had.
  tx_.Fail(StopGate(false));
  if (!tx_.failure().ok()) return;
  Env::Default().HoldStops(true);
  tx_.BegunOn(opened_);
  // A failure that broke the connection shows as the transaction's loss.
  PrepareAheadStatements(*session_);
  // Autocommit off rather than START TRANSACTION: when the server ends the
  // transaction part-way (a deadlock, a conflict on a cluster), the
  // statements already sent behind it then run in a new transaction that is
  // rolled back, instead of each committing on its own.
  SendOwn(Wire::Kind::kOwn, "SET autocommit=0");
}

Db::Ended Db::EndTransaction(bool commit) {
  Ended ended = Finish(commit);
  Env::Default().HoldStops(false);
  return ended;
}

Db::Ended Db::Finish(bool commit) {
  ReadOwnReplies();
  bool stood = TransactionStands();
  tx_.Close();
  reply_connection_ = tx_.connection();
  if (!session_ || session_->broken() || !tx_.on(opened_)) {
    // A transaction whose connection is gone was rolled back by the server;
    // the next connection starts with autocommit on.
    return Ended{Outcome::kRolledBack, tx_.WhyLost()};
  }
  if (commit && stood) {
    Status sent = session_->SendAheadText(kCommit);
    if (!sent.ok()) {
      DropSession();
      // Nothing reached the server, which undoes the transaction of a
      // closed connection.
      return Ended{CommitKept(sent, false, true), sent};
    }
    Status on = session_->SendAheadText("SET autocommit=1");
    Result<int64_t> committed = session_->ReadExecReply(nullptr);
    bool lost = session_->broken();
    if (on.ok()) on = session_->ReadExecReply(nullptr).status();
    if (lost || !on.ok() || session_->broken()) DropSession();
    return Ended{CommitKept(committed.status(), lost, false), AfterStop(committed.status())};
  }
  // One at a time: enabling autocommit on a transaction that a failed
  // ROLLBACK left open would commit it. Closing the connection undoes it.
  Status undone = session_->RunNow("ROLLBACK AND NO CHAIN NO RELEASE");
  if (undone.ok()) undone = session_->RunNow("SET autocommit=1");
  if (!undone.ok()) DropSession();
  return Ended{Outcome::kRolledBack, Status()};
}

bool Db::SendCommit() {
  // A reply given up on (readTimeout) leaves its session running the
  // statement, the COMMIT behind it: once that session is ended the tool
  // could not tell whether the page was kept, and rows another writer
  // linked alike meanwhile would read back as its own. With a read timeout
  // the COMMIT waits for the statement's reply.
  if (tx_.committing() || !TransactionStands() || config_.readTimeoutNs > 0) return false;
  bool sent = SendOwn(Wire::Kind::kCommit, kCommit).ok();
  tx_.CommitSent(sent);
  if (sent) SendOwn(Wire::Kind::kAutocommitOn, "SET autocommit=1");
  return true;
}

void Db::ReadCommitReply(Session* session, const Wire::Reply& reply, const Status& failure) {
  Status status = failure;
  bool lost = session == nullptr;
  if (session) {
    Result<int64_t> r = session->ReadExecReply(nullptr);
    if (!r.ok()) status = r.status();
    lost = session->broken();
    // Autocommit left off would make what is sent behind it a transaction
    // of its own, holding what it reads: the connection goes instead.
    if (session == session_.get() && (session->broken() || (reply.kind == Wire::Kind::kAutocommitOn && !r.ok())))
      DropSession();
  }
  if (reply.kind == Wire::Kind::kCommit) tx_.CommitReplied(AfterStop(status), lost);
}

Db::Ended Db::ReadCommit() {
  // Up to the COMMIT and the SET behind it: a page's rows sent for behind
  // them are read when their turn comes, once this page is done with.
  ReadOwnReplies();
  Ended ended = tx_.EndCommitted();
  Env::Default().HoldStops(false);
  return ended;
}

}  // namespace tavrick::conn
