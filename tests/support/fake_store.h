// An in-memory store for the pass's tests: the Vorn tables as maps, every
// statement's reply worked out when it is sent and handed out in the order
// sent, as the server does, with faults planted where a test asks.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "conn/errors.h"
#include "conn/wire.h"
#include "vorn/store.h"

namespace tavrick::testing {

using vorn::EventLog;

// An in-memory log: pages by (time desc, id desc) like the real store, and
// can be told to fail chosen statements. Its transaction behaves as the
// server's does with autocommit off inside it: once an update ends it, the
// statements behind run in a new transaction that the rollback undoes.
class FakeStore : public vorn::Store {
 public:
  struct Reply {
    Result<std::string> schedule;
    bool lookup;
    Result<bool> update = false;
    bool stands_after = false;
    bool many = false;
    std::vector<std::string> answers = {};
    Status many_status = Status();
    bool gives_up = false;  // the tool gives up on this reply, and its connection
    std::optional<Result<int64_t>> linked_rows = std::nullopt;  // a statement of many updates
    std::optional<std::vector<size_t>> named_rows = std::nullopt;  // the rows it linked, read behind it
    std::optional<vorn::Ended> commit = std::nullopt;            // a COMMIT sent ahead
    std::optional<Result<vorn::Page>> events = std::nullopt;     // the next page's query
    std::string what = {};  // for the wire's trace
  };
  bool updates_in_one = false;  // a page's updates may go as one statement
  bool commit_ahead = false;    // its COMMIT right behind it, the next page's lookups behind that
  bool list_short = false;      // its list of rows linked leaves out the first
  std::set<std::string> gone;   // log ids deleted once the page was read
  size_t many_at_most = 0;
  std::set<std::string> lose_once;  // "lock/keyholder" whose first lookup is lost
  std::map<std::string, int> lose_times;  // "lock/keyholder" whose first N lookups are lost
  std::deque<size_t> many_fails;
  std::vector<EventLog> log;  // any order
  std::map<std::string, std::string> schedule;  // "lock/keyholder" -> transaction
  int fail_page = -1;          // index of the page query that fails
  int fail_pages = 1;          // and of how many from there on
  std::string fail_lookup_key;  // "lock/keyholder" whose lookup fails
  std::string unsendable_lookup_key;  // "lock/keyholder" whose lookup cannot be sent
  std::string fail_update_of;  // log id whose update is refused alone (a trigger)
  // A log that cannot roll back (transactional false): the log id whose
  // update writes its row, then fails (KILL QUERY after the write).
  bool transactional = true;
  std::string written_then_failed_of;
  std::string too_large_update_of;  // log id whose update is too large to send
  Status refuse_updates;  // every update refused so (a grant the account lacks)
  std::string deadlock_on;     // log id whose update ends the transaction with...
  int deadlock_code = 1213;    // ...this error
  int deadlocks = 0;           // that many times
  std::deque<bool> failing_commits;  // commit replies lost; true: it committed
  // Another writer links these rows (id -> transaction) once the first
  // commit failed, or once a transaction was rolled back.
  std::map<std::string, std::string> linked_after_first_commit;
  std::map<std::string, std::string> linked_after_rollback;
  bool unreadable_links = false;
  int lost_reads = 0;  // that many reads of a link lose their connection
  bool no_connection = false;  // nothing can be sent
  bool gone_after_lost_commit = false;  // no_connection once a commit's reply was lost
  int conflicting_commits = 0;  // that many commits refused (a conflict)
  // Once a commit's reply was lost, the next connection reaches another
  // node of a cluster: reads there may not see that commit (their
  // ReadBack not seen), and, with stale_transactions, that many
  // transactions there find its rows still open, link them and lose to it
  // at their commit (a conflict).
  bool elsewhere_after_lost_commit = false;
  int stale_transactions = 0;
  bool lagging_reads = false;   // and its reads show the commit's rows open
  std::set<std::string> stale;  // rows the lagging node has open still
  std::set<std::string> lost_commit_rows;
  int connection = 1;           // the connection statements go on
  int lost_commit_connection = -1;
  // Outside a transaction: the log id whose reply the tool gives up on
  // (readTimeout). The updates sent behind it get no answer; those named in
  // ran_unanswered ran all the same before its session was ended.
  std::string times_out_alone;
  std::set<std::string> ran_unanswered;
  bool given_up = false;
  std::vector<std::string> lookups, updates;
  int pages = 0;

  Result<vorn::Page> GetEvents(int64_t start, int64_t end, const std::optional<vorn::PagePosition>& after,
                               int64_t limit) override {
    wire.push_back("query page");
    return Select(start, end, after, limit);
  }
  Result<vorn::Page> Select(int64_t start, int64_t end, const std::optional<vorn::PagePosition>& after,
                            int64_t limit) {
    int index = pages++;
    if (fail_page >= 0 && index >= fail_page && index < fail_page + fail_pages)
      return Status::Error("Error 1317 (70100): Query execution was interrupted");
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
    if (!rows.empty()) page.last = Position(rows.back());
    return page;
  }
  // Replies are worked out when a statement is sent and handed out in the
  // order sent, as the server does.
  Status SendSchedule(int64_t, const std::string& lock, const std::string& keyholder) override {
    Result<std::string> reply = std::string();
    if (lock + "/" + keyholder == unsendable_lookup_key) {
      reply = Status::Error("connect tcp 127.0.0.1:3306: Connection refused");
    } else {
      lookups.push_back(lock + "/" + keyholder);
      calls.push_back("lookup " + lock + "/" + keyholder);
      if (lock + "/" + keyholder == fail_lookup_key || lose_once.erase(lock + "/" + keyholder) ||
          (lose_times[lock + "/" + keyholder]-- > 0))
        reply = Status::Error("invalid connection", -2);
      else if (auto it = schedule.find(lock + "/" + keyholder); it != schedule.end()) reply = it->second;
    }
    Owe(Reply{reply, true}, "lookup " + PageOf(lock + "/" + keyholder, ""));
    return reply.ok() || reply.status().code() == -2 ? Status() : reply.status();
  }
  Result<std::string> ReadSchedule() override {
    Reply o = Take();
    EXPECT_TRUE(o.lookup);
    return o.schedule;
  }
  bool Transactional() override { return transactional; }
  Status SendUpdate(const EventLog& row, const std::string& transactionId) override {
    const std::string& logId = row.LogId;
    Reply o{std::string(), false};
    if (no_connection) {
      o.update = Status::Error("connect tcp 127.0.0.1:3306: Connection refused", conn::kNoConnection);
      Owe(o, "update " + PageOf("", logId));
      return o.update.status();
    }
    updates.push_back(logId + "=" + transactionId);
    calls.push_back("update " + logId);
    bool open = (!links.count(logId) || (in_tx && stale.count(logId))) && !uncommitted.count(logId) &&
                !behind.count(logId) && !gone.count(logId);
    if (!in_tx && (given_up || logId == times_out_alone)) {
      if (given_up && ran_unanswered.count(logId) && open) links[logId] = transactionId;
      o.update = given_up ? Status::Error("invalid connection", conn::kUnanswered)
                          : Status::Error("invalid connection", conn::kTimedOut);
      o.gives_up = !given_up;
      given_up = true;
      Owe(o, "update " + PageOf("", logId));
      return Status();
    }
    if (!refuse_updates.ok()) {
      o.update = refuse_updates;
      o.stands_after = in_tx && stands;
      Owe(o, "update " + PageOf("", logId));
      return Status();
    }
    if (logId == too_large_update_of) {
      o.update = conn::PacketTooLarge();
      Owe(o, "update " + PageOf("", logId));
      return o.update.status();
    }
    if (logId == fail_update_of) {
      o.update = Status::Error("Error 1644 (45000): rejected", 1644);
    } else if (logId == written_then_failed_of && !in_tx) {
      if (open) links[logId] = transactionId;
      o.update = Status::Error("Error 1317 (70100): Query execution was interrupted", 1317);
    } else if (logId == deadlock_on && deadlocks > 0 && (!in_tx || stands)) {
      --deadlocks;
      o.update = Status::Error(deadlock_code == 1213   ? "Error 1213 (40001): Deadlock"
                               : deadlock_code == 1927 ? "Error 1927 (70100): Connection was killed"
                                                       : "Error 1205 (HY000): Lock wait timeout",
                               deadlock_code);
      // The server rolls the whole transaction back.
      uncommitted.clear();
      stands = false;
    } else if (!open) {
      o.update = false;
    } else if (!in_tx) {
      links[logId] = transactionId;
      o.update = true;
    } else {
      (stands ? uncommitted : behind)[logId] = transactionId;
      o.update = true;
    }
    o.stands_after = in_tx && stands;
    Owe(o, "update " + PageOf("", logId));
    return Status();
  }
  // Several lookups in one statement: at most `many_at_most` rows (none
  // by default); each `many_fails` entry makes one statement answer that
  // many rows, the last as none found, and then fail.
  size_t LookupsInOne(std::span<const vorn::Lookup> rows) override {
    size_t n = std::min(rows.size(), many_at_most);
    for (size_t k = 0; k < n; ++k)
      if (*rows[k].lock + "/" + *rows[k].keyholder == unsendable_lookup_key) return k;
    return n;
  }
  Status SendLookups(std::span<const vorn::Lookup> rows) override {
    Reply o{std::string(), true};
    o.many = true;
    calls.push_back("lookups " + std::to_string(rows.size()));
    size_t answered = rows.size();
    if (!many_fails.empty()) {
      answered = std::min(answered, many_fails.front());
      many_fails.pop_front();
      o.many_status = Status::Error("invalid connection", -2);
    }
    for (size_t k = 0; k < answered; ++k) {
      std::string key = *rows[k].lock + "/" + *rows[k].keyholder;
      lookups.push_back(key);
      auto it = schedule.find(key);
      o.answers.push_back(it == schedule.end() ? std::string() : it->second);
    }
    // As the server does when a statement is killed: the row it was at may
    // go out with its lookup cut short, as none found.
    if (!o.many_status.ok() && !o.answers.empty()) o.answers.back().clear();
    Owe(o, "lookups " + std::to_string(rows.size()) + " " +
               PageOf(rows.empty() ? "" : *rows[0].lock + "/" + *rows[0].keyholder, ""));
    return Status();
  }
  Answers ReadLookups(size_t) override {
    Reply o = Take();
    EXPECT_TRUE(o.many);
    return Answers{o.answers, o.many_status};
  }
  // Many updates in one statement, in the transaction, between the clearing
  // of its list and the read of it: it links the rows still open, skips the
  // rest and names the rows it linked; a row refused (fail_update_of) undoes
  // the statement, the transaction standing; a deadlock on one
  // (deadlock_on) ends the transaction.
  bool UpdatesInOne(std::span<const vorn::Link> rows) override { return updates_in_one && !rows.empty(); }
  Status SendUpdates(std::span<const vorn::Link> rows) override {
    std::string page = PageOf("", rows.empty() ? "" : *rows[0].logId);
    Reply cleared{std::string(), false};
    cleared.stands_after = in_tx && stands;
    Owe(cleared, "clear linked " + page);
    Reply o{std::string(), false};
    calls.push_back("updates " + std::to_string(rows.size()));
    std::map<std::string, std::string> linked;
    std::vector<size_t> named;
    for (size_t i = 0; i < rows.size(); ++i) {
      const std::string& id = *rows[i].logId;
      if (links.count(id) || uncommitted.count(id) || gone.count(id)) continue;
      if (id == fail_update_of) {
        o.linked_rows = Status::Error("Error 1644 (45000): rejected", 1644);
      } else if (id == deadlock_on && deadlocks > 0) {
        --deadlocks;
        o.linked_rows = Status::Error("Error 1213 (40001): Deadlock", 1213);
        uncommitted.clear();
        stands = false;
      }
      if (o.linked_rows) break;
      linked[id] = *rows[i].transaction;
      named.push_back(i);
    }
    if (!o.linked_rows) {
      o.linked_rows = static_cast<int64_t>(linked.size());
      uncommitted.merge(linked);
    }
    o.stands_after = in_tx && stands;
    Owe(o, "updates " + std::to_string(rows.size()) + " " + page);
    Reply list{std::string(), false};
    if (list_short && !named.empty()) named.erase(named.begin());
    list.named_rows = named;
    list.stands_after = in_tx && stands;
    Owe(list, "linked " + page);
    return Status();
  }
  Updated ReadUpdates() override {
    Take();
    Reply o = Take();
    EXPECT_TRUE(o.linked_rows);
    Reply list = Take();
    EXPECT_TRUE(list.named_rows);
    tx_stands_now = list.stands_after;
    Updated updated;
    updated.linked = o.linked_rows ? *o.linked_rows : Result<int64_t>(Status::Error("not a statement of many updates"));
    if (list.named_rows) updated.named = *list.named_rows;
    else updated.named_status = Status::Error("not the list of a statement of many updates");
    return updated;
  }
  // The next page's query: its page worked out now, as every reply is.
  Status SendEvents(int64_t start, int64_t end, const vorn::PagePosition& after,
                    int64_t limit) override {
    calls.push_back("page ahead");
    Reply o{std::string(), false};
    o.events = Select(start, end, after, limit);
    Owe(o, "page query after " + PageOf("", std::to_string(after.id.i)) +
               (limit > 1000 ? " limit " + std::to_string(limit) : ""));
    return Status();
  }
  Result<std::vector<vorn::Page>> ReadEvents(int64_t page_size) override {
    Reply o = Take();
    calls.push_back("take page ahead");
    EXPECT_TRUE(o.events);
    if (!o.events) return Status::Error("not a page query");
    if (!o.events->ok()) {
      wire.back() = "take page";
      return o.events->status();
    }
    std::vector<vorn::Page> pages;
    for (size_t i = 0; i < (*o.events)->rows.size(); i += static_cast<size_t>(page_size)) {
      vorn::Page& page = pages.emplace_back();
      auto from = (*o.events)->rows.begin() + static_cast<std::ptrdiff_t>(i);
      page.rows.assign(from, from + std::min<std::ptrdiff_t>(page_size, (*o.events)->rows.end() - from));
      page.last = Position(page.rows.back());
    }
    wire.back() = pages.size() > 1 ? "take pages " + std::to_string(pages.size()) : "take page";
    return pages;
  }
  static vorn::PagePosition Position(const EventLog& row) {
    return vorn::PagePosition{row.Time, conn::Value::Int(std::stoll(row.LogId)), conn::Value::Null()};
  }
  Result<bool> ReadUpdate() override {
    Reply o = Take();
    EXPECT_FALSE(o.lookup);
    tx_stands_now = o.stands_after;
    // What is sent from now on goes on a new connection.
    if (o.gives_up) given_up = false;
    return o.update;
  }
  size_t Owed() const override { return owed.size(); }
  // While anything is owed, the largest statement there is room for.
  size_t room = SIZE_MAX;
  bool RoomFor(size_t bytes) const override {
    return owed.empty() || (owed.size() < conn::kInFlight && bytes <= room);
  }
  int DoubtOrigin() override { return lost_commit_connection >= 0 ? lost_commit_connection : connection; }
  Result<ReadBack> CurrentLink(const EventLog& row, const std::string&, int origin) override {
    const std::string& logId = row.LogId;
    calls.push_back("read link " + logId);
    wire.push_back("read link " + PageOf("", logId));
    if (no_connection) return Status::Error("connect tcp 127.0.0.1:3306: Connection refused", conn::kNoConnection);
    if (unreadable_links || lost_reads-- > 0) return Status::Error("invalid connection", -2);
    ReadBack back;
    back.seen = !elsewhere_after_lost_commit || origin != lost_commit_connection;
    if (auto it = links.find(logId); it != links.end()) back.link = it->second;
    if (!back.seen && lagging_reads && lost_commit_rows.count(logId)) back.link.reset();
    return back;
  }
  void BeginTransaction() override {
    calls.push_back("begin");
    wire.push_back("begin");
    in_tx = !no_connection;
    stands = tx_stands_now = in_tx;
  }
  bool TransactionStands() const override { return in_tx && tx_stands_now; }
  vorn::Ended EndTransaction(bool commit) override {
    EXPECT_TRUE(owed.empty());
    wire.push_back(commit ? "end commit" : "end rollback");
    return Finish(commit);
  }
  // The COMMIT sent ahead: its outcome is worked out now, as every reply
  // is, and read in its turn.
  bool CommitAhead() override {
    if (!commit_ahead || !in_tx) return false;
    Reply o{std::string(), false};
    o.commit = Finish(true);
    Owe(o, "commit");
    return true;
  }
  vorn::Ended ReadCommit() override {
    Reply o = Take();
    EXPECT_TRUE(o.commit);
    return o.commit ? *o.commit : vorn::Ended{vorn::Outcome::kUnknown, Status::Error("not a commit")};
  }
  vorn::Ended Finish(bool commit) {
    bool stood = in_tx && stands;
    in_tx = false;
    behind.clear();
    if (no_connection) return vorn::Ended{vorn::Outcome::kRolledBack, Status::Error("connect tcp 127.0.0.1:3306: Connection refused", conn::kNoConnection)};
    if (!commit || !stood) {
      calls.push_back("rollback");
      uncommitted.clear();
      links.merge(linked_after_rollback);
      linked_after_rollback.clear();
      return vorn::Ended{vorn::Outcome::kRolledBack, Status()};
    }
    calls.push_back("commit");
    if (!stale.empty()) {
      if (--stale_transactions <= 0) stale.clear();
      uncommitted.clear();
      return vorn::Ended{vorn::Outcome::kRolledBack, Status::Error("Error 1213 (40001): Deadlock", 1213)};
    }
    if (conflicting_commits > 0) {
      --conflicting_commits;
      uncommitted.clear();
      return vorn::Ended{vorn::Outcome::kRolledBack, Status::Error("Error 1213 (40001): Deadlock", 1213)};
    }
    if (!failing_commits.empty()) {
      bool landed = failing_commits.front();
      failing_commits.pop_front();
      for (const auto& [id, tx] : landed ? uncommitted : std::map<std::string, std::string>()) {
        lost_commit_rows.insert(id);
        if (stale_transactions > 0) stale.insert(id);
      }
      if (landed) links.merge(uncommitted);
      uncommitted.clear();
      lost_commit_connection = connection++;
      links.merge(linked_after_first_commit);
      if (gone_after_lost_commit) no_connection = true;
      return vorn::Ended{vorn::Outcome::kUnknown, Status::Error("invalid connection", -2)};
    }
    links.merge(uncommitted);
    uncommitted.clear();
    return vorn::Ended{vorn::Outcome::kCommitted, Status()};
  }
  void Backoff(int attempt) override { calls.push_back("backoff " + std::to_string(attempt)); }

  Reply Take() {
    Reply o = owed.front();
    wire.push_back("read " + o.what);
    owed.pop_front();
    --in_flight;
    return o;
  }
  void Owe(Reply o, std::string what) {
    o.what = std::move(what);
    wire.push_back("send " + o.what);
    owed.push_back(std::move(o));
    Sent();
  }
  // The page a lookup ("lock/keyholder") or an update (log id) belongs to,
  // where the test names pages.
  std::string PageOf(const std::string& key, const std::string& logId) const {
    return page_of ? page_of(key, logId) : std::string();
  }
  std::function<std::string(const std::string&, const std::string&)> page_of;
  // Every statement sent and reply read, in order (see PageOf), with the
  // blocking page queries, transactions and page reads taken.
  std::vector<std::string> wire;
  void Sent() {
    ++in_flight;
    if (in_flight > most_in_flight) most_in_flight = in_flight;
  }
  std::deque<Reply> owed;
  bool in_tx = false, stands = false, tx_stands_now = false;
  std::map<std::string, std::string> links, uncommitted, behind;  // log id -> transaction
  size_t in_flight = 0, most_in_flight = 0;
  std::vector<std::string> calls;
};

inline EventLog Row(int64_t id, int64_t time, std::optional<std::string> keyholder = "U1",
             std::optional<std::string> lock = "L1", std::optional<std::string> transaction = std::nullopt,
             int64_t type = 1) {
  return EventLog{std::to_string(id), type, keyholder, lock, time, transaction};
}


}  // namespace tavrick::testing
