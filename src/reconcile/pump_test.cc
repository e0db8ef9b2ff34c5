#include "reconcile/pump.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/distant_store.h"
#include "support/fake_env.h"
#include "support/recording_sink.h"
#include "timefmt/local_zone.h"

namespace tavrick {
namespace {

using testing::DistantStore;
using testing::FakeEnv;
using testing::FakeStore;
using testing::FillWindow;
using testing::RecordingSink;

struct Pass {
  std::string text;
  std::map<std::string, std::string> links;
  int queries = 0;
};

size_t Queries(const FakeStore& store) {
  size_t n = 0;
  for (const std::string& entry : store.wire) n += entry == "query page" || entry.starts_with("send page query");
  return n;
}

struct Case {
  int rows;
  int linked;     // the newest rows linked already: all of them, a steady pass
  int fail_page;  // the page query that fails (sent ahead: asked again), or -1
};

Pass RunPass(FakeStore& store, FakeEnv& env, const Case& c, size_t depth, bool fail = true) {
  ScopedEnv clock(env);
  FillWindow(store, c.rows, c.linked);
  store.many_at_most = 1000;
  store.updates_in_one = store.commit_ahead = true;
  if (fail) store.fail_page = c.fail_page;
  RecordingSink out;
  PassFailures failures;
  Pump(store, out, failures, 0, 100000, depth).Run();
  EXPECT_FALSE(failures.any);
  return Pass{out.text(), store.links, static_cast<int>(Queries(store))};
}

// Several pages a query, a round trip away, write what one page at a time
// writes, byte for byte, and link the same rows: windows of whole pages
// (an empty page last), of a partial last page, empty, of one page; pages
// with rows to link in a query of several once the newest pages (linked
// already) had the depth grow; a query of several pages that fails is asked
// again, as its page alone, and the pass goes on as if it had not failed.
TEST(PumpTest, SeveralPagesPerQueryWriteWhatOnePageAtATimeWrites) {
  InitLocalZone("UTC");
  const std::vector<Case> cases = {
      {0, 0, -1},         {500, 0, -1},          {1000, 1000, -1},   {2500, 0, -1},
      {4000, 4000, -1},   {4000, 0, -1},         {5500, 5500, -1},   {9000, 3000, -1},
      {16000, 16000, -1}, {20500, 2000, -1},     {20500, 20500, -1}, {12000, 12000, 2},
      {12000, 3000, 3},   {12000, 3000, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows, " + std::to_string(c.linked) + " linked" +
                 (c.fail_page >= 0 ? ", query " + std::to_string(c.fail_page) + " fails" : ""));
    FakeEnv still;
    FakeStore one;
    Pass alone = RunPass(one, still, c, 1, false);
    FakeEnv env;
    DistantStore distant(env, 40, 40);
    Pass many = RunPass(distant, env, c, kPagesAtOnce);
    EXPECT_EQ(many.text, alone.text);
    EXPECT_EQ(many.links, alone.links);
    EXPECT_EQ(many.links.size(), static_cast<size_t>((c.rows - c.linked) / 2));
    // Past the first pages, a query fetched several: at a page a query
    // they would take a round trip each (here no page waits for its
    // COMMIT, so rows to link do not hold the depth down).
    if (c.rows >= 5000) {
      EXPECT_LE(many.queries * 2, alone.queries);
    }
  }
}

}  // namespace
}  // namespace tavrick
