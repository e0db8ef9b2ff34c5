// What the reconciliation pass needs of the Vorn tables. The pass talks to
// this interface so that its logic can be tested without a server.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "conn/transaction_end.h"
#include "conn/value.h"
#include "util/status.h"
#include "vorn/event_log.h"

namespace tavrick::vorn {

// Where the previous page ended: its last row's time and id, the id kept in
// the type its column arrived in so that it binds back unchanged.
struct PagePosition {
  int64_t time = 0;
  conn::Value id;
  // The time as a text column gave it, bound back instead of `time`: the
  // page's order is then the column's text order, and only a text key
  // compares in that order (an integer key would compare numerically and
  // skip or repeat rows). NULL for numeric columns.
  conn::Value time_text;
};

struct Page {
  std::vector<EventLog> rows;
  std::optional<PagePosition> last;  // empty for an empty page
};

// How the page's transaction ended.
using Outcome = conn::Outcome;
using Ended = conn::Ended;

// A row to look up: its time and ids, which must outlive the statement.
struct Lookup {
  int64_t time;
  const std::string* lock;
  const std::string* keyholder;
};

// A row to link: its id and the transaction, which must outlive the
// statement.
struct Link {
  const std::string* logId;
  const std::string* transaction;
};

class Store {
 public:
  virtual ~Store() = default;
  // Rows of the window [start, end], newest first in a total order, after
  // `after` when given, at most `limit` of them.
  virtual Result<Page> GetEvents(int64_t start, int64_t end, const std::optional<PagePosition>& after,
                                 int64_t limit) = 0;
  // Lookups and updates are sent ahead: each Send returns once the
  // statement is on its way and owes exactly one reply, read later by the
  // Read of its kind, strictly in the order sent: the sender keeps whose
  // each reply is. A statement that could not be sent reads as that failure
  // in its turn (its Send says so too).
  virtual Status SendSchedule(int64_t time, const std::string& lockId,
                              const std::string& keyholderId) = 0;
  // The covering transaction's id; "" when there is none (no row, or a value
  // that does not convert). An error only when the statement failed.
  virtual Result<std::string> ReadSchedule() = 0;
  // Links the row, as the page read it, unless it is linked (or gone)
  // already.
  virtual Status SendUpdate(const EventLog& row, const std::string& transactionId) = 0;
  // Whether the row was linked.
  virtual Result<bool> ReadUpdate() = 0;

  // Many rows' guarded updates as one statement, inside the page's
  // transaction: UpdatesInOne tells whether `rows` can go so (every row
  // fits, and the log's id column is a key of its own, so the statement
  // links exactly the open rows it names, each to its own transaction).
  // SendUpdates sends the statement with what names the rows it links
  // (a statement before it, a read behind it), back to back, before any of
  // their replies is read; ReadUpdates reads them all. It links the rows
  // still open and skips the rest (linked meanwhile, or gone) without
  // failing; a row another session holds fails it before anything is
  // written. One that fails (a trigger's refusal, a deadlock) keeps none.
  struct Updated {
    Result<int64_t> linked = int64_t{0};  // how many rows it linked
    Status named_status;                  // why the rows it linked are not known
    std::vector<size_t> named;            // those rows, as indexes of `rows`, ascending
  };
  virtual bool UpdatesInOne(std::span<const Link> rows) = 0;
  virtual Status SendUpdates(std::span<const Link> rows) = 0;
  virtual Updated ReadUpdates() = 0;

  // Many rows' lookups as one statement, each answered as its own lookup
  // would be. LookupsInOne tells how many of `rows`, from the front, one
  // statement carries: 0 when the first is to be looked up alone.
  virtual size_t LookupsInOne(std::span<const Lookup> rows) = 0;
  virtual Status SendLookups(std::span<const Lookup> rows) = 0;
  // The answers of the oldest reply, such a statement of `sent` lookups, in
  // their order: fewer when it failed or stopped short (`status` says why),
  // and the rows left unanswered are to be looked up alone.
  struct Answers {
    std::vector<std::string> transactions;  // "" where there is none
    Status status;
  };
  virtual Answers ReadLookups(size_t sent) = 0;

  // The query of the rows after `after`, at most `limit` (one page's or
  // several pages'), sent ahead of its use like any other statement: it
  // owes one reply, read by ReadEvents in its turn. Outside the page's
  // transaction only (or behind its COMMIT): its read takes no lock and
  // holds no snapshot once answered.
  virtual Status SendEvents(int64_t start, int64_t end, const PagePosition& after, int64_t limit) = 0;
  // The rows, read whole from the oldest reply, which is such a query's,
  // handed over as pages of `page_size` in their order, each with its own
  // last position (the last page shorter; none when no row came); an error
  // when it failed or does not read, and GetEvents then asks again and says
  // why. Writes nothing.
  virtual Result<std::vector<Page>> ReadEvents(int64_t page_size) = 0;
  virtual size_t Owed() const = 0;
  // Whether a statement carrying about `bytes` of values may be sent
  // before more replies are read: room by count and by bytes (always while
  // none is owed).
  virtual bool RoomFor(size_t bytes) const = 0;
  // The same for a read outside the page's transaction (a lookup), which
  // may go on a connection of its own.
  virtual bool RoomForRead(size_t bytes) { return RoomFor(bytes); }
  // The transaction the row is linked to now, as committed; empty when it
  // is open or gone. Asked only where the tool could not learn whether an
  // update of its own (to `transactionId`) was committed, on connection
  // `origin` (a DoubtOrigin()). `seen`: the connection it was read on sees
  // everything `origin` may have committed, nothing sent there still to
  // take effect; else only a link found proves anything.
  struct ReadBack {
    std::optional<std::string> link;
    bool seen = true;
  };
  virtual Result<ReadBack> CurrentLink(const EventLog& row, const std::string& transactionId, int origin) = 0;
  // The connection of the reply read last, or of the transaction ended
  // last: where an update whose outcome went unseen may have been
  // committed.
  virtual int DoubtOrigin() { return 0; }

  // Whether the log's engine rolls back. Where it cannot (MyISAM, Aria,
  // ...), a page's updates go one guarded update a row, each committed on
  // its own: there is no page transaction to undo anything, and a
  // statement that fails may have written its row all the same.
  virtual bool Transactional() { return true; }

  // The page's updates go in one transaction. Outside it every statement
  // commits on its own and holds no lock once answered.
  virtual void BeginTransaction() = 0;
  // False from the reply on that showed the transaction lost (or when it
  // could not begin); the statements read after that were undone or, at
  // worst, committed alone.
  virtual bool TransactionStands() const = 0;
  // Commits when `commit` and the transaction stands, else rolls back.
  virtual Ended EndTransaction(bool commit) = 0;
  // Sends the COMMIT right behind the page's one statement of updates
  // (which keeps all of its work or, failing, none), before its reply is
  // read; what
  // is sent after it runs outside the transaction. False, with nothing
  // sent, where the store cannot or the transaction no longer stands:
  // EndTransaction ends it then. Otherwise ReadCommit, once the replies
  // before it are read, tells how the transaction ended.
  virtual bool CommitAhead() { return false; }
  virtual Ended ReadCommit() { return Ended{Outcome::kUnknown, Status::Error("no COMMIT was sent ahead")}; }
  // Waits before the page's transaction is tried again: conflicts that
  // ended it (another writer, another node of a cluster) pass if given a
  // moment, and a random one keeps two runs from meeting again.
  virtual void Backoff(int attempt) = 0;
};

}  // namespace tavrick::vorn
