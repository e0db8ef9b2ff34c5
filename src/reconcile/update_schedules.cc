#include "reconcile/update_schedules.h"

#include <deque>
#include <functional>
#include <memory>

#include "reconcile/page_linker.h"
#include "util/format.h"
#include "env/env.h"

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
  // Pages read while the one before was linked, their lookups on their way
  // (PageLinker::Link's `preload`), in order.
  struct Ahead {
    std::unique_ptr<vorn::Page> page;
    std::unique_ptr<PageLinker> linker;
  };
  std::deque<Ahead> pages_ahead;
  uint32_t seq = 0;  // tells a page's replies from the next pages'
  // The `preload` of the page `p`: reads the page after it, once its rows
  // are here, and sends its lookups.
  std::function<std::function<PageLinker*()>(const vorn::Page&)> preload_after;
  preload_after = [&](const vorn::Page& p) -> std::function<PageLinker*()> {
    return [&, page = &p]() -> PageLinker* {
      if (!full(*page)) return nullptr;
      Result<vorn::Page> next = store.TakeEventsAhead(start, end, *page->last, kPageSize);
      if (!next.ok()) return nullptr;
      Ahead a{std::make_unique<vorn::Page>(std::move(*next)), nullptr};
      a.linker = std::make_unique<PageLinker>(store, out, failures, ++seq);
      a.linker->Preload(a.page->rows, ahead(*a.page), preload_after(*a.page));
      pages_ahead.push_back(std::move(a));
      return pages_ahead.back().linker.get();
    };
  };
  // Asked to stop, no further page is read, nor one read meanwhile handled.
  while (!done && !Env::Default().StopRequested()) {
    std::unique_ptr<vorn::Page> page;
    std::unique_ptr<PageLinker> linker;
    if (!pages_ahead.empty()) {
      page = std::move(pages_ahead.front().page);
      linker = std::move(pages_ahead.front().linker);
      pages_ahead.pop_front();
    } else {
      Result<vorn::Page> read = store.GetEvents(start, end, after, kPageSize);
      if (Env::Default().StopRequested()) return;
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
    if (!linker) linker = std::make_unique<PageLinker>(store, out, failures, ++seq);
    const vorn::Page& rows = *page;
    linker->Link(rows.rows, ahead(rows), preload_after(rows));
    if (out.failed()) break;
    // A refusal every row would meet ends the pass here, the pages read
    // ahead unhandled.
    if (!failures.refused.ok()) done = true;
    if (failures.no_connection || done) {
      // The pages read meanwhile are dropped unhandled: the next page's
      // query goes again, and, the server still gone, its failure ends
      // the pass.
      for (Ahead& a : pages_ahead) a.linker->Drain();
      pages_ahead.clear();
      failures.no_connection = false;
    }
    if (!full(rows)) done = true;
    else after = rows.last;
  }
  // Lookups sent ahead for pages not handled are read, so that nothing is
  // left running on the connection.
  for (Ahead& a : pages_ahead) a.linker->Drain();
}

bool handleEvents(vorn::Store& store, Sink& out, const std::vector<vorn::EventLog>& page,
                  PassFailures& failures) {
  return PageLinker(store, out, failures).Link(page);
}

}  // namespace tavrick
