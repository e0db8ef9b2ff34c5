// The pass's one schedule: what goes on the connection next, and whose reply
// is read next. Pages (page.h) offer their lookups and take their replies;
// a page's transaction (page_transaction.h) sends its own statements; the
// pump alone decides when each may go, by these rules:
//
// - The oldest page first: its lookups before a later page's, its lines
//   before any other page's, and its transaction once its lines are
//   written. A page read early keeps its answers until its turn.
// - The next page's query goes as soon as the newest page's rows are here
//   and are a full page, up to `depth` pages at once (their rows in
//   memory); its rows are read in its reply's turn, like any other reply,
//   and its lookups then go behind the older pages'. Where pages take less
//   than a round trip, one query fetches several pages' rows (depth.h),
//   worked and written as pages of kPageSize each, as one page at a time
//   would have them.
// - Nothing is sent inside a transaction but its own statements: the next
//   pages' reads go before it begins or behind its COMMIT (autocommit on
//   again), never between, where a read could take locks.
// - Room by count and by bytes (room.h): a statement waits for replies to
//   be read rather than fill the socket.
// - Nothing more is sent once a stop is asked for or the output failed:
//   the replies owed are still read, and the rows whose lines were written
//   are still linked.
// - A refusal every row would meet, or no connection to be had, ends the
//   pages read early unhandled; the next page's query goes again, as one
//   page at a time would have it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "reconcile/depth.h"
#include "reconcile/page.h"
#include "reconcile/pass_failures.h"
#include "util/sink.h"
#include "vorn/store.h"

namespace tavrick {

inline constexpr int64_t kPageSize = 1000;
// Pages at once, at least: the one being linked, two read early with their
// lookups on their way, and the query of the one after; more, and several
// pages a query, where the round trip asks for it (depth.h). At 1 each page
// is read, looked up and linked before the next is asked for.
inline constexpr size_t kPagesAtOnce = 4;

class Pump {
 public:
  Pump(vorn::Store& store, Sink& out, PassFailures& failures, int64_t start, int64_t end,
       size_t depth = kPagesAtOnce)
      : store_(store), out_(out), failures_(failures), start_(start), end_(end), depth_(depth) {}

  // What the pass measured and set its depth to.
  const Depth& depth() const { return depth_; }

  // Every page of the window, newest first.
  void Run();
  // Only the given rows, as one page: true when a row found a transaction.
  bool RunPage(vorn::Page rows);

 private:
  // The oldest page, to its last line: true when a row found a
  // transaction.
  bool handleEvents(Page& page);
  // Its rows linked: the one statement with the next pages' reads behind its
  // COMMIT, or one update a row.
  void Link(Page& page);
  // Sends what the rules allow, the oldest page's first.
  void Fill();
  // Reads the oldest reply for whom it is owed to; true when it brought the
  // next page's rows.
  bool ReadNext();
  // The rows of a query sent ahead, as pages: the empty page one page at a
  // time would read after the last full one included.
  void TakeQueried(std::vector<vorn::Page> pages);
  // Reads the replies that stand before the page's one statement's, then
  // takes that statement's place; `fill`: what a page read meanwhile
  // allows is sent as it arrives.
  void ReadUpTo(const Page& page, bool fill);
  void DrainAll();
  // The pages read early, unhandled: their replies are read and dropped.
  void DropEarlyPages();
  bool Stopping() const;
  static bool Full(const vorn::Page& page);

  vorn::Store& store_;
  Sink& out_;
  PassFailures& failures_;
  const int64_t start_, end_;
  Depth depth_;
  std::deque<std::unique_ptr<Page>> pages_;  // the oldest first
  // Whose each reply owed is, in the order sent: a page's lookup, its one
  // statement of updates, or the next page's query.
  enum class Item { kLookup, kUpdates, kEvents };
  struct Owner {
    Page* page;  // none for the next page's query
    Item item;
  };
  std::deque<Owner> owed_;
  // What the oldest page waited for its rows or its lookups' answers.
  int64_t waited_ms_ = 0;
  bool query_out_ = false;  // the next page's query is on its way
  size_t query_pages_ = 1;  // pages it asks for
  int64_t query_sent_ms_ = 0;
  // The next page's query sent ahead failed: it is asked again once its
  // turn comes (GetEvents), which says why.
  bool query_failed_ = false;
};

}  // namespace tavrick
