/*
 * Keeps the state of one transaction and does no I/O: the caller reports what it sent and read.
 * Open comes first, then BegunOn or Fail, and Settle for replies. CommitSent must precede
 * CommitReplied, whose stored reply EndCommitted turns into an outcome.
 */
#include "conn/transaction.h"

#include "conn/errors.h"
#include "conn/fault.h"

namespace tavrick::conn {

void Transaction::Open() {
  open_ = true;
  stands_ = false;
  committing_ = false;
  connection_ = -1;
  failure_ = Status();
  // An old reply left here would decide the next EndCommitted.
  commit_reply_.reset();
}

void Transaction::BegunOn(int connection) {
  connection_ = connection;
  stands_ = true;
}

Status Transaction::WhyLost() const { return failure_.ok() ? InvalidConnection() : failure_; }

void Transaction::Settle(const Status& reply, bool rollback_on_timeout) {
  // Only BegunOn sets stands_ again, so a later good reply cannot revive an ended transaction.
  if (open_ && stands_ && EndsTransaction(reply, rollback_on_timeout)) stands_ = false;
}

void Transaction::CommitSent(bool sent) {
  committing_ = true;
  commit_unsent_ = !sent;
}

void Transaction::CommitReplied(const Status& reply, bool lost) {
  commit_reply_ = reply;
  commit_lost_ = lost;
}

Ended Transaction::EndCommitted() {
  // Holds when no reply was stored since Open.
  Ended ended{Outcome::kUnknown, Status::Error("the COMMIT's reply was not read")};
  if (commit_reply_) ended = Ended{CommitKept(*commit_reply_, commit_lost_, commit_unsent_), *commit_reply_};
  commit_reply_.reset();
  committing_ = false;
  open_ = false;
  return ended;
}

Outcome CommitKept(const Status& reply, bool lost, bool unsent) {
  switch (CommitOutcome(reply, lost, unsent)) {
    case Committed::kYes: return Outcome::kCommitted;
    case Committed::kNo: return Outcome::kRolledBack;
    case Committed::kUnknown: break;
  }
  return Outcome::kUnknown;
}

}  // namespace tavrick::conn
