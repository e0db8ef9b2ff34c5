// The page query on a real server: a query of several pages hands its rows
// over as the pages one query a page reads, each with a last position that
// binds back to the same next page, for integer and text times, and with
// many rows sharing a time (the id then orders them).
#include "vorn/query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/recording_sink.h"
#include "support/test_db.h"

namespace tavrick::vorn {
namespace {

using tavrick::testing::RecordingSink;
using tavrick::testing::TestDb;
using tavrick::testing::VornSchemaOptions;

std::vector<std::string> Ids(const Page& page) {
  std::vector<std::string> ids;
  for (const EventLog& e : page.rows) ids.push_back(e.LogId);
  return ids;
}

TEST(QueryTest, SeveralPagesInOneQueryAreThePagesOneQueryAPageReads) {
  for (const char* time_type : {"BIGINT", "VARCHAR(20)"}) {
    SCOPED_TRACE(time_type);
    TestDb db;
    ASSERT_TRUE(db.ok());
    VornSchemaOptions schema;
    schema.key_log_time = time_type;
    ASSERT_TRUE(db.CreateVornSchema(schema));
    // 2,600 rows, three to a time: pages end inside a run of one time.
    std::string insert = "INSERT INTO vorn_access_point_log VALUES ";
    for (int i = 1; i <= 2600; ++i)
      insert += (i > 1 ? "," : "") + std::string("(") + std::to_string(i) + ", 1, 'U', 'L', " +
                std::to_string(100000 + i / 3) + ", NULL)";
    ASSERT_TRUE(db.Exec(insert));

    RecordingSink err, out;
    Result<std::unique_ptr<conn::Db>> handle =
        conn::Db::Connect(db.AdminUser(), db.AdminPassword(), db.TcpUrl(), err);
    ASSERT_TRUE(handle.ok()) << handle.status().message();
    VornStore store(**handle, out);
    // One query a page.
    std::vector<Page> alone;
    std::optional<PagePosition> after;
    for (;;) {
      Result<Page> page = store.GetEvents(0, 200000, after, 1000);
      ASSERT_TRUE(page.ok()) << page.status().message();
      if (page->rows.empty()) break;
      after = page->last;
      alone.push_back(std::move(*page));
    }
    ASSERT_EQ(alone.size(), 3u);

    // After the first page, one query of up to four pages.
    ASSERT_TRUE(store.SendEvents(0, 200000, *alone[0].last, 4000).ok());
    Result<std::vector<Page>> many = store.ReadEvents(1000);
    ASSERT_TRUE(many.ok()) << many.status().message();
    ASSERT_EQ(many->size(), 2u);
    for (size_t k = 0; k < many->size(); ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(Ids((*many)[k]), Ids(alone[k + 1]));
      // Its last position goes on where the page's own does.
      ASSERT_TRUE((*many)[k].last);
      Result<Page> next = store.GetEvents(0, 200000, (*many)[k].last, 1000);
      ASSERT_TRUE(next.ok()) << next.status().message();
      if (k + 2 < alone.size()) EXPECT_EQ(Ids(*next), Ids(alone[k + 2]));
      else EXPECT_TRUE(next->rows.empty());
    }
    EXPECT_EQ(out.text(), "");
  }
}

}  // namespace
}  // namespace tavrick::vorn
