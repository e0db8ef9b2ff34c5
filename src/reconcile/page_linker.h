// One page of the pass, in two phases.
//
// Phase 1 looks up a transaction for every open row, many rows' lookups
// in one statement where the store can (each row answered as its own
// lookup would be), the statements sent ahead of their replies, and writes
// each "Updated log" line in row order as its lookup answers. A row whose
// statement failed, or stopped short, is looked up alone; a lookup lost
// with its connection goes again on the next one. Nothing is locked and no
// transaction is open, so a reader that stops reading holds up nobody but
// the tool.
//
// Phase 2, once the page's lines are written, links the rows: one
// transaction of guarded updates, sent ahead and committed, with no output
// in between, so a transaction is open only while the server works on it.
// Where the store can, the updates first go as one statement that links
// all of its rows or fails whole, its COMMIT right behind it; when it
// failed (a row linked meanwhile, any failure) the page goes one update a
// row, which tells each row's outcome. A transaction the server did not
// keep goes again, a few times; then the rows left go one at a time. Then
// come the lines about the updates' outcomes, and the page's last-event
// line.
//
// Pages overlap on the connection: the next page's lookups go while this
// page's are answered or right behind its COMMIT, and, where they went
// before, the lookups of the page after next go behind it, so that the
// server works on them while this page's lines are written, its updates
// travel and its outcome comes back; their replies are kept until that
// page's turn.
//
// A reader sees what a pass of one statement at a time shows: the same
// lines in the same order, each "Updated log" line written before its
// update is sent; only a line about an update's outcome moves, to after
// the page's commit, so that it tells what the commit kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "reconcile/pass_failures.h"
#include "util/sink.h"
#include "util/status.h"
#include "vorn/event_log.h"
#include "vorn/store.h"

namespace tavrick {

// Statements in flight on the connection at most (fewer where their bytes
// would not fit in the socket: see Store::RoomFor). A page's updates, up to
// one a row, all go before the first reply is read: with its lookups in one
// statement, a page then waits on one round trip for its updates, not two
// (at 32 a pass 1 ms away took 1.5 times its time on loopback).
inline constexpr size_t kInFlight = 1024;
// Transactions a page's updates get before the rows left go one at a time.
inline constexpr int kTransactions = 4;
// Times a lookup lost with its connection goes again, each on a new one.
inline constexpr uint8_t kLookupTries = 8;
// What a statement takes beyond the values it carries, for Store::RoomFor.
inline constexpr size_t kStatementBytes = 64;

class PageLinker {
 public:
  // `seq` tells this page's replies from the next page's, sent ahead of
  // them: the pages on the connection at once must differ in it.
  PageLinker(vorn::Store& store, Sink& out, PassFailures& failures, uint32_t seq = 0)
      : store_(store), out_(out), failures_(failures), seq_(seq) {}

  // Handles the page; true when at least one row found a transaction.
  // `ahead` sends the next page's query ahead, outside any transaction: it
  // is called once, right before the page's lookups, unless it went
  // already (Preload). Its rows are taken once this page's lines are
  // written, or sooner by `preload`.
  //
  // `preload()` hands back the next page's linker, Preload()ed, once that
  // page's rows are here, or nullptr. It is tried while this page's
  // lookups are answered (the query of the page after it and its lookups
  // then go right behind them, and the server works on them while this
  // page's lines are written and its updates go), and, where the page's
  // updates go as one statement with the COMMIT right behind, once both
  // are on their way (or, the next page preloaded already, for the page
  // after it: PreloadNext). This page drains the next pages' replies that
  // stand before its own.
  bool Link(const std::vector<vorn::EventLog>& page, const std::function<void()>& ahead = nullptr,
            const std::function<PageLinker*()>& preload = nullptr);
  // Before Link, while the page before is being linked: sends the next
  // page's query (`ahead`), then the page's lookups as far as they go
  // without a reply read. `preload` is Link's, for PreloadNext.
  void Preload(const std::vector<vorn::EventLog>& page, const std::function<void()>& ahead,
               const std::function<PageLinker*()>& preload = nullptr);
  // While the page before's COMMIT is on its way: preloads the next page
  // if its rows stand first.
  void PreloadNext();
  // Reads the replies owed to this page that stand first, keeping the
  // answers for Link, then the next page's if it was preloaded.
  void Drain();
  // Reads the next reply, this page's lookup's.
  void TakeLookup();

 private:
  enum class State {
    kToUpdate,          // its line is written; not linked yet
    kAlone,             // its update ended a transaction: goes alone, last
    kLinked,            // committed
    kChangedMeanwhile,  // another writer linked it first
    kRefused,           // its update failed (error)
  };
  // A row whose line was written.
  struct Row {
    const vorn::EventLog* log;
    std::string transaction;
    State state = State::kToUpdate;
    Status error;    // why it is not linked
    int doubt = -1;  // the group of updates whose commit the tool never saw
  };
  enum class Attempt { kCommitted, kLost, kCannotBegin };

  // Phase 1 (page_linker.cc).
  void Prepare(const std::vector<vorn::EventLog>& page);
  // Sends the next lookup statement if there is room; false when nothing
  // was sent.
  bool SendLookup();
  // Open rows not sent yet, in order or to go alone.
  bool LookupsLeft() const { return !alone_.empty() || next_lookup_ < open_.size(); }
  void LookUp(const std::vector<vorn::EventLog>& page);
  void SendNextPage();
  // Preloads the next page if its rows are here.
  void TryPreload();
  // Reads the next pages' replies that stand before this page's; true when
  // there were any.
  bool RouteAhead();
  uint64_t Tag(size_t local) const { return (static_cast<uint64_t>(seq_) << 32) | local; }
  bool Mine(uint64_t tag) const { return (tag >> 32) == seq_; }
  static size_t Local(uint64_t tag) { return static_cast<size_t>(tag & 0xffffffffu); }
  // Writes the answers that are next in row order.
  void TakeAnswers(const std::vector<vorn::EventLog>& page);
  void WriteOutcomes();
  void Write(const std::string& line);
  // A stop was asked for in phase 1 (util/stop_request.h).
  bool Interrupted();

  // Phase 2 (page_updates.cc).
  void Update();
  // The page's updates as one statement in one transaction, committed only
  // when it linked every row it named; kLost when the updates are to go
  // one a row (the store cannot, or the statement was not kept).
  Attempt UpdateInOne();
  // The same with its COMMIT sent right behind it.
  Attempt TakeUpdatesCommittedAhead(size_t named);
  Attempt UpdateInTransaction();
  void TakeUpdateInTransaction();
  void UpdateEachAlone();
  // True when the row got no answer and goes again.
  bool TakeUpdateAlone();
  // Rows whose update may have been committed unseen: reads what they hold.
  void SettleDoubts();
  // The row's update linked it: no earlier update of it was committed.
  void Disprove(Row& row);
  int NewDoubt();
  void FailRemaining(const Status& why);

  vorn::Store& store_;
  Sink& out_;
  PassFailures& failures_;
  uint32_t seq_;
  std::vector<Row> rows_;
  // Phase 1: the page's open rows (their indices, and their values for the
  // lookups), what each statement sent carries (by its tag), the answers
  // not yet written, and the rows to look up alone.
  struct Sent {
    size_t first, count;
    bool many;  // one statement of `count` lookups
  };
  std::vector<size_t> open_;
  std::vector<vorn::Lookup> lookups_;
  std::vector<Sent> sent_;
  size_t replies_read_ = 0;  // of sent_
  std::vector<std::optional<Result<std::string>>> answers_;
  std::vector<uint8_t> tries_;  // per open row: its lookup's sends so far
  // Why no connection could be had, once a statement met that: the rows not
  // looked up yet fail with it, unsent.
  Status no_connection_;
  std::deque<size_t> alone_;
  size_t next_lookup_ = 0;  // open rows sent in order so far
  size_t taken_ = 0;        // open rows whose answer is written
  bool prepared_ = false;
  std::function<void()> next_page_;
  std::function<PageLinker*()> preload_;
  PageLinker* preloaded_ = nullptr;  // the next page's, its lookups on their way
  // Per group of doubt: an update of it linked its row since, so the group
  // was never committed.
  std::vector<bool> disproved_;
  // Per group of doubt: part of it is known kept, so no update since
  // disproves the rest.
  std::vector<bool> kept_;
  // The transaction being tried: rows its updates linked, and why it was
  // lost.
  std::vector<size_t> linked_;
  bool lost_ = false;
  Status why_;
  bool stopped_ = false;  // the output failed: write nothing more
  bool interrupted_ = false;  // a stop signal came in phase 1
  bool found_ = false;
  std::string line_;  // reused: a page may link a thousand rows
};

}  // namespace tavrick
