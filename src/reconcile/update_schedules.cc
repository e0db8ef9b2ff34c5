#include "reconcile/update_schedules.h"

#include <memory>

#include "reconcile/page_linker.h"
#include "util/format.h"
#include "util/stop_request.h"

namespace tavrick {

void updateSchedules(vorn::Store& store, Sink& out, int64_t start, int64_t end, PassFailures& failures) {
  out.Write(StrFormat("Start %lld end %lld\n", static_cast<long long>(start), static_cast<long long>(end)));
  std::optional<vorn::PagePosition> after;
  // Output that cannot be written ends the pass: nothing unrecorded is sent.
  bool done = out.failed();
  auto full = [](const vorn::Page& p) { return static_cast<int64_t>(p.rows.size()) >= kPageSize && p.last; };
  // The next page's query goes right before the page's lookups, and is
  // taken once this page's lines are written.
  auto ahead = [&](const vorn::Page& p) -> std::function<void()> {
    return [&store, &p, &full, start, end] {
      if (full(p)) store.SendEventsAhead(start, end, *p.last, kPageSize);
    };
  };
  // The next page, read while this one was linked, and its lookups on their
  // way (PageLinker::Link's `preload`).
  std::unique_ptr<vorn::Page> next_page;
  std::unique_ptr<PageLinker> next_linker;
  uint32_t seq = 0;  // tells a page's replies from the next page's
  // Asked to stop, no further page is read, nor one read meanwhile handled.
  while (!done && !StopRequested()) {
    std::unique_ptr<vorn::Page> page = std::move(next_page);
    if (!page) {
      Result<vorn::Page> read = store.GetEvents(start, end, after, kPageSize);
      if (StopRequested()) return;
      page = std::make_unique<vorn::Page>();
      if (read.ok()) {
        *page = std::move(*read);
      } else {
        // No line break: the count line below continues this line.
        out.Write("Failed to retrieve events " + read.status().message());
        failures.any = true;
        done = true;
      }
    }
    out.Write(StrFormat("Found %zu events\n", page->rows.size()));
    std::unique_ptr<PageLinker> linker = std::move(next_linker);
    if (!linker) linker = std::make_unique<PageLinker>(store, out, failures, ++seq);
    const vorn::Page& rows = *page;
    linker->Link(rows.rows, ahead(rows), [&](bool query_first) -> PageLinker* {
      if (!full(rows)) return nullptr;
      Result<vorn::Page> next = store.TakeEventsAhead(start, end, *rows.last, kPageSize);
      if (!next.ok()) return nullptr;
      next_page = std::make_unique<vorn::Page>(std::move(*next));
      next_linker = std::make_unique<PageLinker>(store, out, failures, ++seq);
      next_linker->Preload(next_page->rows, ahead(*next_page), query_first);
      return next_linker.get();
    });
    if (out.failed()) break;
    if (!full(rows)) done = true;
    else after = rows.last;
  }
  // Lookups sent ahead for a page not handled are read, so that nothing is
  // left running on the connection.
  if (next_linker) next_linker->Drain();
}

bool handleEvents(vorn::Store& store, Sink& out, const std::vector<vorn::EventLog>& page,
                  PassFailures& failures) {
  return PageLinker(store, out, failures).Link(page);
}

}  // namespace tavrick
