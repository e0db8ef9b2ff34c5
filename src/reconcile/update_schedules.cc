#include "reconcile/update_schedules.h"

#include "reconcile/page_linker.h"
#include "util/format.h"
#include "util/stop_request.h"

namespace tavrick {

void updateSchedules(vorn::Store& store, Sink& out, int64_t start, int64_t end, PassFailures& failures) {
  out.Write(StrFormat("Start %lld end %lld\n", static_cast<long long>(start), static_cast<long long>(end)));
  std::optional<vorn::PagePosition> after;
  // Output that cannot be written ends the pass: nothing unrecorded is sent.
  bool done = out.failed();
  // Asked to stop, no further page is read, nor one read meanwhile handled.
  while (!done && !StopRequested()) {
    Result<vorn::Page> page = store.GetEvents(start, end, after, kPageSize);
    if (StopRequested()) return;
    vorn::Page empty;
    const vorn::Page& rows = page.ok() ? *page : empty;
    if (!page.ok()) {
      // No line break: the count line below continues this line.
      out.Write("Failed to retrieve events " + page.status().message());
      failures.any = true;
      done = true;
    }
    out.Write(StrFormat("Found %zu events\n", rows.rows.size()));
    bool full = static_cast<int64_t>(rows.rows.size()) >= kPageSize && rows.last;
    // The next page's query goes right behind the page's COMMIT (or its
    // lookups, when it has nothing to update), and is taken once this
    // page's lines are written.
    PageLinker(store, out, failures).Link(rows.rows, [&] {
      if (full) store.SendEventsAhead(start, end, *rows.last, kPageSize);
    });
    if (out.failed()) return;
    if (!full) done = true;
    else after = rows.last;
  }
}

bool handleEvents(vorn::Store& store, Sink& out, const std::vector<vorn::EventLog>& page,
                  PassFailures& failures) {
  return PageLinker(store, out, failures).Link(page);
}

}  // namespace tavrick
