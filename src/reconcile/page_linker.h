// One page of the pass, in two phases.
//
// Phase 1 looks up a transaction for every open row, the lookups sent ahead
// of their replies, and writes each "Updated log" line in row order as its
// lookup answers. Nothing is locked and no transaction is open, so a reader
// that stops reading holds up nobody but the tool.
//
// Phase 2, once the page's lines are written, links the rows: one
// transaction of guarded updates, sent ahead and committed, with no output
// in between, so a transaction is open only while the server works on it.
// A transaction the server did not keep goes again, a few times; then the
// rows left go one at a time. Then come the lines about the updates'
// outcomes, and the page's last-event line.
//
// A reader sees what a pass of one statement at a time shows: the same
// lines in the same order, each "Updated log" line written before its
// update is sent; only a line about an update's outcome moves, to after
// the page's commit, so that it tells what the commit kept.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "reconcile/pass_failures.h"
#include "util/sink.h"
#include "util/status.h"
#include "vorn/event_log.h"
#include "vorn/store.h"

namespace tavrick {

// Statements in flight on the connection at most (fewer where their bytes
// would not fit in the socket: see Store::RoomFor). A round trip must be
// covered while the server spends 30 to 70 µs on each statement: at 32 a
// pass 1 ms away took 1.5 times its time on loopback (bench/run.sh).
inline constexpr size_t kInFlight = 512;
// Transactions a page's updates get before the rows left go one at a time.
inline constexpr int kTransactions = 4;
// What a statement takes beyond the values it carries, for Store::RoomFor.
inline constexpr size_t kStatementBytes = 64;

class PageLinker {
 public:
  PageLinker(vorn::Store& store, Sink& out, PassFailures& failures)
      : store_(store), out_(out), failures_(failures) {}

  // Handles the page; true when at least one row found a transaction.
  bool Link(const std::vector<vorn::EventLog>& page);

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
  void LookUp(const std::vector<vorn::EventLog>& page);
  void TakeLookup(const std::vector<vorn::EventLog>& page);
  void WriteOutcomes();
  void Write(const std::string& line);

  // Phase 2 (page_updates.cc).
  void Update();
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
  std::vector<Row> rows_;
  // Per group of doubt: an update of it linked its row since, so the group
  // was never committed.
  std::vector<bool> disproved_;
  // The transaction being tried: rows its updates linked, and why it was
  // lost.
  std::vector<size_t> linked_;
  bool lost_ = false;
  Status why_;
  bool stopped_ = false;  // the output failed: write nothing more
  bool found_ = false;
  std::string line_;  // reused: a page may link a thousand rows
};

}  // namespace tavrick
