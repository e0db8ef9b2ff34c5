// Checks the log table after a run against what the tool may have done to
// it: it writes only transaction_id, only into rows that were open and in
// the window, only a transaction that covers the row, and each row once.
//
//   LinkChecker links(db, kStart, kEnd);  // before the run: the snapshot
//   ASSERT_TRUE(links.ok());
//   ... run the tool ...
//   LinkReport report = links.Check();
//   EXPECT_EQ(report.violations, std::vector<std::string>{});
//   EXPECT_EQ(report.missed, std::set<std::string>{});
//
// "Covers" is decided by the server, joining the log row with the schedule
// and the transaction the way the lookup statement compares them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/test_db.h"

namespace tavrick::testing {

struct LinkReport {
  // One line per broken promise; empty when the table is as it may be.
  std::vector<std::string> violations;
  // Rows that were open and now hold a (covering) transaction.
  std::set<std::string> linked;
  // The same rows, each with the transaction it holds.
  std::map<std::string, std::string> links;
  // Rows that were open, have a covering transaction, and are still open.
  std::set<std::string> missed;
  // Rows that are not in the snapshot (inserted since), with their
  // transaction_id when they have one.
  std::map<std::string, std::optional<std::string>> added;
};

class LinkChecker {
 public:
  // Takes the snapshot and installs a trigger that records every update of
  // a log row, so that a statement applied twice is seen.
  LinkChecker(TestDb& db, int64_t start, int64_t end);
  bool ok() const { return ok_; }

  LinkReport Check();

 private:
  struct Before {
    Row columns;  // the six columns, in table order
    bool open_in_window = false;
  };
  TestDb& db_;
  int64_t start_, end_;
  std::map<std::string, Before> before_;
  bool ok_ = false;
};

// A printable form of an id (any bytes).
std::string Printable(const std::optional<std::string>& value);

}  // namespace tavrick::testing
