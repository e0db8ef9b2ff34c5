#include "reconcile/page_linker.h"

#include "timefmt/local_zone.h"

namespace tavrick {
namespace {

bool IsOpen(const vorn::EventLog& e) { return e.KeyholderId && e.LockId && !e.TransactionId; }

}  // namespace

bool PageLinker::Link(const std::vector<vorn::EventLog>& page) {
  if (page.empty() || out_.failed()) return false;
  store_.BeginPage();
  for (size_t i = 0; i < page.size() && !stopped_; ++i) {
    if (!IsOpen(page[i])) continue;
    while (pending_.size() >= kInFlight && !stopped_) TakeReply(page);
    if (!stopped_) SendLookup(page, i);
  }
  Drain(page);
  Commit(page);
  if (stopped_) return found_;
  WriteOutcomes();
  // The last row visited: with newest first, the page's oldest time.
  int64_t last = page.back().Time;
  if (last > 0) Write("Last event time was " + FormatLocalTime(last) + "\n");
  return found_;
}

void PageLinker::Write(const std::string& line) {
  out_.Write(line);
  if (out_.failed()) stopped_ = true;
}

void PageLinker::SendLookup(const std::vector<vorn::EventLog>& page, size_t index) {
  const vorn::EventLog& e = page[index];
  Status sent = store_.SendSchedule(e.Time, *e.LockId, *e.KeyholderId);
  pending_.push_back(Pending{true, index, sent});
}

void PageLinker::SendUpdate(size_t index) {
  // Once the page's transaction is lost, its remaining updates wait for the
  // page to be sent again: sending them now would be undone anyway, and
  // against a server that is gone each would wait for a connect.
  if (!rollback_.ok()) return;
  Update& u = updates_[index];
  Status sent = store_.SendUpdate(u.row->LogId, u.transaction);
  if (sent.ok()) {
    pending_.push_back(Pending{false, index, Status()});
    return;
  }
  u.error = sent;
  if (store_.EndsTransaction(sent) && rollback_.ok()) rollback_ = sent;
}

void PageLinker::TakeReply(const std::vector<vorn::EventLog>& page) {
  Pending p = pending_.front();
  pending_.pop_front();
  if (!p.lookup) {
    Update& u = updates_[p.index];
    Result<bool> linked = store_.ReadUpdate();
    if (linked.ok()) {
      u.linked = *linked;
    } else {
      u.error = linked.status();
      if (store_.EndsTransaction(u.error) && rollback_.ok()) rollback_ = u.error;
    }
    return;
  }
  const vorn::EventLog& e = page[p.index];
  Result<std::string> transaction = p.unsent.ok() ? store_.ReadSchedule() : Result<std::string>(p.unsent);
  if (!transaction.ok()) {
    Write("Failed to look up transaction for log " + e.LogId + ": " + transaction.status().message() + "\n");
    failures_.any = true;
    return;
  }
  if (transaction->empty()) return;
  found_ = true;
  // Ids are written as they are, whatever bytes they hold. The line goes
  // out before the update: a row whose line could not be written is not
  // touched.
  line_.assign("Updated log ").append(e.LogId).append(" to transaction ").append(*transaction).append("\n");
  Write(line_);
  if (stopped_) return;
  updates_.push_back(Update{&e, std::move(*transaction), Status(), false});
  SendUpdate(updates_.size() - 1);
}

void PageLinker::Drain(const std::vector<vorn::EventLog>& page) {
  while (!pending_.empty()) TakeReply(page);
}

void PageLinker::SendUpdates(const std::vector<vorn::EventLog>& page) {
  for (size_t i = 0; i < updates_.size(); ++i) {
    while (pending_.size() >= kInFlight) TakeReply(page);
    SendUpdate(i);
  }
  Drain(page);
}

void PageLinker::Commit(const std::vector<vorn::EventLog>& page) {
  Status committed = rollback_.ok() ? store_.CommitPage() : rollback_;
  if (committed.ok() || updates_.empty()) return;
  // A COMMIT that failed may still have been carried out: the connection can
  // be lost after the server committed and before its reply came.
  bool outcome_unknown = rollback_.ok();
  // Whatever ran after the server's rollback ran in a transaction of its
  // own: undo it, so the page goes again from where it was read.
  store_.RollbackPage();
  if (stopped_) return;  // nothing more is sent once the output failed
  for (Update& u : updates_) {
    u.error = Status();
    u.linked = false;
  }
  rollback_ = Status();
  store_.BeginPage();
  SendUpdates(page);
  // A row the replay could not link may hold its link from that COMMIT; it
  // was then linked by this page, not changed by another writer.
  if (outcome_unknown) ReadBackLinks();
  committed = rollback_.ok() ? store_.CommitPage() : rollback_;
  if (committed.ok()) return;
  outcome_unknown = rollback_.ok();
  store_.RollbackPage();
  for (Update& u : updates_) {
    if (u.settled) continue;
    if (u.error.ok()) u.error = committed;
    u.linked = false;
  }
  if (!outcome_unknown) return;
  ReadBackLinks();
  store_.RollbackPage();  // ends the reads' transaction
}

void PageLinker::ReadBackLinks() {
  for (Update& u : updates_) {
    if (u.linked || u.settled) continue;
    Result<std::optional<std::string>> link = store_.CurrentLink(u.row->LogId);
    // Without an answer the row keeps what is known of it; a server that
    // does not answer one read will not answer the next.
    if (!link.ok()) return;
    if (!*link) continue;
    // Committed links, whoever made them: this page's own (its line stands)
    // or another writer's.
    u.settled = true;
    u.linked = **link == u.transaction;
    u.error = Status();
  }
}

void PageLinker::WriteOutcomes() {
  for (const Update& u : updates_) {
    if (stopped_) return;
    if (!u.error.ok()) {
      Write("Failed to update log " + u.row->LogId + ": " + u.error.message() + "\n");
      failures_.any = true;
    } else if (!u.linked) {
      Write("Log " + u.row->LogId + " changed meanwhile, left as it is\n");
    }
  }
}

}  // namespace tavrick
