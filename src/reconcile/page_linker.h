// One page of the pass: looks up a transaction for every open row and links
// the row to it.
//
// Unlike a pass that runs one statement at a time, statements are sent
// ahead, up to kInFlight at a time, and their replies read in the order
// sent, so a distant server costs a round trip per batch rather than per
// row. Nothing a reader relies on changes: the lookups read only the
// transaction tables and the updates write only the log, so their results
// are the same; each "Updated log" line is written, in row order, before
// its update is sent; only the line about an update's outcome moves, to
// after the page's commit, so that it tells what the commit kept.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "reconcile/pass_failures.h"
#include "util/sink.h"
#include "util/status.h"
#include "vorn/event_log.h"
#include "vorn/store.h"

namespace tavrick {

// Statements in flight on the connection at most. A round trip of about a
// millisecond must be covered while the server spends 30 to 70 µs on each
// statement; at 32 a pass at 0.5 ms one-way delay still took 1.5 times its
// time on loopback, at 128 1.1 times (bench/run.sh).
inline constexpr size_t kInFlight = 128;

class PageLinker {
 public:
  PageLinker(vorn::Store& store, Sink& out, PassFailures& failures)
      : store_(store), out_(out), failures_(failures) {}

  // Handles the page; true when at least one row found a transaction.
  bool Link(const std::vector<vorn::EventLog>& page);

 private:
  // A row that found its transaction, and how its update ended.
  struct Update {
    const vorn::EventLog* row;
    std::string transaction;
    Status error;
    bool linked = false;
    // Read back after a COMMIT whose outcome was unknown and found linked,
    // by this page or another writer: final, whatever the replay does.
    bool settled = false;
  };
  struct Pending {
    bool lookup;   // else an update
    size_t index;  // into the page for a lookup, into updates_ for an update
    // A lookup that could not be sent: it owes no reply, and its failure
    // line waits for its turn so that the lines keep the row order.
    Status unsent;
  };

  void SendLookup(const std::vector<vorn::EventLog>& page, size_t index);
  void SendUpdate(size_t index);
  // Reads the oldest reply and acts on it.
  void TakeReply(const std::vector<vorn::EventLog>& page);
  void Drain(const std::vector<vorn::EventLog>& page);
  // Commits the page's updates; after a rollback, sends them all again
  // once in a new transaction.
  void Commit(const std::vector<vorn::EventLog>& page);
  void SendUpdates(const std::vector<vorn::EventLog>& page);
  // After a COMMIT whose reply never came: reads what the rows the page
  // did not link hold now; a row holding the link meant for it is linked.
  void ReadBackLinks();
  void WriteOutcomes();
  void Write(const std::string& line);

  vorn::Store& store_;
  Sink& out_;
  PassFailures& failures_;
  std::deque<Pending> pending_;
  std::vector<Update> updates_;
  Status rollback_;     // why the page's transaction was rolled back
  bool stopped_ = false;  // the output failed: send nothing more
  bool found_ = false;
  std::string line_;  // reused: a page may link a thousand rows
};

}  // namespace tavrick
