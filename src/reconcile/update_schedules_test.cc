#include "reconcile/update_schedules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "support/recording_sink.h"
#include "timefmt/local_zone.h"

namespace tavrick {
namespace {

using vorn::EventLog;

// An in-memory log: pages by (time desc, id desc) like the real store, and
// can be told to fail chosen statements.
class FakeStore : public vorn::Store {
 public:
  std::vector<EventLog> log;  // any order
  std::map<std::string, std::string> schedule;  // "lock/keyholder" -> transaction
  int fail_page = -1;          // index of the page query that fails
  std::string fail_lookup_key;  // "lock/keyholder" whose lookup fails
  std::string fail_update_of;  // log id whose update fails
  std::vector<std::string> lookups, updates;
  int pages = 0;

  Result<vorn::Page> GetEvents(int64_t start, int64_t end, const std::optional<vorn::PagePosition>& after,
                               int64_t limit) override {
    if (pages++ == fail_page) return Status::Error("Error 1317 (70100): Query execution was interrupted");
    std::vector<EventLog> rows;
    for (const EventLog& e : log) {
      if (e.Time < start || e.Time > end || e.EventType == 24) continue;
      if (after && !(e.Time < after->time || (e.Time == after->time && std::stoll(e.LogId) < after->id.i)))
        continue;
      rows.push_back(e);
    }
    std::sort(rows.begin(), rows.end(), [](const EventLog& a, const EventLog& b) {
      return a.Time != b.Time ? a.Time > b.Time : std::stoll(a.LogId) > std::stoll(b.LogId);
    });
    if (static_cast<int64_t>(rows.size()) > limit) rows.resize(static_cast<size_t>(limit));
    vorn::Page page;
    page.rows = rows;
    if (!rows.empty()) page.last = vorn::PagePosition{rows.back().Time, conn::Value::Int(std::stoll(rows.back().LogId))};
    return page;
  }
  Result<std::string> GetSchedule(int64_t, const std::string& lock, const std::string& keyholder) override {
    lookups.push_back(lock + "/" + keyholder);
    if (lock + "/" + keyholder == fail_lookup_key) return Status::Error("invalid connection");
    auto it = schedule.find(lock + "/" + keyholder);
    return it == schedule.end() ? std::string() : it->second;
  }
  Result<bool> UpdateLog(const std::string& logId, const std::string& transactionId) override {
    updates.push_back(logId + "=" + transactionId);
    if (logId == fail_update_of) return Status::Error("Error 1644 (45000): rejected");
    return true;
  }
};

EventLog Row(int64_t id, int64_t time, std::optional<std::string> keyholder = "U1",
             std::optional<std::string> lock = "L1", std::optional<std::string> transaction = std::nullopt,
             int64_t type = 1) {
  return EventLog{std::to_string(id), type, keyholder, lock, time, transaction};
}

class PassTest : public ::testing::Test {
 protected:
  void SetUp() override { InitLocalZone("UTC"); }
  std::string Run(FakeStore& store, int64_t start, int64_t end, bool* failed = nullptr) {
    testing::RecordingSink out;
    PassFailures failures;
    updateSchedules(store, out, start, end, failures);
    if (failed) *failed = failures.any;
    return out.text();
  }
};

TEST_F(PassTest, EmptyWindow) {
  FakeStore store;
  bool failed = true;
  EXPECT_EQ(Run(store, 10, 20, &failed), "Start 10 end 20\nFound 0 events\n");
  EXPECT_FALSE(failed);
}

TEST_F(PassTest, OnlyOpenRowsWithKeyholderAndLockAreLookedUp) {
  FakeStore store;
  store.schedule["L1/U1"] = "T1";
  store.schedule["/"] = "T-empty";
  store.log = {
      Row(1, 1682928000),                                // open: linked
      Row(2, 1682927999, std::nullopt),                  // no keyholder
      Row(3, 1682927998, "U1", std::nullopt),            // no lock
      Row(4, 1682927997, "U1", "L1", "T9"),              // already linked
      Row(5, 1682927996, "", ""),                        // empty texts count as present
      Row(6, 1682927995, "U2", "L1"),                    // no transaction found
      Row(7, 1682927994, "U1", "L1", std::nullopt, 24),  // never returned
  };
  bool failed = true;
  EXPECT_EQ(Run(store, 0, 2000000000, &failed),
            "Start 0 end 2000000000\n"
            "Found 6 events\n"
            "Updated log 1 to transaction T1\n"
            "Updated log 5 to transaction T-empty\n"
            "Last event time was 2023-05-01 07:59:55 +0000 UTC\n");
  EXPECT_FALSE(failed);
  EXPECT_EQ(store.lookups, (std::vector<std::string>{"L1/U1", "/", "L1/U2"}));
  EXPECT_EQ(store.updates, (std::vector<std::string>{"1=T1", "5=T-empty"}));
}

TEST_F(PassTest, FullPagesAskForAnotherPage) {
  for (int n : {1000, 2500}) {
    FakeStore store;
    for (int i = 1; i <= n; ++i) store.log.push_back(Row(i, 100 + i / 7, "U", "L", "T"));  // ties in time
    std::string out = Run(store, 0, 100000);
    std::string counts;
    for (size_t pos = 0; (pos = out.find("Found ", pos)) != std::string::npos; ++pos)
      counts += out.substr(pos + 6, out.find(' ', pos + 6) - pos - 6) + ",";
    EXPECT_EQ(counts, n == 1000 ? "1000,0," : "1000,1000,500,") << n;
  }
}

TEST_F(PassTest, TimesOfZeroOrLessPrintNoLastEventLine) {
  FakeStore store;
  store.log = {Row(1, 0, std::nullopt), Row(2, -5, std::nullopt)};
  EXPECT_EQ(Run(store, -10, 10), "Start -10 end 10\nFound 2 events\n");
}

TEST_F(PassTest, FailedSecondPageEndsThePassAsAFailure) {
  FakeStore store;
  store.fail_page = 1;
  for (int i = 1; i <= 1000; ++i) store.log.push_back(Row(i, 50, "U", "L", "T"));
  bool failed = false;
  std::string out = Run(store, 0, 100, &failed);
  EXPECT_TRUE(failed);
  EXPECT_NE(out.find("Last event time was 1970-01-01 00:00:50 +0000 UTC\n"
                     "Failed to retrieve events Error 1317 (70100): Query execution was interrupted"
                     "Found 0 events\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.substr(out.size() - 15), "Found 0 events\n");
}

TEST_F(PassTest, FailedLookupAndUpdateAreReportedAndThePassGoesOn) {
  FakeStore store;
  store.schedule["L1/U1"] = "T1";
  store.log = {Row(3, 300), Row(2, 200, "U1", "L2"), Row(1, 100)};
  store.fail_update_of = "3";
  store.fail_lookup_key = "L2/U1";
  bool failed = false;
  std::string out = Run(store, 0, 1000, &failed);
  EXPECT_TRUE(failed);
  EXPECT_EQ(out,
            "Start 0 end 1000\n"
            "Found 3 events\n"
            "Updated log 3 to transaction T1\n"
            "Failed to update log 3: Error 1644 (45000): rejected\n"
            "Failed to look up transaction for log 2: invalid connection\n"
            "Updated log 1 to transaction T1\n"
            "Last event time was 1970-01-01 00:01:40 +0000 UTC\n");
}

// Output that cannot be written ends the pass at once: no statement after
// the first lost line, and above all no update whose line was lost.
TEST_F(PassTest, UnwritableOutputStopsThePassAtTheFirstLostLine) {
  struct Case {
    int writes;  // lines written before the stream fails
    int pages;
    std::vector<std::string> lookups, updates;
  } cases[] = {
      {0, 0, {}, {}},                                     // "Start": no page query
      {1, 1, {}, {}},                                     // "Found": no lookup
      {2, 1, {"L1/U1"}, {}},                              // first "Updated log": not updated
      {3, 1, {"L1/U1"}, {"3=T1"}},                        // "Failed to update log 3"
      {4, 1, {"L1/U1", "L1/U1"}, {"3=T1"}},               // second "Updated log"
      {5, 1, {"L1/U1", "L1/U1", "L2/U1"}, {"3=T1", "2=T1"}},  // "Failed to look up"
      {6, 1, {"L1/U1", "L1/U1", "L2/U1"}, {"3=T1", "2=T1"}},  // "Last event": no next page
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writes);
    FakeStore store;
    store.schedule["L1/U1"] = "T1";
    store.fail_update_of = "3";
    store.fail_lookup_key = "L2/U1";
    // A full page of linked rows after the three open ones: the pass would
    // ask for a second page.
    store.log = {Row(3, 5000), Row(2, 4000), Row(1, 3000, "U1", "L2")};
    for (int i = 10; i < 1007; ++i) store.log.push_back(Row(i, 100, "U1", "L1", "OLD"));
    StringSink out;
    out.FailAfter(c.writes, EPIPE);
    PassFailures failures;
    updateSchedules(store, out, 0, 10000, failures);
    EXPECT_TRUE(out.failed());
    EXPECT_EQ(store.pages, c.pages);
    EXPECT_EQ(store.lookups, c.lookups);
    EXPECT_EQ(store.updates, c.updates);
  }
}

}  // namespace
}  // namespace tavrick
