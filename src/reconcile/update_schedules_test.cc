#include "reconcile/update_schedules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <set>

#include "reconcile/page_linker.h"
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
  std::string unsendable_lookup_key;  // "lock/keyholder" whose lookup cannot be sent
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
  // Replies are worked out when a statement is sent and handed out in the
  // order sent, as the server does.
  Status SendSchedule(int64_t, const std::string& lock, const std::string& keyholder) override {
    if (lock + "/" + keyholder == unsendable_lookup_key)
      return Status::Error("connect tcp 127.0.0.1:3306: Connection refused");
    lookups.push_back(lock + "/" + keyholder);
    log_of_calls.push_back("lookup " + lock + "/" + keyholder);
    Result<std::string> reply = std::string();
    if (lock + "/" + keyholder == fail_lookup_key) reply = Status::Error("invalid connection");
    else if (auto it = schedule.find(lock + "/" + keyholder); it != schedule.end()) reply = it->second;
    schedule_replies.push_back(reply);
    Sent();
    return Status();
  }
  Result<std::string> ReadSchedule() override {
    --in_flight;
    Result<std::string> r = schedule_replies.front();
    schedule_replies.pop_front();
    return r;
  }
  Status SendUpdate(const std::string& logId, const std::string& transactionId) override {
    updates.push_back(logId + "=" + transactionId);
    log_of_calls.push_back("update " + logId);
    Result<bool> reply = true;
    if (logId == fail_update_of) reply = Status::Error("Error 1644 (45000): rejected");
    else if (logId == deadlock_on && deadlocks-- > 0) reply = Status::Error("Error 1213 (40001): Deadlock", 1213);
    else if (linked_meanwhile.count(logId) || links.count(logId)) reply = false;
    else uncommitted[logId] = transactionId;
    update_replies.push_back(reply);
    Sent();
    return Status();
  }
  Result<bool> ReadUpdate() override {
    --in_flight;
    Result<bool> r = update_replies.front();
    update_replies.pop_front();
    return r;
  }
  Result<std::optional<std::string>> CurrentLink(const std::string& logId) override {
    log_of_calls.push_back("read link " + logId);
    if (unreadable_links) return Status::Error("invalid connection", -2);
    if (linked_meanwhile.count(logId)) return std::optional<std::string>("T9");
    if (auto it = links.find(logId); it != links.end()) return std::optional<std::string>(it->second);
    return std::optional<std::string>();
  }
  void BeginPage() override { log_of_calls.push_back("begin"); }
  Status CommitPage() override {
    log_of_calls.push_back("commit");
    // Commits fail in the order given: true = the server committed but the
    // reply was lost.
    if (!failing_commits.empty()) {
      bool landed = failing_commits.front();
      failing_commits.pop_front();
      if (landed) links.merge(uncommitted);
      uncommitted.clear();
      return Status::Error("invalid connection", -2);
    }
    links.merge(uncommitted);
    uncommitted.clear();
    return Status();
  }
  Status RollbackPage() override {
    log_of_calls.push_back("rollback");
    uncommitted.clear();
    return Status();
  }
  bool EndsTransaction(const Status& error) const override { return error.code() == 1213 || error.code() == -2; }

  void Sent() {
    ++in_flight;
    if (in_flight > most_in_flight) most_in_flight = in_flight;
  }
  std::deque<Result<std::string>> schedule_replies;
  std::deque<Result<bool>> update_replies;
  std::set<std::string> linked_meanwhile;  // log ids another writer linked
  std::string deadlock_on;                 // log id whose update deadlocks
  int deadlocks = 0;                       // that many times
  std::deque<bool> failing_commits;
  std::map<std::string, std::string> links, uncommitted;  // log id -> transaction
  bool unreadable_links = false;
  size_t in_flight = 0, most_in_flight = 0;
  std::vector<std::string> log_of_calls;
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
            "Failed to look up transaction for log 2: invalid connection\n"
            "Updated log 1 to transaction T1\n"
            "Failed to update log 3: Error 1644 (45000): rejected\n"
            "Last event time was 1970-01-01 00:01:40 +0000 UTC\n");
}

// A lookup that cannot be sent (no connection to be had) while earlier
// lookups await their replies: its line still comes in its row's turn.
TEST_F(PassTest, AnUnsentLookupIsReportedInItsRowsTurn) {
  FakeStore store;
  store.schedule["L1/U1"] = "T1";
  store.log = {Row(3, 300), Row(2, 200, "U1", "L2"), Row(1, 100)};
  store.unsendable_lookup_key = "L2/U1";
  bool failed = false;
  EXPECT_EQ(Run(store, 0, 1000, &failed),
            "Start 0 end 1000\n"
            "Found 3 events\n"
            "Updated log 3 to transaction T1\n"
            "Failed to look up transaction for log 2: connect tcp 127.0.0.1:3306: Connection refused\n"
            "Updated log 1 to transaction T1\n"
            "Last event time was 1970-01-01 00:01:40 +0000 UTC\n");
  EXPECT_TRUE(failed);
}

TEST_F(PassTest, StatementsGoAheadYetLinesKeepTheRowOrder) {
  FakeStore store;
  std::string expected = "Start 0 end 100000\nFound 300 events\n";
  for (int i = 300; i >= 1; --i) {
    bool open = i % 3 != 0, found = i % 5 != 0;
    store.log.push_back(Row(i, 1000 + i, "U" + std::to_string(i), "L", open ? std::nullopt : std::optional<std::string>("T")));
    if (found) store.schedule["L/U" + std::to_string(i)] = "T" + std::to_string(i);
    if (open && found) expected += "Updated log " + std::to_string(i) + " to transaction T" + std::to_string(i) + "\n";
  }
  expected += "Last event time was 1970-01-01 00:16:41 +0000 UTC\n";
  bool failed = true;
  EXPECT_EQ(Run(store, 0, 100000, &failed), expected);
  EXPECT_FALSE(failed);
  EXPECT_EQ(store.most_in_flight, kInFlight);
  EXPECT_EQ(store.updates.size(), 160u);
  // One transaction for the page's updates, committed once at its end.
  EXPECT_EQ(store.log_of_calls.front(), "begin");
  EXPECT_EQ(store.log_of_calls.back(), "commit");
  EXPECT_EQ(std::count(store.log_of_calls.begin(), store.log_of_calls.end(), "commit"), 1);
}

TEST_F(PassTest, ARowLinkedMeanwhileKeepsItsLinkAndIsNoFailure) {
  FakeStore store;
  store.schedule["L1/U1"] = "T1";
  store.log = {Row(3, 300), Row(2, 200), Row(1, 100)};
  store.linked_meanwhile = {"2"};
  bool failed = true;
  EXPECT_EQ(Run(store, 0, 1000, &failed),
            "Start 0 end 1000\n"
            "Found 3 events\n"
            "Updated log 3 to transaction T1\n"
            "Updated log 2 to transaction T1\n"
            "Updated log 1 to transaction T1\n"
            "Log 2 changed meanwhile, left as it is\n"
            "Last event time was 1970-01-01 00:01:40 +0000 UTC\n");
  EXPECT_FALSE(failed);
}

TEST_F(PassTest, ARolledBackPageIsSentAgainOnce) {
  struct Case {
    const char* name;
    int deadlocks;
    std::deque<bool> failing_commits;
    std::string outcome;  // lines between the last "Updated" line and the last-event line
    bool failed;
  };
  const Case cases[] = {
      {"deadlock, then the replay commits", 1, {}, "", false},
      {"failed commit, then the replay commits", 0, {false}, "", false},
      {"deadlock twice", 2, {},
       "Failed to update log 3: Error 1213 (40001): Deadlock\nFailed to update log 2: Error 1213 (40001): Deadlock\n"
       "Failed to update log 1: Error 1213 (40001): Deadlock\n",
       true},
      {"both commits fail", 0, {false, false},
       "Failed to update log 3: invalid connection\nFailed to update log 2: invalid connection\n"
       "Failed to update log 1: invalid connection\n",
       true},
  };
  for (const Case& c : cases) {
    FakeStore store;
    store.schedule["L1/U1"] = "T1";
    store.log = {Row(3, 300), Row(2, 200), Row(1, 100)};
    store.deadlock_on = "2";
    store.deadlocks = c.deadlocks;
    store.failing_commits = c.failing_commits;
    bool failed = !c.failed;
    EXPECT_EQ(Run(store, 0, 1000, &failed),
              "Start 0 end 1000\nFound 3 events\nUpdated log 3 to transaction T1\n"
              "Updated log 2 to transaction T1\nUpdated log 1 to transaction T1\n" +
                  c.outcome + "Last event time was 1970-01-01 00:01:40 +0000 UTC\n")
        << c.name;
    EXPECT_EQ(failed, c.failed) << c.name;
    // Every update goes twice: the replay repeats the whole page after the
    // rollback, in a transaction of its own.
    EXPECT_EQ(store.updates, (std::vector<std::string>{"3=T1", "2=T1", "1=T1", "3=T1", "2=T1", "1=T1"})) << c.name;
    auto rollback = std::find(store.log_of_calls.begin(), store.log_of_calls.end(), "rollback");
    ASSERT_NE(rollback, store.log_of_calls.end()) << c.name;
    EXPECT_EQ(*std::next(rollback), "begin") << c.name;
  }
}

// A COMMIT whose reply is lost may have been carried out. The replay then
// finds the page's rows linked; those holding the page's own link were
// linked by this run: no line says another writer changed them, and no
// failure line calls them unlinked.
TEST_F(PassTest, ACommitWhoseReplyWasLostIsNotTakenForAnotherWriter) {
  struct Case {
    const char* name;
    std::deque<bool> failing_commits;  // true: committed, reply lost
    bool unreadable_links;
    std::string outcome;  // lines between the last "Updated" line and the last-event line
    std::set<std::string> linked;  // rows left linked to T1
    std::vector<std::string> reads;  // rows whose link was read, in order
  };
  const std::set<std::string> ours = {"1", "3"};  // row 2 is another writer's
  const Case cases[] = {
      {"first commit landed, the replay commits", {true}, false, "Log 2 changed meanwhile, left as it is\n", ours,
       {"3", "2", "1"}},
      {"first commit landed, the replay's commit fails", {true, false}, false,
       "Log 2 changed meanwhile, left as it is\n", ours, {"3", "2", "1"}},
      {"the replay's commit landed", {false, true}, false, "Log 2 changed meanwhile, left as it is\n", ours,
       {"2", "3", "1"}},
      {"first commit landed, the replay's commit fails, links unreadable", {true, false}, true,
       "Failed to update log 3: invalid connection\nFailed to update log 2: invalid connection\n"
       "Failed to update log 1: invalid connection\n",
       ours, {"3", "3"}},
      {"neither landed", {false, false}, false,
       "Failed to update log 3: invalid connection\nLog 2 changed meanwhile, left as it is\n"
       "Failed to update log 1: invalid connection\n",
       {}, {"2", "3", "1"}},
  };
  for (const Case& c : cases) {
    FakeStore store;
    store.schedule["L1/U1"] = "T1";
    store.log = {Row(3, 300), Row(2, 200), Row(1, 100)};
    store.linked_meanwhile = {"2"};
    store.failing_commits = c.failing_commits;
    store.unreadable_links = c.unreadable_links;
    bool failed = false;
    EXPECT_EQ(Run(store, 0, 1000, &failed),
              "Start 0 end 1000\nFound 3 events\nUpdated log 3 to transaction T1\n"
              "Updated log 2 to transaction T1\nUpdated log 1 to transaction T1\n" +
                  c.outcome + "Last event time was 1970-01-01 00:01:40 +0000 UTC\n")
        << c.name;
    EXPECT_EQ(failed, c.outcome.find("Failed") != std::string::npos) << c.name;
    std::set<std::string> linked;
    for (const auto& [id, transaction] : store.links)
      if (transaction == "T1") linked.insert(id);
    EXPECT_EQ(linked, c.linked) << c.name;
    // The replay is the only statement sent again. Rows are read only
    // where the outcome is unknown, and a read that fails ends the reading.
    EXPECT_EQ(store.updates, (std::vector<std::string>{"3=T1", "2=T1", "1=T1", "3=T1", "2=T1", "1=T1"})) << c.name;
    std::vector<std::string> reads;
    for (const std::string& call : store.log_of_calls)
      if (call.rfind("read link ", 0) == 0) reads.push_back(call.substr(10));
    EXPECT_EQ(reads, c.reads) << c.name;
  }
}

TEST_F(PassTest, OutputThatFailsStopsThePassBeforeTheUnwrittenRowsUpdate) {
  FakeStore store;
  store.schedule["L1/U1"] = "T1";
  for (int i = 2000; i >= 1; --i) store.log.push_back(Row(i, 100 + i));
  StringSink out;
  out.FailAfter(4, ENOSPC);  // Start, Found, and the lines of rows 2000 and 1999
  PassFailures failures;
  updateSchedules(store, out, 0, 100000, failures);
  EXPECT_EQ(out.text(),
            "Start 0 end 100000\nFound 1000 events\nUpdated log 2000 to transaction T1\n"
            "Updated log 1999 to transaction T1\n");
  // Rows whose line was written are linked and committed; no other row is
  // updated, and no further page is read.
  EXPECT_EQ(store.updates, (std::vector<std::string>{"2000=T1", "1999=T1"}));
  EXPECT_EQ(store.log_of_calls.back(), "commit");
  EXPECT_EQ(store.pages, 1);
}

// Output that cannot be written ends the pass at once: no statement after
// the first lost line, and above all no update whose line was lost.
TEST_F(PassTest, UnwritableOutputStopsThePassAtTheFirstLostLine) {
  struct Case {
    int writes;  // lines written before the stream fails
    int pages;
    std::vector<std::string> lookups, updates;
  } cases[] = {
      {0, 0, {}, {}},  // "Start": no page query
      {1, 1, {}, {}},  // "Found": no lookup
      // The page's lookups went ahead before any reply was read.
      {2, 1, {"L1/U1", "L1/U1", "L2/U1"}, {}},               // first "Updated log": not updated
      {3, 1, {"L1/U1", "L1/U1", "L2/U1"}, {"3=T1"}},         // second "Updated log"
      {4, 1, {"L1/U1", "L1/U1", "L2/U1"}, {"3=T1", "2=T1"}},  // "Failed to look up"
      {5, 1, {"L1/U1", "L1/U1", "L2/U1"}, {"3=T1", "2=T1"}},  // "Failed to update log 3"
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
