// Statements sent ahead through the connection handle, and the page's
// transaction, whose fate every reply read inside it decides.
#include "conn/db.h"

#include "conn/errors.h"
#include "conn/fault.h"
#include "env/env.h"

namespace tavrick::conn {
namespace {

Db::Outcome FromCommitted(Committed c) {
  switch (c) {
    case Committed::kYes: return Db::Outcome::kCommitted;
    case Committed::kNo: return Db::Outcome::kRolledBack;
    case Committed::kUnknown: break;
  }
  return Db::Outcome::kUnknown;
}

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

Status Db::SendAhead(uint64_t tag, std::string_view sql, std::span<const Param> params, bool once) {
  Statement* statement = nullptr;
  auto send = [&](Session& session) { return SendOn(session, sql, params, statement, once); };
  Status sent;
  if (!in_transaction_ || committing_) {
    sent = Guarded(false, send);
  } else if (!session_ || session_->broken() || transaction_connection_ != opened_) {
    // Never on another connection: outside the transaction it would commit
    // on its own.
    sent = transaction_failure_.ok() ? InvalidConnection() : transaction_failure_;
  } else {
    sent = send(*session_);
    if (RunStopped(sent)) sent = StopGate(false);
  }
  Owed owed{.tag = tag, .statement = statement, .connection = opened_, .unsent = sent, .internal = false};
  owed.in_tx = in_transaction_ && !committing_;
  owed_.push_back(owed);
  return sent;
}

void Db::SendInternal(std::string_view sql) {
  Status sent = session_ && transaction_connection_ == opened_ ? session_->SendAheadText(sql) : InvalidConnection();
  Owed owed{.tag = 0, .statement = nullptr, .connection = opened_, .unsent = sent, .internal = true};
  owed.in_tx = true;
  owed_.push_back(owed);
  ++internal_owed_;
}

Session* Db::TakeOwed(Owed& owed, Status& failure) {
  PruneRetired();
  owed = owed_.front();
  owed_.pop_front();
  if (owed.internal) --internal_owed_;
  if (!owed.unsent.ok()) {
    failure = owed.unsent;
    return nullptr;
  }
  if (session_ && owed.connection == opened_) return session_.get();
  for (Retired& r : retired_)
    if (r.connection == owed.connection && !r.session->broken()) return r.session.get();
  // Its connection was given up at an earlier reply.
  failure = Unanswered();
  return nullptr;
}

void Db::AfterRead(Session* session) {
  if (session == session_.get() && session->broken()) DropSession();
}

void Db::ReadInternalReplies() {
  while (!owed_.empty() && owed_.front().internal) {
    Owed owed;
    Status failure;
    Session* session = TakeOwed(owed, failure);
    if (owed.commit || owed.autocommit_on) {
      ReadCommitReply(session, owed, failure);
      continue;
    }
    if (session) {
      Result<int64_t> r = session->ReadExecReply(nullptr);
      if (!r.ok()) failure = r.status();
      AfterRead(session);
    }
    if (owed.in_tx) Settle(failure);
  }
}

uint64_t Db::NextTag() {
  ReadInternalReplies();
  return owed_.empty() ? 0 : owed_.front().tag;
}

Result<std::unique_ptr<Rows>> Db::ReadQueryReply() {
  ReadInternalReplies();
  if (owed_.empty()) return Status::Error("no reply is pending");
  Owed owed;
  Status failure;
  Session* session = TakeOwed(owed, failure);
  if (!session) {
    if (owed.in_tx) Settle(failure);
    return AfterStop(failure);
  }
  Result<std::unique_ptr<Rows>> rows = session->ReadQueryReply(owed.statement);
  if (!rows.ok()) AfterRead(session);
  if (owed.in_tx) Settle(rows.ok() ? Status() : rows.status());
  if (!rows.ok()) return AfterStop(rows.status());
  return rows;
}

Result<int64_t> Db::ReadExecReply() {
  ReadInternalReplies();
  if (owed_.empty()) return Status::Error("no reply is pending");
  Owed owed;
  Status failure;
  Session* session = TakeOwed(owed, failure);
  Result<int64_t> affected = failure;
  if (session) {
    affected = session->ReadExecReply(owed.statement);
    AfterRead(session);
  }
  if (owed.in_tx) Settle(affected.ok() ? Status() : affected.status());
  if (!affected.ok()) return AfterStop(affected.status());
  return affected;
}

bool Db::RoomFor(size_t bytes) const {
  if (!session_ || session_->broken() || session_->pending() == 0) return true;
  // What a statement takes in the socket is more than its bytes: the
  // kernel counts its buffers whole. Half the buffer leaves room for that.
  constexpr size_t kOverhead = 1024;
  size_t buffer = session_->SendBuffer();
  return session_->UnreadByServer() + 2 * bytes + kOverhead <= buffer / 2;
}

void Db::Settle(const Status& outcome) {
  if (in_transaction_ && stands_ &&
      EndsTransaction(outcome, !session_ || session_->rollback_on_timeout()))
    stands_ = false;
}

bool Db::TransactionStands() const {
  return in_transaction_ && stands_ && session_ && !session_->broken() && transaction_connection_ == opened_;
}

void Db::BeginTransaction() {
  // The replies of the transaction before, if still owed, come first.
  ReadInternalReplies();
  in_transaction_ = true;
  stands_ = false;
  committing_ = false;
  commit_reply_.reset();
  transaction_failure_ = Status();
  transaction_connection_ = -1;
  transaction_failure_ = StopGate(false);
  if (!transaction_failure_.ok()) return;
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
    transaction_failure_ = session.status();
    return;
  }
  // The bound passed while it was had.
  transaction_failure_ = StopGate(false);
  if (!transaction_failure_.ok()) return;
  Env::Default().HoldStops(true);
  transaction_connection_ = opened_;
  stands_ = true;
  // A failure that broke the connection shows as the transaction's loss.
  PrepareAheadStatements(*session_);
  // Autocommit off rather than START TRANSACTION: when the server ends the
  // transaction part-way (a deadlock, a conflict on a cluster), the
  // statements already sent behind it then run in a new transaction that is
  // rolled back, instead of each committing on its own.
  SendInternal("SET autocommit=0");
}

Db::Ended Db::EndTransaction(bool commit) {
  Ended ended = Finish(commit);
  Env::Default().HoldStops(false);
  return ended;
}

Db::Ended Db::Finish(bool commit) {
  ReadInternalReplies();
  bool stood = TransactionStands();
  in_transaction_ = false;
  bool same = session_ && !session_->broken() && transaction_connection_ == opened_;
  if (!same) {
    // A transaction whose connection is gone was rolled back by the server;
    // the next connection starts with autocommit on.
    return Ended{Outcome::kRolledBack, transaction_failure_.ok() ? InvalidConnection() : transaction_failure_};
  }
  // Spelled out, so that no completion_type of the server's or the data
  // source's chains a transaction or closes the connection.
  if (commit && stood) {
    Status sent = session_->SendAheadText("COMMIT AND NO CHAIN NO RELEASE");
    if (!sent.ok()) {
      DropSession();
      // Nothing reached the server, which undoes the transaction of a
      // closed connection.
      return Ended{FromCommitted(CommitOutcome(sent, false, true)), sent};
    }
    Status on = session_->SendAheadText("SET autocommit=1");
    Result<int64_t> committed = session_->ReadExecReply(nullptr);
    bool lost = session_->broken();
    if (on.ok()) on = session_->ReadExecReply(nullptr).status();
    if (lost || !on.ok() || session_->broken()) DropSession();
    return Ended{FromCommitted(CommitOutcome(committed.status(), lost, false)), AfterStop(committed.status())};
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
  if (committing_ || !TransactionStands() || config_.readTimeoutNs > 0) return false;
  Status sent = session_->SendAheadText("COMMIT AND NO CHAIN NO RELEASE");
  owed_.push_back(
      Owed{.tag = 0, .statement = nullptr, .connection = opened_, .unsent = sent, .internal = true, .commit = true});
  ++internal_owed_;
  committing_ = true;
  commit_unsent_ = !sent.ok();
  if (!sent.ok()) return true;
  Status on = session_->SendAheadText("SET autocommit=1");
  owed_.push_back(
      Owed{.tag = 0, .statement = nullptr, .connection = opened_, .unsent = on, .internal = true, .autocommit_on = true});
  ++internal_owed_;
  return true;
}

void Db::ReadCommitReply(Session* session, const Owed& owed, const Status& failure) {
  Status reply = failure;
  bool lost = session == nullptr;
  if (session) {
    Result<int64_t> r = session->ReadExecReply(nullptr);
    if (!r.ok()) reply = r.status();
    lost = session->broken();
    // Autocommit left off would make what is sent behind it a transaction
    // of its own, holding what it reads: the connection goes instead.
    if (session == session_.get() && (session->broken() || (owed.autocommit_on && !r.ok()))) DropSession();
  }
  if (!owed.commit) return;
  commit_reply_ = AfterStop(reply);
  commit_lost_ = lost;
}

Db::Ended Db::ReadCommit() {
  // Up to the COMMIT and the SET behind it: a page's rows sent for behind
  // them are read when their turn comes, once this page is done with.
  ReadInternalReplies();
  Ended ended{Outcome::kUnknown, Status::Error("the COMMIT's reply was not read")};
  if (commit_reply_)
    ended = Ended{FromCommitted(CommitOutcome(*commit_reply_, commit_lost_, commit_unsent_)), *commit_reply_};
  commit_reply_.reset();
  committing_ = false;
  in_transaction_ = false;
  Env::Default().HoldStops(false);
  return ended;
}

}  // namespace tavrick::conn
