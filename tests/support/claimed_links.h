// What a run's standard output claims it linked, held against the table.
// A row's "Updated log N to transaction T" line claims the link N -> T,
// unless a later line of the same page ("Failed to update log N: ..." or
// "Log N changed meanwhile, left as it is") takes it back; a page ends at
// the next "Found ... events" line.
//
//   OutputClaims claims = ReadClaims(r.out);
//   EXPECT_EQ(FalseClaims(claims, links.Check()), "");
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/link_check.h"

namespace tavrick::testing {

struct OutputClaims {
  // Rows the run says it linked, each with the transaction.
  std::map<std::string, std::string> linked;
  // Rows with a failure line (lookup or update), each with the error.
  std::map<std::string, std::string> failed;
  // Rows with a "changed meanwhile" line.
  std::set<std::string> changed;
  // Rows claimed in two pages (a pass reads each row once).
  std::vector<std::string> repeated;
};

OutputClaims ReadClaims(const std::string& out);

// "" when the table holds every claimed link; else how many claims it
// contradicts (rows left open, rows holding another link) and the first few.
std::string FalseClaims(const OutputClaims& claims, const LinkReport& report);

// "" when every row that was open with a covering transaction and is still
// open has a failure line; else how many have none and the first few.
std::string SilentlyMissed(const OutputClaims& claims, const LinkReport& report);

}  // namespace tavrick::testing
