#include "reconcile/pump.h"

#include "env/env.h"
#include "reconcile/page_transaction.h"
#include "util/format.h"

namespace tavrick {

bool Pump::Full(const vorn::Page& page) {
  return static_cast<int64_t>(page.rows.size()) >= kPageSize && page.last;
}

bool Pump::Stopping() const { return out_.failed() || Env::Default().StopRequested(); }

void Pump::Run() {
  out_.Write(StrFormat("Start %lld end %lld\n", static_cast<long long>(start_), static_cast<long long>(end_)));
  std::optional<vorn::PagePosition> after;
  // Output that cannot be written ends the pass: nothing unrecorded is sent.
  bool done = out_.failed();
  // Asked to stop, no further page is read, nor one read meanwhile handled.
  while (!done && !Env::Default().StopRequested()) {
    // The next page's query, sent ahead, is read in its turn.
    if (pages_.empty()) DrainAll();
    if (pages_.empty()) {
      // Not read early, or its reply did not read: asked now.
      int64_t asked = Env::Default().NowMs();
      Result<vorn::Page> read = store_.GetEvents(start_, end_, after, kPageSize);
      query_failed_ = false;
      if (Env::Default().StopRequested()) break;
      vorn::Page rows;
      if (read.ok()) {
        // Alone on the wire: a round trip and the server's time for a page.
        depth_.RoundTrip(Env::Default().NowMs() - asked);
        rows = std::move(*read);
      } else {
        // No line break: the count line below continues this line.
        out_.Write("Failed to retrieve events " + read.status().message());
        failures_.any = true;
        done = true;
      }
      pages_.push_back(std::make_unique<Page>(store_, out_, failures_, std::move(rows)));
    }
    Page& page = *pages_.front();
    int64_t turn = Env::Default().NowMs();
    waited_ms_ = 0;
    out_.Write(StrFormat("Found %zu events\n", page.rows().rows.size()));
    if (out_.failed()) break;
    handleEvents(page);
    if (out_.failed()) break;
    // A refusal every row would meet ends the pass here.
    if (!failures_.refused.ok()) done = true;
    if (!Full(page.rows())) done = true;
    else after = page.rows().last;
    pages_.pop_front();
    depth_.Worked(Env::Default().NowMs() - turn, waited_ms_);
    if (failures_.no_connection || done) {
      // The pages read meanwhile are dropped unhandled: the next page's
      // query goes again, and, the server still gone, its failure ends
      // the pass.
      DropEarlyPages();
      failures_.no_connection = false;
    }
  }
  // Replies owed to pages not handled are read, so that nothing is left
  // running on the connection.
  DrainAll();
}

bool Pump::RunPage(vorn::Page rows) {
  if (rows.rows.empty() || out_.failed()) return false;
  pages_.push_back(std::make_unique<Page>(store_, out_, failures_, std::move(rows)));
  bool found = handleEvents(*pages_.front());
  DrainAll();
  pages_.clear();
  return found;
}

bool Pump::handleEvents(Page& page) {
  // Its lookups, the next pages' reads going while they are answered.
  for (;;) {
    page.WriteLines();
    Fill();
    if (page.LookedUp() || owed_.empty()) break;
    // The next page's rows come before this page's lookups are answered:
    // the query of the page after and that page's lookups then go behind
    // this page's, for the server to work on while this page's lines are
    // written and its updates go. Waiting here is what reading further
    // ahead hides.
    int64_t waiting = Env::Default().NowMs();
    ReadNext();
    waited_ms_ += Env::Default().NowMs() - waiting;
  }
  page.WriteLines();
  // Rows whose line was written are linked even when the output failed
  // since: the lines a reader got must stay true.
  if (!page.to_link().empty()) Link(page);
  page.WriteOutcomes();
  return page.found();
}

void Pump::Link(Page& page) {
  PageTransaction transaction(store_, failures_, page.to_link());
  bool linked = false;
  switch (transaction.SendInOne()) {
    case PageTransaction::Sent::kNone:
      break;
    case PageTransaction::Sent::kCannotBegin:
      // Nothing may stand before its end.
      DrainAll();
      if (!transaction.CannotBegin()) return;
      break;
    case PageTransaction::Sent::kInOne:
      owed_.push_back(Owner{&page, Item::kUpdates});
      ReadUpTo(page, false);
      linked = transaction.TakeInOne();
      break;
    case PageTransaction::Sent::kCommitAhead:
      owed_.push_back(Owner{&page, Item::kUpdates});
      // While the server works on them, the next pages' query and lookups
      // go behind, outside the transaction: the server then has them to
      // work on while this page's outcome comes back and the next page's
      // lines are written, instead of waiting a round trip for that page's
      // updates.
      Fill();
      ReadUpTo(page, true);
      linked = transaction.TakeCommittedAhead();
      break;
  }
  if (linked) return;
  // The page goes one update a row, with nothing else on the connection.
  DrainAll();
  transaction.GoAgain();
}

void Pump::Fill() {
  if (Stopping() || pages_.empty()) return;
  const vorn::Page& newest = pages_.back()->rows();
  size_t pages = depth_.per_query();
  if (!query_out_ && !query_failed_ && pages_.size() + pages <= depth_.at_once() && Full(newest)) {
    store_.SendEvents(start_, end_, *newest.last, kPageSize * static_cast<int64_t>(pages));
    owed_.push_back(Owner{nullptr, Item::kEvents});
    query_out_ = true;
    query_pages_ = pages;
    query_sent_ms_ = Env::Default().NowMs();
  }
  for (const std::unique_ptr<Page>& page : pages_) {
    while (page->SendLookup()) owed_.push_back(Owner{page.get(), Item::kLookup});
    // A page's lookups go behind those of the pages before it.
    if (page->LookupsLeft()) return;
  }
}

bool Pump::ReadNext() {
  Owner owner = owed_.front();
  owed_.pop_front();
  if (owner.item == Item::kLookup) {
    owner.page->TakeLookup();
    return false;
  }
  query_out_ = false;
  Result<std::vector<vorn::Page>> next = store_.ReadEvents(kPageSize);
  if (!next.ok()) {
    query_failed_ = true;
    return false;
  }
  if (query_pages_ == 1) depth_.RoundTrip(Env::Default().NowMs() - query_sent_ms_);
  TakeQueried(std::move(*next));
  return true;
}

void Pump::TakeQueried(std::vector<vorn::Page> pages) {
  size_t rows = 0;
  for (const vorn::Page& page : pages) rows += page.rows.size();
  // Fewer rows than asked for end the window. One page at a time would
  // have read an empty page after a last page that came full.
  bool last_full = !pages.empty() && Full(pages.back());
  if (rows < query_pages_ * static_cast<size_t>(kPageSize) && (pages.empty() || last_full))
    pages.emplace_back();
  for (vorn::Page& page : pages)
    pages_.push_back(std::make_unique<Page>(store_, out_, failures_, std::move(page)));
}

void Pump::ReadUpTo(const Page& page, bool fill) {
  while (!owed_.empty() && !(owed_.front().page == &page && owed_.front().item == Item::kUpdates))
    if (ReadNext() && fill) Fill();
  if (!owed_.empty()) owed_.pop_front();
}

void Pump::DrainAll() {
  while (!owed_.empty()) ReadNext();
}

void Pump::DropEarlyPages() {
  DrainAll();
  pages_.clear();
}

}  // namespace tavrick
