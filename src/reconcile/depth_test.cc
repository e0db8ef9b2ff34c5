#include "reconcile/depth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrick {
namespace {

// A pass as the pump reports it: the first page's query alone on the wire,
// then pages worked, `per_wait` of them brought by each wait for a query.
struct Case {
  std::string name;
  size_t floor;
  int64_t round_trip_ms;
  int64_t worked_ms;     // each page, from its turn to its end
  int64_t waited_ms;     // each wait for a query's rows; 0: none
  size_t per_query, at_once;
};

TEST(DepthTest, FollowsTheRoundTripAndThePagesTime) {
  const std::vector<Case> cases = {
      // On loopback a page takes far longer than a round trip: today's depth.
      {"loopback first pass", 4, 1, 25, 0, 1, 4},
      // A page that waits for its COMMIT takes a round trip and more: one
      // page a query at any distance, its rows read no further ahead.
      {"first pass 20 ms away", 4, 20, 45, 0, 1, 4},
      {"first pass 80 ms away", 4, 80, 110, 0, 1, 4},
      // Reading only: the server's 4 ms a page (a wait of 20 + 4 for each
      // page) fits 10 pages in two round trips; capped.
      {"steady 20 ms away", 4, 20, 0, 24, 8, 16},
      // Closer: two round trips of 2 ms hold two pages of 2 ms each.
      {"steady 2 ms away", 4, 2, 0, 4, 2, 4},
      {"steady 4 ms away", 4, 4, 0, 6, 4, 8},
      // One page at a time stays so.
      {"one at a time", 1, 80, 0, 84, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Depth depth(c.floor);
    // Nothing measured yet: the floor, one page a query.
    EXPECT_EQ(depth.per_query(), 1u);
    EXPECT_EQ(depth.at_once(), c.floor);
    depth.RoundTrip(c.round_trip_ms);
    for (int page = 0; page < 50; ++page) {
      if (c.waited_ms > 0) depth.Waited(c.waited_ms);
      depth.Worked(c.worked_ms);
    }
    EXPECT_EQ(depth.per_query(), c.per_query);
    EXPECT_EQ(depth.at_once(), c.at_once);
  }
}

// A slow first query (a cold cache) does not hold the depth up: the
// shortest round trip counts. The pages a wait brought share its time.
TEST(DepthTest, TheShortestRoundTripCountsAndAWaitIsShared) {
  Depth depth(4);
  depth.RoundTrip(200);
  depth.Worked(25);
  EXPECT_EQ(depth.per_query(), 8u);
  depth.RoundTrip(2);
  depth.Worked(25);
  EXPECT_EQ(depth.per_query(), 1u);
  EXPECT_EQ(depth.at_once(), 4u);

  Depth shared(4);
  shared.RoundTrip(10);
  // 8 pages in one wait of 10 + 8 x 5 ms: 5 ms a page, four in two round
  // trips.
  shared.Waited(50);
  for (int page = 0; page < 8; ++page) shared.Worked(0);
  EXPECT_EQ(shared.per_query(), 4u);
  EXPECT_EQ(shared.at_once(), 8u);
}

}  // namespace
}  // namespace tavrick
