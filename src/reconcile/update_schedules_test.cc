#include "reconcile/update_schedules.h"

#include <gtest/gtest.h>

#include <functional>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>
#include <map>
#include <set>

#include "conn/errors.h"
#include "reconcile/page.h"
#include "reconcile/page_transaction.h"
#include "support/recording_sink.h"
#include "timefmt/local_zone.h"

#include "support/fake_store.h"

namespace tavrick {
namespace {

using vorn::EventLog;
using testing::FakeStore;
using testing::Row;

class PassTest : public ::testing::Test {
 protected:
  void SetUp() override { InitLocalZone("UTC"); }
  std::string Run(FakeStore& store, int64_t start, int64_t end, bool* failed = nullptr, PassFailures* got = nullptr) {
    testing::RecordingSink out;
    PassFailures failures;
    updateSchedules(store, out, start, end, failures);
    if (failed) *failed = failures.any;
    if (got) *got = failures;
    return out.text();
  }
};

TEST_F(PassTest, EmptyWindow) {
  FakeStore store;
  bool failed = true;
  EXPECT_EQ(Run(store, 10, 20, &failed), "Start 10 end 20\nFound 0 events\n");
  EXPECT_FALSE(failed);
}

// One page handled alone: its lines, its rows linked, and whether a row
// found a transaction.
TEST_F(PassTest, HandleEventsWorksOnePageAlone) {
  for (bool covered : {true, false}) {
    FakeStore store;
    if (covered) store.schedule["L1/U1"] = "T1";
    std::vector<EventLog> page = {Row(2, 200), Row(1, 100, "U1", "L1", "T9")};
    testing::RecordingSink out;
    PassFailures failures;
    EXPECT_EQ(handleEvents(store, out, page, failures), covered);
    EXPECT_EQ(out.text(), std::string(covered ? "Updated log 2 to transaction T1\n" : "") +
                              "Last event time was 1970-01-01 00:01:40 +0000 UTC\n");
    using Links = std::map<std::string, std::string>;
    EXPECT_EQ(store.links, (covered ? Links{{"2", "T1"}} : Links{}));
    EXPECT_FALSE(failures.any);
  }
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
  // The second page's query fails sent ahead, and asked again.
  store.fail_page = 1;
  store.fail_pages = 2;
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

// Many lookups in one statement, and statements that fail part-way (their
// unanswered rows then go alone), or a lookup lost with its connection
// once: the same lines and links as one lookup at a time. The next page's
// query goes right after the page's transaction begins (behind its
// COMMIT), or after the lookups when nothing is to be updated.
TEST_F(PassTest, ManyLookupsInOneStatementAnswerAsOneAtATime) {
  auto fill = [](FakeStore& store) {
    for (int i = 2500; i >= 1; --i) {
      // Page 2 (rows 1500 to 501) has nothing to update.
      std::string user = (i > 1500 || i <= 500 ? "U" : "V") + std::to_string(i % 400);
      store.log.push_back(Row(i, 1000 + i, user, "L", i % 3 ? std::nullopt : std::optional<std::string>("T")));
      if (user[0] == 'U' && i % 5 != 0) store.schedule["L/" + user] = "T" + user;
    }
  };
  FakeStore reference;
  fill(reference);
  std::string expected = Run(reference, 0, 100000);
  ASSERT_NE(expected.find("Updated log 2498 to transaction TU98\n"), std::string::npos) << expected;
  struct Case {
    size_t many;
    std::deque<size_t> fails;
    std::set<std::string> lost;
  } cases[] = {{1, {}, {}}, {7, {}, {}}, {1000, {}, {}}, {1000, {0}, {}}, {100, {3, 0, 99}, {}},
               {1000, {500}, {"L/U7"}}, {0, {}, {"L/U7", "L/U8"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.many);
    FakeStore store;
    fill(store);
    store.many_at_most = c.many;
    store.many_fails = c.fails;
    store.lose_once = c.lost;
    bool failed = true;
    EXPECT_EQ(Run(store, 0, 100000, &failed), expected);
    EXPECT_FALSE(failed);
    EXPECT_EQ(store.links, reference.links);
    EXPECT_TRUE(store.lose_once.empty());
    auto count = [&](const std::string& prefix) {
      return std::count_if(store.calls.begin(), store.calls.end(), [&](const std::string& call) { return call.rfind(prefix, 0) == 0; });
    };
    if (c.many >= 1000 && c.fails.empty()) {
      EXPECT_EQ(count("lookups "), 3);  // one a page
      EXPECT_EQ(count("lookup "), static_cast<long>(c.lost.size()));
    }
    // Two full pages, each one's next page asked for right before its
    // lookups, before its transaction begins.
    std::vector<std::string> after;
    for (size_t i = 0; i + 1 < store.calls.size(); ++i)
      if (store.calls[i] == "page ahead") after.push_back(store.calls[i + 1]);
    ASSERT_EQ(after.size(), 2u);
    for (const std::string& call : after) EXPECT_EQ(call.rfind("lookup", 0), 0u) << call;
  }
}

// A page's updates as one statement give what one update a row gives, in
// lines and links, whatever stands in their way: a row linked by another
// writer meanwhile, a row gone, a row the server refuses, a deadlock, a
// COMMIT whose reply is lost. A row linked meanwhile or gone is skipped by
// the statement and needs no update a row: the page is linked by the one
// statement alone there, as where nothing stands in the way.
TEST_F(PassTest, APagesUpdatesInOneStatementGiveWhatEachRowsOwnGives) {
  struct Case {
    const char* name;
    std::function<void(FakeStore&)> fault;
    bool in_one;     // the page linked by one statement alone
    long statements;  // of many updates, in the pass
  } cases[] = {
      {"none", [](FakeStore&) {}, true, 2},
      {"another writer", [](FakeStore& s) { s.links["7"] = "T-other"; }, true, 2},
      {"refused", [](FakeStore& s) { s.fail_update_of = "9"; }, false, 2},
      {"deadlock", [](FakeStore& s) {
         s.deadlock_on = "9";
         s.deadlocks = 1;
       }, false, 2},
      {"commit reply lost, kept", [](FakeStore& s) { s.failing_commits = {true}; }, false, 2},
      {"commit reply lost, not kept", [](FakeStore& s) { s.failing_commits = {false}; }, false, 2},
      // No update a row goes: the rows say their outcome is unknown.
      {"commit reply lost, kept, the server gone", [](FakeStore& s) {
         s.failing_commits = {true};
         s.gone_after_lost_commit = true;
       }, true, 1},
      {"no connection", [](FakeStore& s) { s.no_connection = true; }, true, 0},
      {"a row gone", [](FakeStore& s) { s.gone = {"9", "1100"}; }, true, 2},
      // Kept, unseen which rows: the updates one a row find them linked,
      // and reading them back tells whose links they are.
      {"its list and its count disagree", [](FakeStore& s) { s.list_short = true; }, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fill = [&](FakeStore& store) {
      for (int i = 1200; i >= 1; --i) store.log.push_back(Row(i, 1000 + i, "U" + std::to_string(i % 7), "L"));
      for (int k = 0; k < 6; ++k) store.schedule["L/U" + std::to_string(k)] = "T" + std::to_string(k);
      c.fault(store);
    };
    FakeStore alone;
    fill(alone);
    bool failed_alone = false;
    std::string expected = Run(alone, 0, 100000, &failed_alone);
    // The COMMIT read before anything else is sent, or sent right behind
    // the statement with the next page's lookups behind it.
    for (bool ahead : {false, true}) {
      SCOPED_TRACE(ahead ? "COMMIT ahead" : "COMMIT after");
      FakeStore in_one;
      fill(in_one);
      in_one.updates_in_one = true;
      in_one.commit_ahead = ahead;
      bool failed_in_one = false;
      EXPECT_EQ(Run(in_one, 0, 100000, &failed_in_one), expected);
      EXPECT_EQ(failed_in_one, failed_alone);
      EXPECT_EQ(in_one.links, alone.links);
      long per_row = std::count_if(in_one.calls.begin(), in_one.calls.end(),
                                   [](const std::string& call) { return call.rfind("update ", 0) == 0; });
      long statements = std::count(in_one.calls.begin(), in_one.calls.end(), std::string("updates 857")) +
                        std::count(in_one.calls.begin(), in_one.calls.end(), std::string("updates 172"));
      EXPECT_EQ(statements, c.statements);
      if (c.in_one) EXPECT_EQ(per_row, 0);
      else EXPECT_GT(per_row, 0);
      // Page 2 taken while page 1 was linked, its lookups sent ahead,
      // whether the COMMIT goes ahead or not.
      long taken = std::count(in_one.calls.begin(), in_one.calls.end(), std::string("take page ahead"));
      EXPECT_EQ(taken, 1);
    }
  }
}

// Pages overlap: behind a page's COMMIT go the lookups of the page after
// next, while the next page's were answered before. The lines and links are
// those of one statement at a time, however little room the connection
// leaves for statements sent ahead (a small page's lookups would fit where
// a large one's do not).
TEST_F(PassTest, PagesAheadGiveTheLinesOfOneStatementAtATime) {
  auto fill = [](FakeStore& store) {
    for (int i = 4600; i >= 1; --i) {
      // Page 3 (rows 2600 to 1601) has nothing to update, and few open rows.
      bool third = i <= 2600 && i > 1600;
      std::string user = (third ? "V" : "U") + std::to_string(i % 300);
      bool open = third ? i % 10 == 1 : i % 4 != 0;
      store.log.push_back(Row(i, 1000 + i, user, "L", open ? std::nullopt : std::optional<std::string>("T")));
      if (user[0] == 'U' && i % 7 != 0) store.schedule["L/" + user] = "T" + user;
    }
  };
  FakeStore reference;
  fill(reference);
  std::string expected = Run(reference, 0, 100000);
  for (size_t room : {SIZE_MAX, size_t{0}, size_t{20000}}) {
    SCOPED_TRACE("room " + std::to_string(room));
    FakeStore store;
    fill(store);
    store.many_at_most = 1000;
    store.updates_in_one = store.commit_ahead = true;
    store.room = room;
    bool failed = true;
    EXPECT_EQ(Run(store, 0, 100000, &failed), expected);
    EXPECT_FALSE(failed);
    EXPECT_EQ(store.links, reference.links);
    // Every page after the first was read early.
    EXPECT_EQ(std::count(store.calls.begin(), store.calls.end(), std::string("take page ahead")), 4);
    if (room != SIZE_MAX) continue;
    // Behind page 1's COMMIT (before page 2's updates) went page 3's
    // lookups.
    auto first = std::find_if(store.calls.begin(), store.calls.end(),
                              [](const std::string& c) { return c.rfind("updates ", 0) == 0; });
    ASSERT_NE(first, store.calls.end());
    auto second = std::find_if(std::next(first), store.calls.end(),
                               [](const std::string& c) { return c.rfind("updates ", 0) == 0; });
    EXPECT_EQ(std::count_if(first, second, [](const std::string& c) { return c.rfind("lookups ", 0) == 0; }), 1);
  }
}

// Records the lines among the store's calls, to show what ran while the
// output was written.
class LineRecorder : public Sink {
 public:
  explicit LineRecorder(std::vector<std::string>& calls) : calls_(calls) {}
  void Write(std::string_view line) override {
    calls_.push_back("line " + std::string(line.substr(0, line.find(' '))));
    text_ += line;
  }
  bool failed() const override { return false; }
  int error() const override { return 0; }
  const std::string& text() const { return text_; }

 private:
  std::vector<std::string>& calls_;
  std::string text_;
};

TEST_F(PassTest, LookupsAndLinesComeFirstThenTheUpdatesInOneTransaction) {
  FakeStore store;
  std::string expected = "Start 0 end 100000\nFound 300 events\n";
  for (int i = 300; i >= 1; --i) {
    bool open = i % 3 != 0, found = i % 5 != 0;
    store.log.push_back(Row(i, 1000 + i, "U" + std::to_string(i), "L", open ? std::nullopt : std::optional<std::string>("T")));
    if (found) store.schedule["L/U" + std::to_string(i)] = "T" + std::to_string(i);
    if (open && found) expected += "Updated log " + std::to_string(i) + " to transaction T" + std::to_string(i) + "\n";
  }
  expected += "Last event time was 1970-01-01 00:16:41 +0000 UTC\n";
  LineRecorder out(store.calls);
  PassFailures failures;
  updateSchedules(store, out, 0, 100000, failures);
  EXPECT_EQ(out.text(), expected);
  EXPECT_FALSE(failures.any);
  // The page's 200 lookups were all on their way before a reply was read.
  EXPECT_EQ(store.most_in_flight, 200u);
  EXPECT_EQ(store.updates.size(), 160u);
  EXPECT_EQ(store.links.size(), 160u);
  // Lookups and lines, then the transaction with nothing written while it
  // is open, committed once; then the last-event line.
  auto begin = std::find(store.calls.begin(), store.calls.end(), "begin");
  auto commit = std::find(store.calls.begin(), store.calls.end(), "commit");
  ASSERT_NE(begin, store.calls.end());
  ASSERT_NE(commit, store.calls.end());
  EXPECT_EQ(std::count(store.calls.begin(), store.calls.end(), "commit"), 1);
  for (auto it = store.calls.begin(); it != begin; ++it) EXPECT_NE(it->rfind("update ", 0), 0u) << *it;
  for (auto it = std::next(begin); it != commit; ++it) EXPECT_EQ(it->rfind("update ", 0), 0u) << *it;
  EXPECT_EQ(*std::prev(begin), "line Updated");
  EXPECT_EQ(std::vector<std::string>(std::next(commit), store.calls.end()), std::vector<std::string>{"line Last"});
}

TEST_F(PassTest, ARowLinkedMeanwhileKeepsItsLinkAndIsNoFailure) {
  FakeStore store;
  store.schedule["L1/U1"] = "T1";
  store.log = {Row(3, 300), Row(2, 200), Row(1, 100)};
  store.links = {{"2", "T9"}};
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
  EXPECT_EQ(store.links, (std::map<std::string, std::string>{{"1", "T1"}, {"2", "T9"}, {"3", "T1"}}));
}

// On a log that cannot roll back, a page's updates go one a row, each
// committed on its own: no transaction, no statement of many rows. An
// update that failed as it ran is read back: one refused before its write
// fails, one written before it was interrupted counts as linked, and a row
// another writer linked keeps that link.
TEST_F(PassTest, ALogThatCannotRollBackIsUpdatedOneRowAtATime) {
  FakeStore store;
  store.transactional = false;
  store.updates_in_one = store.commit_ahead = true;
  store.schedule["L1/U1"] = "T1";
  store.log = {Row(5, 500), Row(4, 400), Row(3, 300), Row(2, 200), Row(1, 100)};
  store.fail_update_of = "2";
  store.written_then_failed_of = "4";
  store.links = {{"3", "T9"}};
  bool failed = false;
  EXPECT_EQ(Run(store, 0, 1000, &failed),
            "Start 0 end 1000\nFound 5 events\n"
            "Updated log 5 to transaction T1\nUpdated log 4 to transaction T1\nUpdated log 3 to transaction T1\n"
            "Updated log 2 to transaction T1\nUpdated log 1 to transaction T1\n"
            "Log 3 changed meanwhile, left as it is\n"
            "Failed to update log 2: Error 1644 (45000): rejected\n"
            "Last event time was 1970-01-01 00:01:40 +0000 UTC\n");
  EXPECT_TRUE(failed);
  EXPECT_EQ(store.links, (std::map<std::string, std::string>{{"1", "T1"}, {"3", "T9"}, {"4", "T1"}, {"5", "T1"}}));
  std::vector<std::string> writes;
  for (const std::string& call : store.calls)
    if (!call.starts_with("lookup")) writes.push_back(call);
  EXPECT_EQ(writes, (std::vector<std::string>{"update 5", "update 4", "update 3", "update 2", "update 1",
                                              "read link 4", "read link 2"}));
}

// A transaction the server did not keep goes again after a pause, without
// the row whose own update ended it; the rows left then go one at a time.
TEST_F(PassTest, ALostTransactionGoesAgainAndOneRowFailsAlone) {
  struct Case {
    const char* name;
    int code, deadlocks;
    std::deque<bool> failing_commits;
    std::string outcome;  // lines between the last "Updated" line and the last-event line
    std::vector<std::string> updates;
    std::vector<std::string> backoffs;
  };
  const Case cases[] = {
      {"a deadlock: its row goes alone at the end", 1213, 1, {}, "",
       {"3=T1", "2=T1", "1=T1", "3=T1", "1=T1", "2=T1"}, {"backoff 1"}},
      {"a deadlock every time: one row fails", 1213, 100, {},
       "Failed to update log 2: Error 1213 (40001): Deadlock\n",
       {"3=T1", "2=T1", "1=T1", "3=T1", "1=T1", "2=T1"}, {"backoff 1"}},
      // The session, not the row, was refused: the row goes on with the
      // page, not alone at the end.
      {"a killed connection: its row goes with the next transaction", 1927, 1, {}, "",
       {"3=T1", "2=T1", "1=T1", "3=T1", "2=T1", "1=T1"}, {"backoff 1"}},
      {"a lock wait that rolled back: its row fails at once", 1205, 100, {},
       "Failed to update log 2: Error 1205 (HY000): Lock wait timeout\n",
       {"3=T1", "2=T1", "1=T1", "3=T1", "1=T1"}, {"backoff 1"}},
      {"a commit reply lost, and it had not committed", 1213, 0, {false}, "", {"3=T1", "2=T1", "1=T1", "3=T1", "2=T1", "1=T1"},
       {"backoff 1"}},
      {"every commit lost: each row alone", 1213, 0, {false, false, false, false}, "",
       {"3=T1", "2=T1", "1=T1", "3=T1", "2=T1", "1=T1", "3=T1", "2=T1", "1=T1", "3=T1", "2=T1", "1=T1", "3=T1",
        "2=T1", "1=T1"},
       {"backoff 1", "backoff 2", "backoff 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore store;
    store.schedule["L1/U1"] = "T1";
    store.log = {Row(3, 300), Row(2, 200), Row(1, 100)};
    store.deadlock_on = "2";
    store.deadlock_code = c.code;
    store.deadlocks = c.deadlocks;
    store.failing_commits = c.failing_commits;
    bool failed = false;
    EXPECT_EQ(Run(store, 0, 1000, &failed),
              "Start 0 end 1000\nFound 3 events\nUpdated log 3 to transaction T1\n"
              "Updated log 2 to transaction T1\nUpdated log 1 to transaction T1\n" +
                  c.outcome + "Last event time was 1970-01-01 00:01:40 +0000 UTC\n");
    EXPECT_EQ(failed, !c.outcome.empty());
    EXPECT_EQ(store.updates, c.updates);
    std::vector<std::string> backoffs;
    for (const std::string& call : store.calls)
      if (call.rfind("backoff", 0) == 0) backoffs.push_back(call);
    EXPECT_EQ(backoffs, c.backoffs);
    // Every row without a failure line is linked, and no row was read back:
    // no commit's outcome was in doubt once an update had linked its row.
    std::map<std::string, std::string> linked = {{"1", "T1"}, {"3", "T1"}};
    if (c.outcome.empty()) linked["2"] = "T1";
    EXPECT_EQ(store.links, linked);
    EXPECT_EQ(std::count_if(store.calls.begin(), store.calls.end(),
                            [](const std::string& call) { return call.rfind("read link", 0) == 0; }),
              0);
  }
}

// A row whose update is too large to send fails alone: the rows after it
// still go, one a row, where every transaction was refused.
TEST_F(PassTest, AnUpdateTooLargeToSendFailsOnlyItsRow) {
  FakeStore store;
  store.schedule["L1/U1"] = "T1";
  store.log = {Row(3, 300), Row(2, 200), Row(1, 100)};
  store.conflicting_commits = 4;
  store.too_large_update_of = "2";
  bool failed = false;
  EXPECT_EQ(Run(store, 0, 1000, &failed),
            "Start 0 end 1000\nFound 3 events\nUpdated log 3 to transaction T1\n"
            "Updated log 2 to transaction T1\nUpdated log 1 to transaction T1\n"
            "Failed to update log 2: " + conn::PacketTooLarge().message() + "\n"
            "Last event time was 1970-01-01 00:01:40 +0000 UTC\n");
  EXPECT_TRUE(failed);
  EXPECT_EQ(store.links, (std::map<std::string, std::string>{{"1", "T1"}, {"3", "T1"}}));
}

// The updates sent behind the one that ended the transaction ran in the
// transaction after it, which the rollback undid: another writer linking
// such a row alike before the replay linked it, not this run.
TEST_F(PassTest, RowsBehindADeadlockAreNotClaimedWhenAnotherWriterLinksThemAlike) {
  FakeStore store;
  store.schedule["L1/U1"] = "T1";
  store.log = {Row(3, 300), Row(2, 200), Row(1, 100)};
  store.deadlock_on = "2";
  store.deadlocks = 1;
  store.linked_after_rollback = {{"1", "T1"}};
  bool failed = true;
  EXPECT_EQ(Run(store, 0, 1000, &failed),
            "Start 0 end 1000\nFound 3 events\nUpdated log 3 to transaction T1\n"
            "Updated log 2 to transaction T1\nUpdated log 1 to transaction T1\n"
            "Log 1 changed meanwhile, left as it is\nLast event time was 1970-01-01 00:01:40 +0000 UTC\n");
  EXPECT_FALSE(failed);
  EXPECT_EQ(store.links, (std::map<std::string, std::string>{{"1", "T1"}, {"2", "T1"}, {"3", "T1"}}));
  EXPECT_EQ(std::count_if(store.calls.begin(), store.calls.end(),
                          [](const std::string& call) { return call.rfind("read link", 0) == 0; }),
            0);
}

// A COMMIT whose reply is lost may have been carried out. The replay tells
// which: if it links a row the lost commit had linked, that commit never
// happened, and a row the replay finds linked was linked by someone else,
// whatever it holds. Otherwise the rows holding the page's own link were
// linked by this run.
TEST_F(PassTest, ACommitWhoseReplyWasLostIsNotTakenForAnotherWriter) {
  struct Case {
    const char* name;
    std::deque<bool> failing_commits;  // true: committed, reply lost
    std::map<std::string, std::string> linked_after_first_commit;
    bool unreadable_links;
    int lost_reads;
    std::string outcome;  // lines between the last "Updated" line and the last-event line
    std::vector<std::string> reads;  // rows whose link was read, in order
    bool gone = false;     // no connection to be had after the lost reply
    size_t unknown = 0;    // rows said to be of unknown outcome
    // The next connection reaches another node of a cluster (a balancer):
    // reads there may not see the lost commit; and that many transactions
    // there find its rows open still and lose to it at their commit.
    bool elsewhere = false;
    int stale = 0;
    bool lagging_reads = false;  // and reads there show its rows open
  };
  const std::string unseen =
      "outcome unknown: the server reached since may not have seen its commit (another server, or its session "
      "there not ended)";
  const std::string refused = "connect tcp 127.0.0.1:3306: Connection refused";
  const Case cases[] = {
      {"the first commit landed", {true}, {}, false, 0, "Log 2 changed meanwhile, left as it is\n", {"3", "1"}},
      {"the first commit did not land", {false}, {}, false, 0, "Log 2 changed meanwhile, left as it is\n", {}},
      {"it did not land, and another writer linked row 1 alike", {false}, {{"1", "T1"}}, false, 0,
       "Log 2 changed meanwhile, left as it is\nLog 1 changed meanwhile, left as it is\n", {}},
      // Neither claimed nor said to have failed: they are linked.
      {"it landed, and the links cannot be read", {true}, {}, true, 0,
       "Failed to update log 3: outcome unknown: invalid connection\nLog 2 changed meanwhile, left as it is\n"
       "Failed to update log 1: outcome unknown: invalid connection\n",
       {"3", "3"}, false, 2},
      // Before, the rows left failed: "Failed to update" on rows this run
      // linked.
      {"it landed, and a read lost its connection", {true}, {}, false, 1, "Log 2 changed meanwhile, left as it is\n",
       {"3", "3", "1"}},
      {"the replay's commit landed too", {true, true}, {}, false, 0, "Log 2 changed meanwhile, left as it is\n",
       {"3", "1"}},
      // The server gone for good after the lost reply: the replay cannot
      // begin, and one read is tried before the rows are said unknown,
      // whether the commit landed or not.
      {"it landed, and the server is gone", {true}, {}, false, 0,
       "Failed to update log 3: outcome unknown: " + refused + "\nLog 2 changed meanwhile, left as it is\n"
       "Failed to update log 1: outcome unknown: " + refused + "\n",
       {"3"}, true, 2},
      {"it did not land, and the server is gone", {false}, {}, false, 0,
       "Failed to update log 3: outcome unknown: " + refused + "\nLog 2 changed meanwhile, left as it is\n"
       "Failed to update log 1: outcome unknown: " + refused + "\n",
       {"3"}, true, 2},
      // The replay there links the rows (the node has not applied the lost
      // commit), loses to it at its commit, and the replay after finds them
      // linked. Before: the uncommitted links were taken as proof that the
      // lost commit never happened, and rows 3 and 1 read "changed
      // meanwhile", though this run linked them.
      {"it landed on another node, where the replay found the rows open and lost to it", {true}, {}, false, 0,
       "Log 2 changed meanwhile, left as it is\n", {"3", "1"}, false, 0, true, 1},
      // Open there proves nothing: the rows stay in doubt, and say so.
      {"the same, the node's reads lagging behind it still", {true}, {}, false, 0,
       "Failed to update log 3: " + unseen + "\nLog 2 changed meanwhile, left as it is\nFailed to update log 1: " +
           unseen + "\n",
       {"3", "1"}, false, 2, true, 1, true},
      // A link of the row's own read there is committed: it stands.
      {"it landed on another node, which had applied it", {true}, {}, false, 0,
       "Log 2 changed meanwhile, left as it is\n", {"3", "1"}, false, 0, true, 0},
      {"it did not land, on another node", {false}, {}, false, 0, "Log 2 changed meanwhile, left as it is\n", {},
       false, 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore store;
    store.schedule["L1/U1"] = "T1";
    store.log = {Row(3, 300), Row(2, 200), Row(1, 100)};
    store.links = {{"2", "T9"}};
    store.failing_commits = c.failing_commits;
    store.linked_after_first_commit = c.linked_after_first_commit;
    store.unreadable_links = c.unreadable_links;
    store.lost_reads = c.lost_reads;
    store.gone_after_lost_commit = c.gone;
    store.elsewhere_after_lost_commit = c.elsewhere;
    store.stale_transactions = c.stale;
    store.lagging_reads = c.lagging_reads;
    bool failed = false;
    PassFailures failures;
    EXPECT_EQ(Run(store, 0, 1000, &failed, &failures),
              "Start 0 end 1000\nFound 3 events\nUpdated log 3 to transaction T1\n"
              "Updated log 2 to transaction T1\nUpdated log 1 to transaction T1\n" +
                  c.outcome + "Last event time was 1970-01-01 00:01:40 +0000 UTC\n");
    EXPECT_EQ(failed, c.outcome.find("Failed") != std::string::npos);
    EXPECT_EQ(failures.unknown, c.unknown);
    std::map<std::string, std::string> linked = {{"1", "T1"}, {"2", "T9"}, {"3", "T1"}};
    if (c.gone && !c.failing_commits.front()) linked = {{"2", "T9"}};
    EXPECT_EQ(store.links, linked);
    std::vector<std::string> reads;
    for (const std::string& call : store.calls)
      if (call.rfind("read link ", 0) == 0) reads.push_back(call.substr(10));
    EXPECT_EQ(reads, c.reads);
  }
}

// Rows going one at a time, and the tool gives up on the reply of row 3's
// update: it fails alone. Rows 2 and 1, sent behind it, got no answer and
// go again; row 2 had run on the abandoned session before it was ended, so
// its replay finds it linked, and the read-back shows the tool's own link:
// no "changed meanwhile" line, no failure line.
TEST_F(PassTest, RowsSentBehindAReplyGivenUpOnGoAgain) {
  FakeStore store;
  store.schedule["L1/U1"] = "T1";
  store.log = {Row(4, 400), Row(3, 300), Row(2, 200), Row(1, 100)};
  store.conflicting_commits = kTransactions;
  store.times_out_alone = "3";
  store.ran_unanswered = {"2"};
  bool failed = false;
  EXPECT_EQ(Run(store, 0, 1000, &failed),
            "Start 0 end 1000\nFound 4 events\nUpdated log 4 to transaction T1\nUpdated log 3 to transaction T1\n"
            "Updated log 2 to transaction T1\nUpdated log 1 to transaction T1\n"
            "Failed to update log 3: invalid connection\n"
            "Last event time was 1970-01-01 00:01:40 +0000 UTC\n");
  EXPECT_TRUE(failed);
  EXPECT_EQ(store.links, (std::map<std::string, std::string>{{"1", "T1"}, {"2", "T1"}, {"4", "T1"}}));
  std::vector<std::string> reads;
  for (const std::string& call : store.calls)
    if (call.rfind("read link ", 0) == 0) reads.push_back(call.substr(10));
  EXPECT_EQ(reads, (std::vector<std::string>{"3", "2"}));
}

// With no connection to be had, the page's updates are not each tried in
// vain: one attempt, and every row gets its failure line.
TEST_F(PassTest, NoConnectionForTheUpdatesFailsThemAtOnce) {
  FakeStore store;
  store.schedule["L1/U1"] = "T1";
  store.log = {Row(2, 200), Row(1, 100)};
  store.no_connection = true;
  bool failed = false;
  EXPECT_EQ(Run(store, 0, 1000, &failed),
            "Start 0 end 1000\nFound 2 events\nUpdated log 2 to transaction T1\nUpdated log 1 to transaction T1\n"
            "Failed to update log 2: connect tcp 127.0.0.1:3306: Connection refused\n"
            "Failed to update log 1: connect tcp 127.0.0.1:3306: Connection refused\n"
            "Last event time was 1970-01-01 00:01:40 +0000 UTC\n");
  EXPECT_TRUE(failed);
  EXPECT_EQ(std::count(store.calls.begin(), store.calls.end(), "begin"), 1);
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
  // updated, and no further page is asked for (the page read early while
  // the lines were written is dropped unhandled).
  EXPECT_EQ(store.updates, (std::vector<std::string>{"2000=T1", "1999=T1"}));
  EXPECT_EQ(store.calls.back(), "commit");
  EXPECT_EQ(store.links.size(), 2u);
  auto begin = std::find(store.calls.begin(), store.calls.end(), "begin");
  EXPECT_EQ(std::find(begin, store.calls.end(), "page ahead"), store.calls.end());
}

// Output that cannot be written ends the pass at once: no statement after
// the first lost line, and above all no update whose line was lost.
// A lookup is a read: lost with its connection again and again (a DBA
// killing the tool's sessions), it goes on each new connection until one
// answers it.
TEST_F(PassTest, ALookupLostSeveralTimesIsAnsweredByALaterConnection) {
  FakeStore store;
  store.schedule["L1/U1"] = "T1";
  store.log = {Row(2, 200), Row(1, 100, "U1", "L2")};
  store.schedule["L2/U1"] = "T2";
  store.lose_times["L1/U1"] = 3;
  bool failed = true;
  EXPECT_EQ(Run(store, 0, 1000, &failed),
            "Start 0 end 1000\nFound 2 events\nUpdated log 2 to transaction T1\n"
            "Updated log 1 to transaction T2\nLast event time was 1970-01-01 00:01:40 +0000 UTC\n");
  EXPECT_FALSE(failed);
  EXPECT_EQ(store.lookups, (std::vector<std::string>{"L1/U1", "L2/U1", "L1/U1", "L1/U1", "L1/U1"}));
}

// An account without UPDATE: the first page's lines as ever, then the pass
// ends instead of failing every row of the window the same way.
TEST_F(PassTest, ARefusalEveryRowWouldMeetEndsThePassAfterItsPage) {
  FakeStore store;
  for (int i = 2500; i >= 1; --i) store.log.push_back(Row(i, 1000 + i));
  store.schedule["L1/U1"] = "T1";
  const Status denied = conn::ServerError(1142, "42000", "UPDATE command denied to user 'u'@'localhost' for table `x`.`vorn_access_point_log`");
  store.refuse_updates = denied;
  testing::RecordingSink out;
  PassFailures failures;
  updateSchedules(store, out, 0, 100000, failures);
  EXPECT_TRUE(failures.any);
  EXPECT_EQ(failures.refused.message(), denied.message());
  const std::string text = out.text();
  EXPECT_EQ(text.find("Found"), text.rfind("Found")) << "a second page was handled";
  size_t failed = 0;
  for (size_t pos = 0; (pos = text.find("Failed to update log ", pos)) != std::string::npos; ++pos) ++failed;
  EXPECT_EQ(failed, 1000u);
  EXPECT_NE(text.find("Last event time was"), std::string::npos);
}

TEST_F(PassTest, UnwritableOutputStopsThePassAtTheFirstLostLine) {
  struct Case {
    int writes;  // lines written before the stream fails
    int pages;
    std::vector<std::string> lookups, updates;
  };
  // A lookup lost with its connection goes again, each time on a new one,
  // before its line.
  std::vector<std::string> lost_every_time = {"L1/U1", "L1/U1"};
  lost_every_time.insert(lost_every_time.end(), kLookupTries, "L2/U1");
  const Case cases[] = {
      {0, 0, {}, {}},  // "Start": no page query
      {1, 1, {}, {}},  // "Found": no lookup, and no next page's query
      // The next page's query and the page's lookups went ahead before any
      // reply was read; no page after that one is asked for.
      {2, 2, {"L1/U1", "L1/U1", "L2/U1"}, {}},               // first "Updated log": not updated
      {3, 2, {"L1/U1", "L1/U1", "L2/U1"}, {"3=T1"}},         // second "Updated log"
      {4, 2, lost_every_time, {"3=T1", "2=T1"}},  // "Failed to look up"
      {5, 2, lost_every_time, {"3=T1", "2=T1"}},  // "Failed to update log 3"
      {6, 2, lost_every_time, {"3=T1", "2=T1"}},  // "Last event": the next page not handled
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
