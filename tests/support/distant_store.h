// The fake store a round trip away: a page query's rows take that long to
// come, on the fake clock (the lookups' and updates' replies come at once,
// as if the server's work hid the network); `ahead_ms` those of a query
// sent ahead (0: they came while the pass worked). And a window of rows to
// page through, its pages named for the wire's trace.
#pragma once

#include <string>
#include <vector>

#include "support/fake_env.h"
#include "support/fake_store.h"

namespace tavrick::testing {

class DistantStore : public FakeStore {
 public:
  DistantStore(FakeEnv& env, int64_t round_trip_ms, int64_t ahead_ms)
      : env_(env), round_trip_ms_(round_trip_ms), ahead_ms_(ahead_ms) {}

  Result<vorn::Page> GetEvents(int64_t start, int64_t end, const std::optional<vorn::PagePosition>& after,
                               int64_t limit) override {
    env_.now += round_trip_ms_;
    return FakeStore::GetEvents(start, end, after, limit);
  }
  Result<std::vector<vorn::Page>> ReadEvents(int64_t page_size) override {
    env_.now += ahead_ms_;
    return FakeStore::ReadEvents(page_size);
  }

 private:
  FakeEnv& env_;
  const int64_t round_trip_ms_, ahead_ms_;
};

// Rows `rows` down to 1, newest first, each with a keyholder of its own and
// every other one linkable; the newest `linked` of them linked already (all
// of them: a steady pass). Pages of 1000 are p1, p2, ... in the trace.
inline void FillWindow(FakeStore& store, int rows, int linked = 0) {
  for (int i = rows; i >= 1; --i) {
    std::string user = "U" + std::to_string(i);
    std::optional<std::string> link;
    if (i > rows - linked) link = "T0";
    store.log.push_back(Row(i, 10000 + i, user, "L", link));
    if (i % 2 == 0) store.schedule["L/" + user] = "T" + std::to_string(i);
  }
  store.page_of = [rows](const std::string& key, const std::string& logId) {
    int id = std::stoi(logId.empty() ? key.substr(key.find("/U") + 2) : logId);
    return "p" + std::to_string((rows - id) / 1000 + 1);
  };
}

}  // namespace tavrick::testing
