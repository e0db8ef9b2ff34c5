#include "reconcile/page_linker.h"

#include "timefmt/local_zone.h"
#include "util/stop_request.h"

namespace tavrick {
namespace {

bool IsOpen(const vorn::EventLog& e) { return e.KeyholderId && e.LockId && !e.TransactionId; }

}  // namespace

bool PageLinker::Link(const std::vector<vorn::EventLog>& page) {
  if (page.empty() || out_.failed()) return false;
  LookUp(page);
  // Rows whose line was written are linked even when the output failed
  // since: the lines a reader got must stay true.
  if (!rows_.empty()) Update();
  if (stopped_) return found_;
  WriteOutcomes();
  // An interrupted page was not visited to its end.
  if (interrupted_) return found_;
  // The last row visited: with newest first, the page's oldest time.
  int64_t last = page.back().Time;
  if (last > 0) Write("Last event time was " + FormatLocalTime(last) + "\n");
  return found_;
}

void PageLinker::Write(const std::string& line) {
  out_.Write(line);
  if (out_.failed()) stopped_ = true;
}

void PageLinker::LookUp(const std::vector<vorn::EventLog>& page) {
  for (size_t i = 0; i < page.size() && !stopped_ && !Interrupted(); ++i) {
    const vorn::EventLog& e = page[i];
    if (!IsOpen(e)) continue;
    size_t bytes = kStatementBytes + e.LockId->size() + e.KeyholderId->size();
    while (store_.Owed() > 0 && (store_.Owed() >= kInFlight || !store_.RoomFor(bytes)) && !stopped_)
      TakeLookup(page);
    if (stopped_ || Interrupted()) break;
    store_.SendSchedule(i, e.Time, *e.LockId, *e.KeyholderId);
  }
  // Once the output failed the replies are still read, so the connection
  // can carry the updates of the rows whose lines were written.
  while (store_.Owed() > 0) TakeLookup(page);
}

void PageLinker::TakeLookup(const std::vector<vorn::EventLog>& page) {
  const vorn::EventLog& e = page[store_.NextReply()];
  Result<std::string> transaction = store_.ReadSchedule();
  if (stopped_ || Interrupted()) return;
  if (!transaction.ok()) {
    Write("Failed to look up transaction for log " + e.LogId + ": " + transaction.status().message() + "\n");
    failures_.any = true;
    return;
  }
  if (transaction->empty()) return;
  found_ = true;
  // Ids are written as they are, whatever bytes they hold. A row whose
  // line could not be written is not touched.
  line_.assign("Updated log ").append(e.LogId).append(" to transaction ").append(*transaction).append("\n");
  Write(line_);
  if (stopped_) return;
  rows_.push_back(Row{&e, std::move(*transaction), State::kToUpdate, Status(), -1});
}

bool PageLinker::Interrupted() {
  // Asked to stop: the rows whose lines are written are still linked and
  // their outcomes written, but no other row is looked up or claimed.
  if (StopRequested()) interrupted_ = true;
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
        Write("Failed to update log " + row.log->LogId + ": " +
              (row.error.ok() ? std::string("not linked") : row.error.message()) + "\n");
        failures_.any = true;
    }
  }
}

}  // namespace tavrick
