// Phase 2 of a page: its rows linked in one transaction, tried again when
// the server does not keep it, then one row at a time.
#include "reconcile/page_linker.h"

#include "conn/fault.h"
#include "env/env.h"

namespace tavrick {

void PageLinker::Update() {
  // Committed, or no connection to be had: nothing is left to try.
  Attempt first = UpdateInOne();
  // The next page's lookups sent behind the COMMIT are answered before
  // anything else goes.
  if (preloaded_ && first == Attempt::kLost) preloaded_->Drain();
  if (first != Attempt::kLost) return;
  for (int attempt = 0; attempt < kTransactions; ++attempt) {
    bool left = false;
    for (const Row& row : rows_) left = left || row.state == State::kToUpdate;
    if (!left) break;
    if (attempt > 0) store_.Backoff(attempt);
    Attempt result = UpdateInTransaction();
    // No connection to be had: the rows would each wait for one in vain,
    // and those in doubt stay so unless one more read settles them.
    if (result == Attempt::kCannotBegin) {
      SettleDoubts();
      return;
    }
  }
  UpdateEachAlone();
  SettleDoubts();
}

PageLinker::Attempt PageLinker::UpdateInOne() {
  std::vector<vorn::Link> links;
  links.reserve(rows_.size());
  for (const Row& row : rows_) links.push_back(vorn::Link{&row.log->LogId, &row.transaction});
  if (!store_.UpdatesInOne(links)) return Attempt::kLost;
  store_.BeginTransaction();
  if (!store_.TransactionStands()) {
    // Nothing may stand before its end, the next page's lookups neither.
    if (preloaded_) preloaded_->Drain();
    // As in UpdateInTransaction: the rows would each wait for a connection
    // in vain.
    vorn::Ended ended = store_.EndTransaction(false);
    FailRemaining(ended.status);
    return Attempt::kCannotBegin;
  }
  store_.SendUpdates(Tag(0), links);
  if (store_.CommitAhead()) return TakeUpdatesCommittedAhead(links.size());
  // Nothing may stand before what follows, the next page's lookups neither.
  if (preloaded_) preloaded_->Drain();
  Result<int64_t> linked = store_.ReadUpdates();
  // Failed (a row linked meanwhile, or gone), or fewer rows than named:
  // only the rows' own updates tell which. Nothing of it is kept then.
  bool all = linked.ok() && *linked == static_cast<int64_t>(links.size()) && store_.TransactionStands();
  vorn::Ended ended = store_.EndTransaction(all);
  if (all && ended.outcome == vorn::Outcome::kCommitted) {
    for (Row& row : rows_) row.state = State::kLinked;
    return Attempt::kCommitted;
  }
  // A COMMIT with no answer: the updates one at a time find the rows
  // linked, and read back whose links they are.
  if (all && ended.outcome == vorn::Outcome::kUnknown) {
    int doubt = NewDoubt();
    for (Row& row : rows_) row.doubt = doubt;
  }
  // Otherwise the updates one a row tell each row's outcome.
  return Attempt::kLost;
}

PageLinker::Attempt PageLinker::TakeUpdatesCommittedAhead(size_t named) {
  // While the server works on them, the next page's query and lookups go
  // behind, outside the transaction; or, where that page's lookups went
  // already, the lookups of the page after it once its rows are here: the
  // server then has them to work on while this page's outcome comes back
  // and the next page's lines are written, instead of waiting a round trip
  // for that page's updates.
  TryPreload();
  preload_ = nullptr;
  if (preloaded_ && !stopped_ && !Env::Default().StopRequested()) preloaded_->PreloadNext();
  RouteAhead();
  Result<int64_t> linked = store_.ReadUpdates();
  vorn::Ended ended = store_.ReadCommit();
  bool all = linked.ok() && *linked == static_cast<int64_t>(named);
  if (all && ended.outcome == vorn::Outcome::kCommitted) {
    for (Row& row : rows_) row.state = State::kLinked;
    return Attempt::kCommitted;
  }
  // The statement failed, and the server undid it; or the COMMIT was
  // refused: nothing of it was kept.
  bool failed = !linked.ok() && !conn::MayHaveRun(linked.status());
  if (ended.outcome == vorn::Outcome::kRolledBack || failed || (linked.ok() && *linked == 0))
    return Attempt::kLost;
  // Kept unseen (a reply lost), or kept in part (rows gone meanwhile): the
  // updates one at a time find the rows linked, and read back whose links
  // they are.
  int doubt = NewDoubt();
  if (linked.ok() && !all) kept_[static_cast<size_t>(doubt)] = true;
  for (Row& row : rows_) row.doubt = doubt;
  return Attempt::kLost;
}

PageLinker::Attempt PageLinker::UpdateInTransaction() {
  store_.BeginTransaction();
  if (!store_.TransactionStands()) {
    vorn::Ended ended = store_.EndTransaction(false);
    FailRemaining(ended.status);
    return Attempt::kCannotBegin;
  }
  linked_.clear();
  lost_ = false;
  why_ = Status();
  for (size_t i = 0; i < rows_.size(); ++i) {
    Row& row = rows_[i];
    if (row.state != State::kToUpdate) continue;
    size_t bytes = kStatementBytes + row.log->LogId.size() + row.transaction.size();
    while (store_.Owed() > 0 && (store_.Owed() >= kInFlight || !store_.RoomFor(bytes))) TakeUpdateInTransaction();
    store_.SendUpdate(Tag(i), row.log->LogId, row.transaction);
  }
  while (store_.Owed() > 0) TakeUpdateInTransaction();
  vorn::Ended ended = store_.EndTransaction(true);
  if (ended.outcome == vorn::Outcome::kCommitted) {
    for (size_t i : linked_) rows_[i].state = State::kLinked;
    return Attempt::kCommitted;
  }
  if (ended.outcome == vorn::Outcome::kUnknown && !linked_.empty()) {
    int doubt = NewDoubt();
    for (size_t i : linked_) rows_[i].doubt = doubt;
  }
  const Status& why = lost_ ? why_ : ended.status;
  for (Row& row : rows_)
    if (row.state == State::kToUpdate) row.error = why;
  return Attempt::kLost;
}

void PageLinker::TakeUpdateInTransaction() {
  Row& row = rows_[Local(store_.NextReply())];
  size_t index = static_cast<size_t>(&row - rows_.data());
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
    Disprove(row);
    // Sent behind the row whose update ended the transaction, it ran in
    // the transaction after it (autocommit was off), which the tool rolls
    // back or its connection's closing undoes: it goes again. Behind an end
    // that came before any row's, it committed alone were autocommit on
    // after all.
    if (stands) linked_.push_back(index);
    else if (!lost_) row.doubt = NewDoubt();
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
    if (conn::ConnectionFault(why_)) return;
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

void PageLinker::UpdateEachAlone() {
  // Rounds: the rows sent behind a reply the connection was lost at got no
  // answer, and go again on the next connection. Each round settles at
  // least the row whose reply was lost, so the rounds end.
  bool sending = true;
  for (bool again = true; again && sending;) {
    again = false;
    for (size_t i = 0; i < rows_.size(); ++i) {
      Row& row = rows_[i];
      if (row.state != State::kToUpdate && row.state != State::kAlone) continue;
      if (!sending) continue;
      size_t bytes = kStatementBytes + row.log->LogId.size() + row.transaction.size();
      while (store_.Owed() > 0 && (store_.Owed() >= kInFlight || !store_.RoomFor(bytes))) again |= TakeUpdateAlone();
      // Each statement commits on its own.
      Status sent = store_.SendUpdate(Tag(i), row.log->LogId, row.transaction);
      // Without a connection the rows left keep why. A statement too large
      // to send is its own row's failure, read in its turn.
      if (!sent.ok() && conn::ConnectionFault(sent)) {
        sending = false;
        why_ = sent;
      }
    }
    while (store_.Owed() > 0) again |= TakeUpdateAlone();
  }
  if (!sending) FailRemaining(why_);
}

bool PageLinker::TakeUpdateAlone() {
  Row& row = rows_[Local(store_.NextReply())];
  Result<bool> linked = store_.ReadUpdate();
  if (linked.ok()) {
    if (*linked) {
      Disprove(row);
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
    row.doubt = NewDoubt();
    return true;
  }
  // Its own reply was lost: the update may have committed.
  if (conn::MayHaveRun(linked.status())) row.doubt = NewDoubt();
  row.state = State::kRefused;
  return false;
}

void PageLinker::SettleDoubts() {
  for (Row& row : rows_) {
    if (row.state == State::kLinked || row.doubt < 0 || disproved_[row.doubt]) continue;
    Result<std::optional<std::string>> link = store_.CurrentLink(row.log->LogId);
    // A read is safe to repeat: one lost with its connection goes again,
    // once, on the next connection.
    if (!link.ok() && conn::ReadMayGoAgain(link.status())) link = store_.CurrentLink(row.log->LogId);
    if (!link.ok()) {
      // A server that does not answer one read will not answer the next:
      // the rows left in doubt are neither claimed nor blamed on another
      // writer, nor said to have failed: their updates may have been
      // committed.
      for (Row& other : rows_) {
        if (other.state == State::kLinked || other.doubt < 0 || disproved_[other.doubt]) continue;
        other.state = State::kRefused;
        other.error = link.status().Wrap("outcome unknown: ");
        if (failures_.unknown++ == 0) failures_.unknown_why = link.status();
      }
      return;
    }
    if (!*link) continue;
    // Linked by an update of this page's whose commit went unseen, or by
    // another writer.
    row.state = **link == row.transaction ? State::kLinked : State::kChangedMeanwhile;
    row.error = Status();
  }
}

void PageLinker::Disprove(Row& row) {
  if (row.doubt >= 0 && !kept_[static_cast<size_t>(row.doubt)]) disproved_[static_cast<size_t>(row.doubt)] = true;
  row.doubt = -1;
}

int PageLinker::NewDoubt() {
  disproved_.push_back(false);
  kept_.push_back(false);
  return static_cast<int>(disproved_.size()) - 1;
}

void PageLinker::FailRemaining(const Status& why) {
  if (conn::NoNewConnection(why)) failures_.no_connection = true;
  for (Row& row : rows_)
    if (row.state == State::kToUpdate || row.state == State::kAlone) row.error = why;
}

}  // namespace tavrick
