// Phase 2 of a page: its rows linked in one transaction, tried again when
// the server does not keep it, then one row at a time.
#include "reconcile/page_transaction.h"

#include <algorithm>

#include "conn/fault.h"
#include "reconcile/room.h"

namespace tavrick {

using State = RowToLink::State;

namespace {

const char* const kNotSeenHere =
    "the server reached since may not have seen its commit (another server, or its session there not ended)";

// Refused as it wrote its rows, undone alone: a refusal the next page's
// rows may meet as well. Not a lock wait or a conflict, which come before
// anything is written or pass, nor a refusal every row meets.
bool RefusedWhileWriting(const Status& s) {
  return conn::Classify(s) == conn::Fault::kRefused && !conn::EndsTransaction(s, false) &&
         !conn::WaitedForALock(s) && !conn::EveryRowWouldMeet(s);
}

}  // namespace

PageTransaction::Sent PageTransaction::SendInOne() {
  if (failures_.refused_while_writing) return Sent::kNone;
  links_.clear();
  links_.reserve(rows_.size());
  for (const RowToLink& row : rows_) links_.push_back(vorn::Link{&row.log->LogId, &row.transaction});
  if (!store_.Transactional() || links_.size() > failures_.size_limit.rows || !store_.UpdatesInOne(links_))
    return Sent::kNone;
  store_.BeginTransaction();
  // Nothing may stand before its end, the next pages' lookups neither.
  if (!store_.TransactionStands()) return Sent::kCannotBegin;
  store_.SendUpdates(links_);
  return store_.CommitAhead() ? Sent::kCommitAhead : Sent::kInOne;
}

bool PageTransaction::CannotBegin() {
  vorn::Ended ended = store_.EndTransaction(false);
  FailRemaining(ended.status);
  // No connection to be had: the rows would each wait for one in vain; nor
  // once the run is stopped. Otherwise the connection broke before anything
  // of the page went out, and the next takes the page.
  return !conn::NoNewConnection(ended.status) && !conn::RunStopped(ended.status);
}

vorn::Store::Updated PageTransaction::ReadUpdates() {
  vorn::Store::Updated updated = store_.ReadUpdates();
  if (!updated.linked.ok() && RefusedWhileWriting(updated.linked.status())) failures_.refused_while_writing = true;
  return updated;
}

bool PageTransaction::Agrees(const vorn::Store::Updated& updated) {
  // It named as many rows as it linked: those are the rows it linked.
  return updated.named_status.ok() && updated.linked.ok() &&
         updated.linked.value() == static_cast<int64_t>(updated.named.size());
}

void PageTransaction::LinkNamed(const std::vector<size_t>& named) {
  // The rows it skipped were linked meanwhile, or are gone: the page's
  // first attempt, nothing of this page's own linked them.
  for (RowToLink& row : rows_) row.state = State::kChangedMeanwhile;
  for (size_t i : named) rows_[i].state = State::kLinked;
}

bool PageTransaction::TakeInOne() {
  vorn::Store::Updated updated = ReadUpdates();
  // Failed, or the rows it linked are not known: only the rows' own
  // updates tell which are linked. Nothing of it is kept then.
  bool all = Agrees(updated) && store_.TransactionStands();
  vorn::Ended ended = store_.EndTransaction(all);
  if (all && ended.outcome == vorn::Outcome::kCommitted) {
    LinkNamed(updated.named);
    return true;
  }
  Shrink(links_.size(), updated.linked.ok() ? ended.status : updated.linked.status());
  // A COMMIT with no answer: the updates one at a time find the rows
  // linked, and read back whose links they are.
  if (all && ended.outcome == vorn::Outcome::kUnknown && !updated.named.empty()) DoubtAll(false);
  // Otherwise the updates one a row tell each row's outcome.
  return false;
}

bool PageTransaction::TakeCommittedAhead() {
  vorn::Store::Updated updated = ReadUpdates();
  vorn::Ended ended = store_.ReadCommit();
  const Result<int64_t>& linked = updated.linked;
  if (Agrees(updated) && ended.outcome == vorn::Outcome::kCommitted) {
    LinkNamed(updated.named);
    return true;
  }
  Shrink(links_.size(), linked.ok() ? ended.status : linked.status());
  // It failed, and the server undid it (a row held elsewhere, a trigger's
  // refusal, a deadlock); or the COMMIT was refused; or nothing was linked:
  // nothing of it was kept.
  bool failed = !linked.ok() && !conn::MayHaveRun(linked.status());
  if (ended.outcome == vorn::Outcome::kRolledBack || failed || (linked.ok() && linked.value() == 0)) return false;
  // Kept unseen (a reply lost), or kept without knowing which rows: the
  // updates one at a time find the rows linked, and read back whose links
  // they are. Fewer rows than the page's were kept, if any: no later update
  // disproves the rest.
  DoubtAll(linked.ok() && linked.value() != static_cast<int64_t>(rows_.size()));
  return false;
}

void PageTransaction::DoubtAll(bool kept_in_part) {
  int doubt = doubts_.New(store_.DoubtOrigin());
  if (kept_in_part) doubts_.KeptInPart(doubt);
  for (RowToLink& row : rows_) row.doubt = doubt;
}

void PageTransaction::GoAgain() {
  // A log that cannot roll back keeps what a failed statement wrote, and
  // nothing undoes a transaction: its rows go one update each, each
  // committed on its own.
  const bool transactional = store_.Transactional();
  // Transactions lost to a conflict count; one refused for its size goes
  // again at once, smaller, and one of a page's parts committed leaves the
  // next part to go.
  int lost = 0;
  bool backoff = false;
  while (transactional && lost < kTransactions) {
    bool left = false;
    for (const RowToLink& row : rows_) left = left || row.state == State::kToUpdate;
    if (!left) break;
    if (backoff) store_.Backoff(lost);
    // No connection to be had (or stopped): the rows would each wait for
    // one in vain, and those in doubt stay so unless one more read settles
    // them.
    Attempt attempt = UpdateInTransaction();
    if (attempt == Attempt::kCannotBegin) {
      SettleDoubts();
      return;
    }
    backoff = attempt == Attempt::kLost && !shrank_;
    if (backoff) ++lost;
  }
  UpdateEachAlone();
  SettleDoubts();
}

PageTransaction::Attempt PageTransaction::UpdateInTransaction() {
  shrank_ = false;
  store_.BeginTransaction();
  if (!store_.TransactionStands()) return CannotBegin() ? Attempt::kLost : Attempt::kCannotBegin;
  linked_.clear();
  lost_ = false;
  why_ = Status();
  size_t sent = 0;
  for (size_t i = 0; i < rows_.size() && sent < failures_.size_limit.rows; ++i) {
    RowToLink& row = rows_[i];
    if (row.state != State::kToUpdate) continue;
    ++sent;
    size_t bytes = kStatementBytes + row.log->LogId.size() + row.transaction.size();
    while (!store_.RoomFor(bytes)) TakeUpdateInTransaction();
    Send(i);
  }
  while (!sent_.empty()) TakeUpdateInTransaction();
  vorn::Ended ended = store_.EndTransaction(true);
  if (ended.outcome == vorn::Outcome::kCommitted) {
    for (size_t i : linked_) {
      doubts_.Disprove(rows_[i]);
      rows_[i].state = State::kLinked;
    }
    return Attempt::kCommitted;
  }
  if (ended.outcome == vorn::Outcome::kUnknown && !linked_.empty()) {
    int doubt = doubts_.New(store_.DoubtOrigin());
    for (size_t i : linked_) rows_[i].doubt = doubt;
  }
  const Status& why = lost_ ? why_ : ended.status;
  for (RowToLink& row : rows_)
    if (row.state == State::kToUpdate) row.error = why;
  Shrink(sent, why);
  return Attempt::kLost;
}

Status PageTransaction::Send(size_t row) {
  sent_.push_back(row);
  return store_.SendUpdate(*rows_[row].log, rows_[row].transaction);
}

RowToLink& PageTransaction::NextOwed() {
  RowToLink& row = rows_[sent_.front()];
  sent_.pop_front();
  return row;
}

void PageTransaction::TakeUpdateInTransaction() {
  size_t index = sent_.front();
  RowToLink& row = NextOwed();
  bool stood = store_.TransactionStands();
  Result<bool> linked = store_.ReadUpdate();
  bool stands = store_.TransactionStands();
  if (linked.ok()) {
    // The guarded update tells the committed state: a row it did not link
    // is linked already, by another writer or by a commit of this page's
    // that the tool never saw confirmed (SettleDoubts).
    if (!*linked) {
      row.state = State::kChangedMeanwhile;
      return;
    }
    // Its group's doubt stands until the transaction is committed.
    // Sent behind the row whose update ended the transaction, it ran in
    // the transaction after it (autocommit was off), which the tool rolls
    // back or its connection's closing undoes: it goes again. Behind an end
    // that came before any row's, it committed alone were autocommit on
    // after all.
    if (stands) linked_.push_back(index);
    else if (!lost_) row.doubt = doubts_.New(store_.DoubtOrigin());
    return;
  }
  if (stood && !stands) {
    // This reply ended the transaction.
    lost_ = true;
    why_ = linked.status();
    // The tool gave up waiting for this row's update: a row as slow again
    // would end every next transaction the same way. It fails alone, as
    // one statement at a time would have it; the session left running it
    // is ended before the page goes again, so its update is undone.
    if (conn::GivenUp(why_)) {
      row.state = State::kRefused;
      row.error = why_;
      return;
    }
    // Not the row's fault: it goes again in a smaller transaction.
    if (conn::ConnectionFault(why_) || conn::RefusedForItsSize(why_)) return;
    // A lock wait that gave up would wait as long again: its row fails
    // now. Any other refusal (a deadlock victim, a conflict on a cluster)
    // keeps its row out of the next transactions and tries it alone.
    row.state = conn::WaitedForALock(linked.status()) ? State::kRefused : State::kAlone;
    row.error = linked.status();
    return;
  }
  if (stands) {
    // Undone alone, the transaction stands: the row's own refusal.
    row.state = State::kRefused;
    row.error = linked.status();
  }
  // Behind the end of the transaction: goes again.
}

void PageTransaction::UpdateEachAlone() {
  // Rounds: the rows sent behind a reply the connection was lost at got no
  // answer, and go again on the next connection. Each round settles at
  // least the row whose reply was lost, so the rounds end.
  bool sending = true;
  for (bool again = true; again && sending;) {
    again = false;
    for (size_t i = 0; i < rows_.size(); ++i) {
      RowToLink& row = rows_[i];
      if (row.state != State::kToUpdate && row.state != State::kAlone) continue;
      if (!sending) continue;
      size_t bytes = kStatementBytes + row.log->LogId.size() + row.transaction.size();
      while (!store_.RoomFor(bytes)) again |= TakeUpdateAlone();
      // Each statement commits on its own.
      Status sent = Send(i);
      // Without a connection the rows left keep why. A statement too large
      // to send is its own row's failure, read in its turn.
      if (!sent.ok() && conn::ConnectionFault(sent)) {
        sending = false;
        why_ = sent;
      }
    }
    while (!sent_.empty()) again |= TakeUpdateAlone();
  }
  if (!sending) FailRemaining(why_);
}

bool PageTransaction::TakeUpdateAlone() {
  RowToLink& row = NextOwed();
  Result<bool> linked = store_.ReadUpdate();
  if (linked.ok()) {
    if (*linked) {
      doubts_.Disprove(row);
      row.state = State::kLinked;
    } else {
      // Read back when in doubt: it may be the tool's own earlier send.
      row.state = State::kChangedMeanwhile;
    }
    return false;
  }
  row.error = linked.status();
  if (conn::Unanswered(linked.status())) {
    // Sent behind the reply the connection was lost at: it may have run
    // there and committed before that session was ended, so it is in
    // doubt, and it goes again; the guarded update makes that harmless.
    row.doubt = doubts_.New(store_.DoubtOrigin());
    return true;
  }
  // Its own reply was lost: the update may have committed. On a table
  // that cannot roll back, so may one that failed as it ran.
  if (conn::MayHaveRun(linked.status()) || (!store_.Transactional() && conn::MayHaveWritten(linked.status())))
    row.doubt = doubts_.New(store_.DoubtOrigin());
  row.state = State::kRefused;
  return false;
}

void PageTransaction::SettleDoubts() {
  for (RowToLink& row : rows_) {
    if (!doubts_.Open(row)) continue;
    const int origin = doubts_.Origin(row);
    Result<vorn::Store::ReadBack> link = store_.CurrentLink(*row.log, row.transaction, origin);
    // A read is safe to repeat: one lost with its connection goes again,
    // once, on the next connection.
    if (!link.ok() && conn::ReadMayGoAgain(link.status()))
      link = store_.CurrentLink(*row.log, row.transaction, origin);
    if (!link.ok()) {
      // A server that does not answer one read will not answer the next:
      // the rows left in doubt are neither claimed nor blamed on another
      // writer, nor said to have failed: their updates may have been
      // committed.
      for (RowToLink& other : rows_) {
        if (!doubts_.Open(other)) continue;
        other.state = State::kRefused;
        // A stop that could not end their session says so itself.
        if (conn::LeftInDoubt(link.status())) {
          other.error = link.status();
          continue;
        }
        other.error = link.status().Wrap("outcome unknown: ");
        if (failures_.unknown++ == 0) failures_.unknown_why = link.status();
      }
      return;
    }
    // Read where that commit may not be seen yet (another node of a
    // cluster, lagging or not sent it yet), or may still come (its session
    // not ended): a link of the row's own is committed, so it stands; open,
    // or another's, proves nothing.
    if (!link->seen && link->link != row.transaction) {
      row.state = State::kRefused;
      row.error = Status::Error(kNotSeenHere).Wrap("outcome unknown: ");
      if (failures_.unknown++ == 0) failures_.unknown_why = Status::Error(kNotSeenHere);
      continue;
    }
    if (!link->link) continue;
    // Linked by an update of this page's whose commit went unseen, or by
    // another writer.
    row.state = *link->link == row.transaction ? State::kLinked : State::kChangedMeanwhile;
    row.error = Status();
  }
}

void PageTransaction::Shrink(size_t sent, const Status& why) {
  shrank_ = false;
  if (!conn::RefusedForItsSize(why) || sent <= 1) return;
  PassFailures::SizeLimit& limit = failures_.size_limit;
  limit.rows = std::min(limit.rows, sent / 2);
  if (limit.met.ok()) limit.met = why;
  shrank_ = true;
}

void PageTransaction::FailRemaining(const Status& why) {
  if (conn::NoNewConnection(why)) failures_.no_connection = true;
  for (RowToLink& row : rows_)
    if (row.state == State::kToUpdate || row.state == State::kAlone) row.error = why;
}

}  // namespace tavrick
