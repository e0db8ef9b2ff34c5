#include "reconcile/depth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrick {
namespace {

// A pass as the pump reports it: the first page's query alone on the wire,
// then pages worked, each its turn's time and what it waited of that.
struct Case {
  std::string name;
  size_t floor;
  int64_t round_trip_ms;
  int64_t turn_ms, waited_ms;
  size_t per_query, at_once;
};

TEST(DepthTest, FollowsTheRoundTripAndThePagesTime) {
  const std::vector<Case> cases = {
      // On loopback a page takes far longer than a round trip: today's depth.
      {"loopback first pass", 4, 1, 25, 5, 1, 4},
      // A page that waits for its COMMIT takes a round trip and more: one
      // page a query at any distance, its rows read no further ahead.
      {"first pass 20 ms away", 4, 20, 45, 0, 1, 4},
      {"first pass 80 ms away", 4, 80, 110, 20, 1, 4},
      // Lookups only, none found, on loopback: the server's 9 ms a page is
      // waited for, not the network.
      {"nothing covered, loopback", 4, 2, 9, 9, 1, 4},
      // Reading only, the server's 4 ms a page beyond the round trip: two
      // round trips of 20 ms hold 10 pages; capped.
      {"steady 20 ms away", 4, 20, 24, 24, 6, 12},
      // Closer: two round trips of 2 ms hold two pages of 2 ms each.
      {"steady 2 ms away", 4, 2, 4, 4, 2, 4},
      {"steady 4 ms away", 4, 4, 6, 6, 4, 8},
      // Pages read in less than the clock counts.
      {"steady, nothing to look up", 4, 1, 0, 0, 6, 12},
      // One page at a time stays so.
      {"one at a time", 1, 80, 84, 84, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Depth depth(c.floor);
    // Nothing measured yet: the floor, one page a query.
    EXPECT_EQ(depth.per_query(), 1u);
    EXPECT_EQ(depth.at_once(), c.floor);
    depth.RoundTrip(c.round_trip_ms);
    for (int page = 0; page < 50; ++page) depth.Worked(c.turn_ms, c.waited_ms);
    EXPECT_EQ(depth.per_query(), c.per_query);
    EXPECT_EQ(depth.at_once(), c.at_once);
  }
}

// A slow first query (a cold cache) does not hold the depth up: the
// shortest round trip counts. Nor does one page's set-up, or one page
// quicker than the rest: the median of the last pages counts.
TEST(DepthTest, TheShortestRoundTripAndTheMedianPageTimeCount) {
  Depth depth(4);
  depth.RoundTrip(200);
  depth.Worked(25, 0);
  EXPECT_EQ(depth.per_query(), 6u);
  depth.RoundTrip(2);
  depth.Worked(25, 0);
  EXPECT_EQ(depth.per_query(), 1u);
  EXPECT_EQ(depth.at_once(), 4u);

  Depth steady(4);
  steady.RoundTrip(80);
  // The first page reads the catalogue: ten round trips.
  steady.Worked(800, 0);
  steady.Worked(1, 0);
  EXPECT_EQ(steady.per_query(), 1u);
  steady.Worked(1, 0);
  EXPECT_EQ(steady.per_query(), 6u);

  Depth first(4);
  first.RoundTrip(80);
  for (int page = 0; page < 8; ++page) first.Worked(page == 5 ? 2 : 100, 0);
  EXPECT_EQ(first.per_query(), 1u);
  // Pages quicker than half the round trip, once they are half of those
  // measured.
  for (int page = 0; page < 3; ++page) first.Worked(20, 0);
  EXPECT_EQ(first.per_query(), 1u);
  first.Worked(20, 0);
  EXPECT_EQ(first.per_query(), 6u);
}

}  // namespace
}  // namespace tavrick
