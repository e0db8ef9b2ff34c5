#include "reconcile/page.h"

#include <algorithm>

#include "conn/fault.h"
#include "env/env.h"
#include "timefmt/local_zone.h"

namespace tavrick {
namespace {

bool IsOpen(const vorn::EventLog& e) { return e.KeyholderId && e.LockId && !e.TransactionId; }

}  // namespace

Page::Page(vorn::Store& store, Sink& out, PassFailures& failures, vorn::Page rows)
    : store_(store), out_(out), failures_(failures), page_(std::move(rows)) {
  for (size_t i = 0; i < page_.rows.size(); ++i) {
    const vorn::EventLog& e = page_.rows[i];
    if (!IsOpen(e)) continue;
    open_.push_back(i);
    lookups_.push_back(vorn::Lookup{e.Time, &*e.LockId, &*e.KeyholderId});
  }
  answers_.assign(open_.size(), std::nullopt);
  tries_.assign(open_.size(), 1);
}

bool Page::SendLookup() {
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
  if (!store_.RoomForRead(bytes)) return false;
  if (!alone_.empty()) alone_.pop_front();
  else next_lookup_ += s.count;
  // Replies come back in the order sent: the pump knows whose each is.
  sent_.push_back(s);
  const vorn::Lookup& first = lookups_[s.first];
  if (s.many) store_.SendLookups(std::span<const vorn::Lookup>(lookups_).subspan(s.first, s.count));
  else store_.SendSchedule(first.time, *first.lock, *first.keyholder);
  return true;
}

void Page::TakeLookup() {
  const Sent& s = sent_[replies_read_++];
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

void Page::WriteLines() {
  for (; taken_ < open_.size() && answers_[taken_]; ++taken_) {
    Result<std::string> transaction = std::move(*answers_[taken_]);
    answers_[taken_].reset();
    // No further line once the output failed or a stop was asked for.
    if (!Sending()) continue;
    const vorn::EventLog& e = page_.rows[open_[taken_]];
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
    to_link_.push_back(RowToLink{&e, std::move(*transaction), RowToLink::State::kToUpdate, Status(), -1});
  }
}

bool Page::Sending() { return !stopped_ && !Interrupted(); }

bool Page::Interrupted() {
  // Asked to stop: the rows whose lines are written are still linked and
  // their outcomes written, but no other row is looked up or claimed.
  if (Env::Default().StopRequested()) interrupted_ = true;
  return interrupted_;
}

void Page::Write(const std::string& line) {
  out_.Write(line);
  if (out_.failed()) stopped_ = true;
}

void Page::WriteOutcomes() {
  using State = RowToLink::State;
  for (const RowToLink& row : to_link_) {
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
  if (failures_.in_doubt.lines > 0 && failures_.in_doubt.first.empty() && !page_.rows.empty()) {
    failures_.in_doubt.first = page_.rows.front().LogId;
    failures_.in_doubt.last = page_.rows.back().LogId;
  }
  // An interrupted page was not visited to its end.
  if (stopped_ || interrupted_ || page_.rows.empty()) return;
  // The last row visited: with newest first, the page's oldest time.
  int64_t last = page_.rows.back().Time;
  if (last > 0) Write("Last event time was " + FormatLocalTime(last) + "\n");
}

}  // namespace tavrick
