#include "reconcile/update_schedules.h"

#include "timefmt/local_zone.h"
#include "util/format.h"

namespace tavrick {

void updateSchedules(vorn::Store& store, Sink& out, int64_t start, int64_t end, PassFailures& failures) {
  out.Write(StrFormat("Start %lld end %lld\n", static_cast<long long>(start), static_cast<long long>(end)));
  // Output that cannot be written ends the pass: nothing unrecorded is sent.
  if (out.failed()) return;
  std::optional<vorn::PagePosition> after;
  bool done = false;
  while (!done) {
    Result<vorn::Page> page = store.GetEvents(start, end, after, kPageSize);
    vorn::Page empty;
    const vorn::Page& rows = page.ok() ? *page : empty;
    if (!page.ok()) {
      // No line break: the count line below continues this line.
      out.Write("Failed to retrieve events " + page.status().message());
      failures.any = true;
      done = true;
    }
    out.Write(StrFormat("Found %zu events\n", rows.rows.size()));
    if (out.failed()) return;
    handleEvents(store, out, rows.rows, failures);
    if (out.failed()) return;
    if (static_cast<int64_t>(rows.rows.size()) < kPageSize) done = true;
    else after = rows.last;
  }
}

bool handleEvents(vorn::Store& store, Sink& out, const std::vector<vorn::EventLog>& page,
                  PassFailures& failures) {
  bool found = false;
  int64_t last = 0;
  std::string line;  // reused: a page may link a thousand rows
  for (const vorn::EventLog& e : page) {
    last = e.Time;
    if (!e.KeyholderId || !e.LockId || e.TransactionId) continue;
    Result<std::string> transaction = store.GetSchedule(e.Time, *e.LockId, *e.KeyholderId);
    if (!transaction.ok()) {
      out.Write("Failed to look up transaction for log " + e.LogId + ": " +
                transaction.status().message() + "\n");
      failures.any = true;
      if (out.failed()) return found;
      continue;
    }
    if (transaction->empty()) continue;
    // Ids are written as they are, whatever bytes they hold.
    line.assign("Updated log ").append(e.LogId).append(" to transaction ").append(*transaction).append("\n");
    out.Write(line);
    // A link without its line would be a change nobody can see.
    if (out.failed()) return found;
    Result<bool> updated = store.UpdateLog(e.LogId, *transaction);
    if (!updated.ok()) {
      out.Write("Failed to update log " + e.LogId + ": " + updated.status().message() + "\n");
      failures.any = true;
      if (out.failed()) return true;
    }
    found = true;
  }
  if (last > 0) out.Write("Last event time was " + FormatLocalTime(last) + "\n");
  return found;
}

}  // namespace tavrick
