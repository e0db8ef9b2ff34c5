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
  // The covering transaction's id; "" when there is none (no row, or a value
  // that does not convert). An error only when the statement failed.
  virtual Result<std::string> GetSchedule(int64_t time, const std::string& lockId,
                                          const std::string& keyholderId) = 0;
  // Whether a row was affected.
  virtual Result<bool> UpdateLog(const std::string& logId, const std::string& transactionId) = 0;
};

}  // namespace tavrick::vorn
