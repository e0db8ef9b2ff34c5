// What the reconciliation pass needs of the Vorn tables. The pass talks to
// this interface so that its logic can be tested without a server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

class Store {
 public:
  virtual ~Store() = default;
  // Rows of the window [start, end], newest first in a total order, after
  // `after` when given, at most `limit` of them.
  virtual Result<Page> GetEvents(int64_t start, int64_t end, const std::optional<PagePosition>& after,
                                 int64_t limit) = 0;
  // Lookups and updates are sent ahead: each Send returns once the
  // statement is on its way, and its reply is read later by the matching
  // Read, strictly in the order sent. A Send that fails sent nothing and
  // owes no reply.
  virtual Status SendSchedule(int64_t time, const std::string& lockId, const std::string& keyholderId) = 0;
  // The covering transaction's id; "" when there is none (no row, or a value
  // that does not convert). An error only when the statement failed.
  virtual Result<std::string> ReadSchedule() = 0;
  // Links the row unless it is linked (or gone) already.
  virtual Status SendUpdate(const std::string& logId, const std::string& transactionId) = 0;
  // Whether the row was linked.
  virtual Result<bool> ReadUpdate() = 0;
  // The transaction the row is linked to now, as committed or as this
  // connection's transaction left it; empty when it is open or gone. Asked
  // only after a commit whose outcome the tool could not learn.
  virtual Result<std::optional<std::string>> CurrentLink(const std::string& logId) = 0;

  // A page's updates are one transaction, begun before the first of them.
  virtual void BeginPage() = 0;
  virtual Status CommitPage() = 0;
  virtual Status RollbackPage() = 0;
  // Whether an update's or a commit's error took the whole transaction
  // with it (a deadlock, a lost connection), rather than just its statement.
  virtual bool EndsTransaction(const Status& error) const = 0;
};

}  // namespace tavrick::vorn
