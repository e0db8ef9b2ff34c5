// The order of statements on the wire over a three-page pass, pinned as one
// readable trace: what goes next, and which reply is read, is what makes a
// pass both fast and true, and any change to it must show here.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "reconcile/pump.h"
#include "support/distant_store.h"
#include "support/fake_env.h"
#include "support/fake_store.h"
#include "support/recording_sink.h"
#include "timefmt/local_zone.h"

namespace tavrick {
namespace {

using testing::DistantStore;
using testing::FakeEnv;
using testing::FakeStore;
using testing::FillWindow;
using testing::Row;

// Pages of 1000 (ids 2500-1501, 1500-501) and one of 500 (500-1); every
// row open, its keyholder its own, every other row linkable.
void ThreePages(FakeStore& store) { FillWindow(store, 2500); }

// Lines among the wire's entries, by their first word.
class TracingSink : public Sink {
 public:
  explicit TracingSink(std::vector<std::string>& wire) : wire_(wire) {}
  void Write(std::string_view line) override { wire_.push_back("line " + std::string(line.substr(0, line.find(' ')))); }
  bool failed() const override { return false; }
  int error() const override { return 0; }

 private:
  std::vector<std::string>& wire_;
};

// Repeats folded: a run of the same entry, or of the same two to six
// entries, is written once with "xN" behind it.
std::string Folded(const std::vector<std::string>& wire) {
  std::string out;
  for (size_t i = 0; i < wire.size();) {
    size_t best_len = 1, best_reps = 1;
    for (size_t len = 1; len <= 6 && i + len <= wire.size(); ++len) {
      size_t reps = 1;
      while (i + (reps + 1) * len <= wire.size() &&
             std::equal(wire.begin() + i, wire.begin() + i + len, wire.begin() + i + reps * len))
        ++reps;
      if (reps > 1 && reps * len > best_reps * best_len) best_len = len, best_reps = reps;
    }
    std::string block;
    for (size_t k = 0; k < best_len; ++k) block += (k ? "; " : "") + wire[i + k];
    out += best_len > 1 ? "(" + block + ")" : block;
    if (best_reps > 1) out += " x" + std::to_string(best_reps);
    out += "\n";
    i += best_len * best_reps;
  }
  return out;
}

// On a clock that stands still unless the store moves it: the round trip
// measured is the store's.
std::string Trace(FakeStore& store, size_t depth = kPagesAtOnce, FakeEnv* env = nullptr) {
  FakeEnv still;
  ScopedEnv clock(env ? *env : still);
  InitLocalZone("UTC");
  TracingSink out(store.wire);
  PassFailures failures;
  Pump(store, out, failures, 0, 100000, depth).Run();
  EXPECT_FALSE(failures.any);
  return Folded(store.wire);
}

// A page's lookups as one statement, its updates as one with the COMMIT
// right behind: the pages overlap three deep.
TEST(PassTraceTest, ThreePagesOverlapInTheDocumentedOrder) {
  FakeStore store;
  ThreePages(store);
  store.many_at_most = 1000;
  store.updates_in_one = store.commit_ahead = true;
  EXPECT_EQ(Trace(store),
            "line Start\n"
            // Page 1: its query blocks; the next page's query goes right
            // before its lookups.
            "query page\n"
            "line Found\n"
            "send page query after p1\n"
            "send lookups 1000 p1\n"
            // Page 2's rows stand first: the query of the page after it and
            // its lookups go while page 1's are answered.
            "take page\n"
            "send page query after p2\n"
            "send lookups 1000 p2\n"
            "read lookups 1000 p1\n"
            "line Updated x500\n"
            // Page 1's transaction: the one statement, with the clearing of
            // the list it names its linked rows in before it and the read of
            // that list behind it, the COMMIT behind them, and behind that
            // (autocommit on) page 3's lookups, its rows in.
            "begin\n"
            "send clear linked p1\n"
            "send updates 500 p1\n"
            "send linked p1\n"
            "send commit\n"
            "take page\n"
            "send lookups 500 p3\n"
            "read lookups 1000 p2\n"
            "read clear linked p1\n"
            "read updates 500 p1\n"
            "read linked p1\n"
            "read commit\n"
            "line Last\n"
            // Page 2, its answers kept: lines, then its transaction.
            "line Found\n"
            "line Updated x500\n"
            "begin\n"
            "send clear linked p2\n"
            "send updates 500 p2\n"
            "send linked p2\n"
            "send commit\n"
            "read lookups 500 p3\n"
            "read clear linked p2\n"
            "read updates 500 p2\n"
            "read linked p2\n"
            "read commit\n"
            "line Last\n"
            // Page 3, short: the pass ends with it.
            "line Found\n"
            "line Updated x250\n"
            "begin\n"
            "send clear linked p3\n"
            "send updates 250 p3\n"
            "send linked p3\n"
            "send commit\n"
            "read clear linked p3\n"
            "read updates 250 p3\n"
            "read linked p3\n"
            "read commit\n"
            "line Last\n");
}

// One page at once: each page is read, looked up and linked before the next
// is asked for, and the pass links what the overlapped pass links.
TEST(PassTraceTest, OnePageAtOnceOverlapsNothing) {
  FakeStore overlapped;
  ThreePages(overlapped);
  overlapped.many_at_most = 1000;
  overlapped.updates_in_one = overlapped.commit_ahead = true;
  Trace(overlapped);
  FakeStore store;
  ThreePages(store);
  store.many_at_most = 1000;
  store.updates_in_one = store.commit_ahead = true;
  std::string pages;
  for (const char* page : {"p1", "p2", "p3"}) {
    std::string p = page, rows = p == "p3" ? "500" : "1000", linked = p == "p3" ? "250" : "500";
    pages += "query page\n"
             "line Found\n"
             "send lookups " + rows + " " + p + "\n"
             "read lookups " + rows + " " + p + "\n"
             "line Updated x" + linked + "\n"
             "begin\n"
             "send clear linked " + p + "\n"
             "send updates " + linked + " " + p + "\n"
             "send linked " + p + "\n"
             "send commit\n"
             "read clear linked " + p + "\n"
             "read updates " + linked + " " + p + "\n"
             "read linked " + p + "\n"
             "read commit\n"
             "line Last\n";
  }
  EXPECT_EQ(Trace(store, 1), "line Start\n" + pages);
  EXPECT_EQ(store.links, overlapped.links);
  EXPECT_EQ(store.links.size(), 1250u);
}

// One statement a row: the next page's query goes before the page's
// lookups and its reply is read first, so that page's lookups go as room
// frees while this page's are answered; its answers are read before this
// page's transaction (nothing but the transaction's own statements on the
// wire then), and that page's lines wait for this page's last line.
TEST(PassTraceTest, OneStatementARowOverlapsPagesOutsideTransactions) {
  FakeStore store;
  ThreePages(store);
  EXPECT_EQ(Trace(store),
            "line Start\n"
            "query page\n"
            "line Found\n"
            "send page query after p1\n"
            "send lookup p1 x1000\n"
            // Page 2's rows stand first; its lookups fill the room left
            // (1024 statements in flight), then go as page 1's are read.
            "take page\n"
            "send page query after p2\n"
            "send lookup p2 x23\n"
            "(read lookup p1; line Updated; send lookup p2; read lookup p1; send lookup p2) x488\n"
            "read lookup p1\n"
            "line Updated\n"
            "send lookup p2\n"
            "(read lookup p1; read lookup p1; line Updated) x11\n"
            "read lookup p1\n"
            // Page 3's rows, then page 2's answers, kept; then page 1's
            // transaction alone on the wire.
            "take page\n"
            "read lookup p2 x1000\n"
            "begin\n"
            "send update p1 x500\n"
            "read update p1 x500\n"
            "end commit\n"
            "line Last\n"
            "line Found\n"
            "line Updated x500\n"
            "send lookup p3 x500\n"
            "read lookup p3 x500\n"
            "begin\n"
            "send update p2 x500\n"
            "read update p2 x500\n"
            "end commit\n"
            "line Last\n"
            "line Found\n"
            "line Updated x250\n"
            "begin\n"
            "send update p3 x250\n"
            "read update p3 x250\n"
            "end commit\n"
            "line Last\n");
}

// A round trip away and nothing to link: a page takes the server next to no
// time, so once the first page is worked the query asks for as many pages
// as two round trips are worth (capped), and each comes as a page of its
// own; one page at a time would have asked for each (the
// ThreePages traces above, where no time passes, keep one page a query).
TEST(PassTraceTest, SeveralPagesPerQueryWhereARoundTripIsLongerThanAPage) {
  const std::string first_two =
      "line Start\n"
      // The first page alone on the wire measures the round trip; its own
      // time is not known yet: the next query asks for one page.
      "query page\n"
      "line Found\n"
      "send page query after p1\n"
      "line Last\n"
      "take page\n"
      "line Found\n"
      "send page query after p2 limit 6000\n"
      "line Last\n";
  struct {
    int rows;
    std::string rest;
  } cases[] = {
      // Fewer rows than asked for: the window ends with the last.
      {5500, "take pages 4\n(line Found; line Last) x4\n"},
      // A window of whole pages: the empty page one page at a time would
      // have read after the last full one is written without a query.
      {4000, "take pages 2\n(line Found; line Last) x2\nline Found\n"},
  };
  for (const auto& c : cases) {
    FakeEnv env;
    DistantStore store(env, 40, 40);
    FillWindow(store, c.rows, c.rows);
    EXPECT_EQ(Trace(store, kPagesAtOnce, &env), first_two + c.rest);
    EXPECT_TRUE(store.links.empty());
  }
}

}  // namespace
}  // namespace tavrick
