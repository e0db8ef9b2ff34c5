// One page of the pass, as the pump (pump.h) drives it: its rows, the
// lookups it offers to send, the replies it takes, and its lines.
//
// Every open row is looked up, many rows' lookups in one statement where
// the store can (each row answered as its own lookup would be). A row whose
// statement failed, or stopped short, is looked up alone; a lookup lost
// with its connection goes again on the next one. Nothing is locked and no
// transaction is open meanwhile, so a reader that stops reading holds up
// nobody but the tool. The page writes each "Updated log" line in row
// order as its lookup answers, but only once it is the oldest page: a page
// read early keeps its answers until then.
//
// Once its lines are written, its rows are linked (page_transaction.h);
// then come the lines about the updates' outcomes and the last-event line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "reconcile/pass_failures.h"
#include "reconcile/room.h"
#include "reconcile/row_to_link.h"
#include "util/sink.h"
#include "util/status.h"
#include "vorn/event_log.h"
#include "vorn/store.h"

namespace tavrick {

// Times a lookup lost with its connection goes at most, each on a new one.
inline constexpr uint8_t kLookupTries = 8;

class Page {
 public:
  Page(vorn::Store& store, Sink& out, PassFailures& failures, vorn::Page rows);

  const vorn::Page& rows() const { return page_; }

  // Sends its next lookup statement if there is room; false when nothing
  // was sent (none left, no room, or no connection to be had).
  bool SendLookup();
  // Open rows not sent yet, in order or to go alone.
  bool LookupsLeft() const { return !alone_.empty() || next_lookup_ < open_.size(); }
  // Whether replies are owed to it.
  bool Owed() const { return replies_read_ < sent_.size(); }
  // Reads the oldest reply, which is its next lookup's.
  void TakeLookup();

  // As the oldest page: writes the answers that are next in row order.
  void WriteLines();
  // Whether it sends more: not once the output failed or a stop was asked
  // for.
  bool Sending();
  // Its lines are written: every lookup answered, or no more to be sent.
  bool LookedUp() { return !Owed() && (!Sending() || !LookupsLeft()); }

  // The rows whose lines were written, to be linked.
  std::vector<RowToLink>& to_link() { return to_link_; }
  // The lines about the updates' outcomes, then the last-event line.
  void WriteOutcomes();
  // True when at least one row found a transaction.
  bool found() const { return found_; }

 private:
  // A stop was asked for (util/stop_request.h).
  bool Interrupted();
  void Write(const std::string& line);

  vorn::Store& store_;
  Sink& out_;
  PassFailures& failures_;
  vorn::Page page_;
  // The open rows (their indices, and their values for the lookups), what
  // each statement sent carries, the answers not yet written, and the rows
  // to look up alone.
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
  std::vector<RowToLink> to_link_;
  bool stopped_ = false;      // the output failed: write nothing more
  bool interrupted_ = false;  // a stop signal came before its lines were all written
  bool found_ = false;
  std::string line_;  // reused: a page may link a thousand rows
};

}  // namespace tavrick
