#include "reconcile/page_linker.h"

#include <algorithm>

#include "conn/fault.h"
#include "timefmt/local_zone.h"
#include "env/env.h"

namespace tavrick {
namespace {

bool IsOpen(const vorn::EventLog& e) { return e.KeyholderId && e.LockId && !e.TransactionId; }

}  // namespace

bool PageLinker::Link(const std::vector<vorn::EventLog>& page, const std::function<void()>& ahead,
                      const std::function<PageLinker*()>& preload) {
  if (page.empty() || out_.failed()) return false;
  if (!prepared_) next_page_ = ahead;
  preload_ = preload;
  LookUp(page);
  // Rows whose line was written are linked even when the output failed
  // since: the lines a reader got must stay true.
  if (!rows_.empty()) Update();
  else SendNextPage();
  if (stopped_) return found_;
  WriteOutcomes();
  if (failures_.in_doubt.lines > 0 && failures_.in_doubt.first.empty()) {
    failures_.in_doubt.first = page.front().LogId;
    failures_.in_doubt.last = page.back().LogId;
  }
  // An interrupted page was not visited to its end.
  if (interrupted_) return found_;
  // The last row visited: with newest first, the page's oldest time.
  int64_t last = page.back().Time;
  if (last > 0) Write("Last event time was " + FormatLocalTime(last) + "\n");
  return found_;
}

void PageLinker::Preload(const std::vector<vorn::EventLog>& page, const std::function<void()>& ahead,
                         const std::function<PageLinker*()>& preload) {
  Prepare(page);
  next_page_ = ahead;
  preload_ = preload;
  // The page after's query first: its reply is read once the page before's
  // replies are, so its rows arrive early, while the server still works on
  // these lookups.
  SendNextPage();
  // Only what goes without a reply read: the replies owed before these are
  // the page before's.
  while (!Interrupted() && SendLookup()) {
  }
}

void PageLinker::Drain() {
  while (replies_read_ < sent_.size() && Mine(store_.NextReply())) TakeLookup();
  // The page after's, sent behind the page before's COMMIT, come next.
  if (preloaded_) preloaded_->Drain();
}

void PageLinker::PreloadNext() {
  // This page's lookups go first: a page's replies come before the next
  // page's.
  while (!Interrupted() && SendLookup()) {
  }
  if (preloaded_ || LookupsLeft() || store_.Owed() == 0) return;
  // Reads the next page's rows if they stand first (they come right behind
  // the COMMIT before the one just sent); waits for nothing else.
  store_.NextReply();
  TryPreload();
}

void PageLinker::TryPreload() {
  if (preload_ && !preloaded_ && !stopped_ && !Env::Default().StopRequested()) preloaded_ = preload_();
}

bool PageLinker::RouteAhead() {
  bool any = false;
  while (store_.Owed() > 0) {
    uint64_t tag = store_.NextReply();
    PageLinker* next = preloaded_;
    while (next && !next->Mine(tag)) next = next->preloaded_;
    if (!next) break;
    next->TakeLookup();
    any = true;
  }
  return any;
}

void PageLinker::Write(const std::string& line) {
  out_.Write(line);
  if (out_.failed()) stopped_ = true;
}

void PageLinker::SendNextPage() {
  // Once the output failed, or a stop was asked for, the pass ends with
  // this page.
  if (next_page_ && !stopped_ && !Env::Default().StopRequested()) next_page_();
  next_page_ = nullptr;
}

void PageLinker::Prepare(const std::vector<vorn::EventLog>& page) {
  prepared_ = true;
  for (size_t i = 0; i < page.size(); ++i) {
    const vorn::EventLog& e = page[i];
    if (!IsOpen(e)) continue;
    open_.push_back(i);
    lookups_.push_back(vorn::Lookup{e.Time, &*e.LockId, &*e.KeyholderId});
  }
  answers_.assign(open_.size(), std::nullopt);
  tries_.assign(open_.size(), 1);
}

bool PageLinker::SendLookup() {
  if (!LookupsLeft()) return false;
  if (!no_connection_.ok()) {
    // Each would wait for a connection in vain.
    for (size_t k : alone_) answers_[k] = no_connection_;
    alone_.clear();
    for (; next_lookup_ < open_.size(); ++next_lookup_) answers_[next_lookup_] = no_connection_;
    return false;
  }
  Sent s{0, 1, false};
  if (!alone_.empty()) {
    s.first = alone_.front();
  } else {
    s.first = next_lookup_;
    size_t many = store_.LookupsInOne(std::span<const vorn::Lookup>(lookups_).subspan(next_lookup_));
    if (many > 0) s = Sent{next_lookup_, many, true};
  }
  size_t bytes = 0;
  for (size_t k = s.first; k < s.first + s.count; ++k)
    bytes += kStatementBytes + lookups_[k].lock->size() + lookups_[k].keyholder->size();
  if (store_.Owed() > 0 && (store_.Owed() >= kInFlight || !store_.RoomFor(bytes))) return false;
  if (!alone_.empty()) alone_.pop_front();
  else next_lookup_ += s.count;
  uint64_t tag = Tag(sent_.size());
  sent_.push_back(s);
  const vorn::Lookup& first = lookups_[s.first];
  if (s.many) store_.SendLookups(tag, std::span<const vorn::Lookup>(lookups_).subspan(s.first, s.count));
  else store_.SendSchedule(tag, first.time, *first.lock, *first.keyholder);
  return true;
}

void PageLinker::LookUp(const std::vector<vorn::EventLog>& page) {
  if (!prepared_) Prepare(page);
  // The next page's query first, unless it went already: its rows then
  // arrive before this page's lookups are answered, and its own lookups go
  // behind these (TryPreload).
  SendNextPage();
  for (;;) {
    // Answers read while the page before was finished are written first.
    TakeAnswers(page);
    // Once the output failed (or a stop was asked for) the replies are
    // still read, so the connection can carry the updates of the rows
    // whose lines were written.
    bool sending = !stopped_ && !Interrupted();
    if (sending && SendLookup()) continue;
    if (replies_read_ == sent_.size()) {
      // Nothing owed to this page: all were sent, or no more will be; or
      // the next pages' lookups, sent ahead, leave no room: their replies
      // are read for them.
      if (sending && LookupsLeft() && RouteAhead()) continue;
      break;
    }
    // The next page's rows, when they stand first, are read now (they come
    // before this page's lookups are answered), and the query of the page
    // after and that page's lookups go behind this page's, for the server
    // to work on while this page's lines are written and its updates go.
    // Once this page's lookups are all answered, they go behind its COMMIT
    // instead.
    store_.NextReply();
    TryPreload();
    TakeLookup();
  }
  TakeAnswers(page);
}

void PageLinker::TakeLookup() {
  RouteAhead();
  const Sent& s = sent_[Local(store_.NextReply())];
  ++replies_read_;
  if (s.many) {
    vorn::Store::Answers answers = store_.ReadLookups(s.count);
    size_t got = std::min(answers.transactions.size(), s.count);
    // A statement cut short (KILL QUERY, its connection killed) may have
    // sent the row it was at with that row's lookup cut short too, as none
    // found: that row is asked alone as well.
    if (!answers.status.ok() && got > 0) --got;
    for (size_t k = 0; k < got; ++k) answers_[s.first + k] = std::move(answers.transactions[k]);
    // The rest are asked alone, each to be answered as one statement at a
    // time would answer it.
    for (size_t k = got; k < s.count; ++k) alone_.push_back(s.first + k);
    return;
  }
  Result<std::string> transaction = store_.ReadSchedule();
  // A read is safe to repeat: one lost with its connection goes again on
  // the next, as long as one can be had.
  if (!transaction.ok() && conn::ReadMayGoAgain(transaction.status()) && tries_[s.first] < kLookupTries) {
    ++tries_[s.first];
    alone_.push_back(s.first);
    return;
  }
  if (!transaction.ok() && conn::EveryRowWouldMeet(transaction.status()) && failures_.refused.ok())
    failures_.refused = transaction.status();
  if (!transaction.ok() && conn::NoNewConnection(transaction.status())) {
    no_connection_ = transaction.status();
    failures_.no_connection = true;
  }
  answers_[s.first] = std::move(transaction);
}

void PageLinker::TakeAnswers(const std::vector<vorn::EventLog>& page) {
  for (; taken_ < open_.size() && answers_[taken_]; ++taken_) {
    Result<std::string> transaction = std::move(*answers_[taken_]);
    answers_[taken_].reset();
    // No further line once the output failed or a stop was asked for.
    if (stopped_ || Interrupted()) continue;
    const vorn::EventLog& e = page[open_[taken_]];
    if (!transaction.ok()) {
      Write("Failed to look up transaction for log " + e.LogId + ": " + transaction.status().message() + "\n");
      failures_.any = true;
      continue;
    }
    if (transaction->empty()) continue;
    found_ = true;
    // Ids are written as they are, whatever bytes they hold. A row whose
    // line could not be written is not touched.
    line_.assign("Updated log ").append(e.LogId).append(" to transaction ").append(*transaction).append("\n");
    Write(line_);
    if (stopped_) continue;
    rows_.push_back(Row{&e, std::move(*transaction), State::kToUpdate, Status(), -1});
  }
}

bool PageLinker::Interrupted() {
  // Asked to stop: the rows whose lines are written are still linked and
  // their outcomes written, but no other row is looked up or claimed.
  if (Env::Default().StopRequested()) interrupted_ = true;
  return interrupted_;
}

void PageLinker::WriteOutcomes() {
  for (const Row& row : rows_) {
    if (stopped_) return;
    switch (row.state) {
      case State::kLinked:
        break;
      case State::kChangedMeanwhile:
        Write("Log " + row.log->LogId + " changed meanwhile, left as it is\n");
        break;
      default:
        if (conn::LeftInDoubt(row.error)) {
          // Its session could not be ended: no line says it failed, and
          // standard error says what is in doubt.
          ++failures_.in_doubt.lines;
          failures_.in_doubt.why = row.error.message();
          failures_.any = true;
          break;
        }
        if (conn::EveryRowWouldMeet(row.error) && failures_.refused.ok()) failures_.refused = row.error;
        Write("Failed to update log " + row.log->LogId + ": " +
              (row.error.ok() ? std::string("not linked") : row.error.message()) + "\n");
        failures_.any = true;
    }
  }
}

}  // namespace tavrick
