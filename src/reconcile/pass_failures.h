// What the run learns of the pass's failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/status.h"

namespace tavrick {

// Set when any statement of the pass failed, so the run can end with a
// failure status after going on as far as it could.
struct PassFailures {
  bool any = false;
  // No connection could be had for a statement: the pages read early are
  // dropped, and the next page's query goes again, as it would one page at
  // a time.
  bool no_connection = false;
  // A refusal every row would meet (a missing grant, table or column): the
  // pass ends after the page that met it. Its status, once met.
  Status refused;
  // A stop that could not wait, whose session at work could not be ended:
  // how many "Updated log" lines it left in doubt (their updates may still
  // be committed), of which page (its first and last rows), and why.
  struct InDoubt {
    size_t lines = 0;
    std::string first, last;
    std::string why;
  } in_doubt;
  // A page's one statement was refused part-way, as it wrote its rows (a
  // trigger's refusal, KILL QUERY): the rows before the refused one ran
  // their triggers, and what those wrote outside the log's transaction
  // stays. The pages after go one update a row, each row's triggers running
  // once for each link.
  bool refused_while_writing = false;
  // Rows whose updates may have been committed, which no read could settle
  // (the server gone): their lines say the outcome is unknown. The first
  // read's failure.
  size_t unknown = 0;
  Status unknown_why;
  // A page's transaction the server refused for its size: from then on a
  // transaction takes at most `rows` rows (halved at each refusal), and
  // the first refusal is said once.
  struct SizeLimit {
    size_t rows = SIZE_MAX;
    Status met;
  } size_limit;
};

}  // namespace tavrick
