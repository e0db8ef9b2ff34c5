// How far the pump reads ahead: pages at once, and pages a page query
// fetches, set from what the pass measures as it goes. Each page's query
// waits for the page before's last row, so a pass whose pages take less
// than a round trip each waits on the network once a query; one query of
// several pages then pays that round trip once for all of them.
//
// - The round trip: the shortest time from a page query of one page to its
//   rows (the first page's, alone on the wire, or one sent ahead); it
//   holds the server's time for that page as well, which only errs deeper.
// - A page's time: from its turn to its end (its lookups, lines and
//   transaction), plus, where the pump waited for a query's rows with
//   nothing else to do, what that wait took beyond a round trip (the
//   server's time for those rows), shared among the pages it brought.
//
// A query fetches as many pages as the server works through in two round
// trips (the network then takes at most a third of a pass that only reads),
// from 1 to kMostPagesPerQuery; pages at once are twice that, so that the
// next query goes as soon as its pages arrive, and never fewer than the
// floor. A pass whose pages each take a round trip or more (a transaction
// a page waits for its COMMIT) stays at one page a query: its rows are read
// no further ahead of their updates than the floor has them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrick {

// Pages one query fetches at most, and so at most twice that at once: the
// memory they hold (a thousand rows each, their lookups' answers and
// links) stays within the pass's bound.
inline constexpr size_t kMostPagesPerQuery = 8;

class Depth {
 public:
  // `floor`: pages at once at least; at 1 nothing adapts (one page at a
  // time).
  explicit Depth(size_t floor) : floor_(floor), at_once_(floor) {}

  // A query of one page, from sending it to having its rows.
  void RoundTrip(int64_t ms);
  // A page worked, from its turn to its end.
  void Worked(int64_t ms);
  // Waited for a query's rows with nothing else to do; the pages it
  // brought share the wait as they are worked.
  void Waited(int64_t ms);

  size_t per_query() const { return per_query_; }
  size_t at_once() const { return at_once_; }

 private:
  void Retune();

  const size_t floor_;
  size_t per_query_ = 1;
  size_t at_once_;
  int64_t round_trip_ms_ = -1;  // none measured yet
  double busy_ms_ = 0;           // the pages' time so far
  int64_t pages_ = 0;            // pages worked so far
};

}  // namespace tavrick
