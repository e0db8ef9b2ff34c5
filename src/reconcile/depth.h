// How far the pump reads ahead: pages at once, and pages a page query
// fetches, set from what the pass measures as it goes. Each page's query
// waits for the page before's last row, so a pass whose pages take less
// than a round trip each waits on the network once a query; one query of
// several pages then pays that round trip once for all of them, and their
// lookups go together.
//
// - The round trip: the shortest time from a page query of one page to its
//   rows (the first page's, alone on the wire, or one sent ahead); it
//   holds the server's time for that page as well, which only errs deeper.
// - A page's own time: from its turn to its end, less what it waited for
//   its rows or its lookups' answers up to a round trip (the network's
//   share, which reading further ahead hides): the server's time and the
//   client's count, and so does its transaction's, which waits for its
//   COMMIT, a round trip nothing hides. The median of the last
//   kPagesMeasured pages counts, so that one page's set-up (the catalogue
//   reads of the first page's lookups, a statement prepared when first
//   needed) or one page with nothing to link moves nothing.
//
// A query fetches as many pages as the pass works through in two round
// trips (the network then takes at most a third of a pass that only
// reads), from 1 to kMostPagesPerQuery; pages at once are twice that, so
// that the next query goes as soon as its pages arrive, its round trip
// under theirs, and never fewer than the floor. A pass
// whose pages each wait for a COMMIT takes more than a round trip a page,
// so it stays at one page a query: its rows are read no further ahead of
// their updates than the floor has them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tavrick {

// Pages one query fetches at most, and so at most twice that at once: the
// memory they hold (a thousand rows each, their lookups' answers and
// links) keeps the tool within 16 MiB (bench/rss.sh).
inline constexpr size_t kMostPagesPerQuery = 6;
inline constexpr size_t kPagesMeasured = 8;

class Depth {
 public:
  // `floor`: pages at once at least; at 1 nothing adapts (one page at a
  // time).
  explicit Depth(size_t floor) : floor_(floor), at_once_(floor) {}

  // A query of one page, from sending it to having its rows.
  void RoundTrip(int64_t ms);
  // A page worked: from its turn to its end, `waited_ms` of it for its rows
  // or its lookups' answers.
  void Worked(int64_t ms, int64_t waited_ms);

  size_t per_query() const { return per_query_; }
  size_t at_once() const { return at_once_; }

 private:
  void Retune();

  const size_t floor_;
  size_t per_query_ = 1;
  size_t at_once_;
  int64_t round_trip_ms_ = -1;  // none measured yet
  std::array<int64_t, kPagesMeasured> own_ms_{};  // the last pages', round
  size_t pages_ = 0;                               // pages worked so far
};

}  // namespace tavrick
