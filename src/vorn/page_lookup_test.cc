// The lookups of many rows in one statement pick, on a real server, what
// each row's own lookup picks: ids that compare in odd ways, NULL schedule
// columns, periods' ends, the time's extremes, several transactions
// covering a row; with the schedule's index and without, prepared and with
// the values written into the text.
#include "vorn/page_lookup.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>

#include "support/recording_sink.h"
#include "support/test_db.h"
#include "util/quote.h"
#include "vorn/query.h"

namespace tavrick::vorn {
namespace {

using tavrick::testing::RecordingSink;
using tavrick::testing::TestDb;
using tavrick::testing::VornSchemaOptions;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

struct Schedule {
  std::string transaction;
  int64_t start, end;
  const char* lock;  // nullptr: NULL
  const char* user;
};

// Several transactions cover many rows; keys that are alike but for case,
// trailing spaces or an accent; NULL columns; periods at the extremes.
const std::vector<Schedule> kTextSchedules = {
    {"T1", 100, 200, "door", "kh"},    {"T2", 150, 300, "door", "kh"},   {"T3", 150, 150, "door", "kh"},
    {"T4", 100, 300, "DOOR", "KH"},    {"T5", 0, 1000, "dóor", "kh"},    {"T6", 100, 200, "7", "7"},
    {"T7", 100, 200, "", ""},          {"T8", 0, 1000, nullptr, "kh"},   {"T9", 0, 1000, "door", nullptr},
    {"T10", kMin, -1000, "edge", "edge"}, {"T11", 1000000, kMax, "edge", "edge"},
    {"T12", 100, 200, "door ", "kh "},
    // Ends a second before 2^31: a time beyond it must not be taken for it.
    {"T13", 2147483600, 2147483647, "edge", "kh"},
};
// Integer columns hold numbers only.
const std::vector<Schedule> kIntegerSchedules = {
    {"T1", 100, 200, "7", "7"},   {"T2", 150, 300, "7", "7"},  {"T3", 100, 200, "0", "0"},
    {"T4", 0, 1000, "-7", "7"},   {"T5", 0, 1000, nullptr, "7"}, {"T6", 0, 1000, "7", nullptr},
    {"T7", kMin, -1000, "1", "1"}, {"T8", 1000000, kMax, "1", "1"},
    {"T9", 0, 1000, "9007199254740992", "9007199254740992"},
    {"T10", 2147483600, 2147483647, "0", "7"},
    // Two ids a double cannot tell apart: an integer must.
    {"T11", 0, 1000, "123456789012345678", "7"},
};

std::string Text(const char* s) { return s ? "'" + std::string(s) + "'" : "NULL"; }

// An id of `bytes` bytes, most of them in two-byte characters: the longest
// the statement carries, and one byte more.
std::string Long(size_t bytes) {
  std::string id;
  while (id.size() + 2 <= bytes) id += "\xc3\xb6";
  if (id.size() < bytes) id += "d";
  return id;
}

const std::vector<std::string>& LockIds() {
  static const std::vector<std::string> ids = {
      "door", "DOOR", "door ", "Door  ", " door", "dóor", "DÓOR", "d\xffr", std::string("door\0", 5), "",
      "7", "007", " 7", "7.0", "7.5", "7abc", "-0", "-7", "0", "1", "edge", std::string(64, 'x') + "y",
      std::string(100 * 1024, 'x'), "9007199254740993", "123456789012345678", "123456789012345679",
      "1234567890123456789", Long(100), Long(101)};
  return ids;
}
const std::vector<std::string>& UserIds() {
  static const std::vector<std::string> ids = {
      "kh", "KH", "kh ", "", "7", "007", "7.0", "7abc", "-0", " 7", "0", "1", "edge", "k\xff",
      std::string(100 * 1024, 'x'), "9007199254740992"};
  return ids;
}
const std::vector<int64_t>& Times() {
  static const std::vector<int64_t> times = {99,   100,  149,     150,         151,        200,        201,
                                             300,  301,  kMin,    kMax,        -1000,      1000000,    2147483647,
                                             3000000000, -3000000000};
  return times;
}

struct Case {
  const char* name;
  std::string id_type;  // the schedule's access_point_id and user_id
  const std::vector<Schedule>* schedules;
  const char* params;
  bool index;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PageLookupTest : public ::testing::TestWithParam<Case> {};

TEST_P(PageLookupTest, PicksWhatEachRowsOwnLookupPicks) {
  const Case& c = GetParam();
  TestDb db;
  ASSERT_TRUE(db.ok());
  VornSchemaOptions schema;
  schema.schedule_access_point_id = schema.user_id = c.id_type;
  ASSERT_TRUE(db.CreateVornSchema(schema));
  if (!c.index) {
    ASSERT_TRUE(db.Exec("ALTER TABLE vorn_transaction_schedule DROP INDEX access_point_id"));
  }
  for (const Schedule& s : *c.schedules) {
    ASSERT_TRUE(db.Exec("INSERT INTO vorn_transaction VALUES ('" + s.transaction + "', " + std::to_string(s.start) +
                        ", " + std::to_string(s.end) + ")"));
    ASSERT_TRUE(db.Exec("INSERT INTO vorn_transaction_schedule (transaction_id, access_point_id, user_id) VALUES ('" +
                        s.transaction + "', " + Text(s.lock) + ", " + Text(s.user) + ")"));
  }
  // A schedule whose transaction is missing, and one with a NULL period.
  ASSERT_TRUE(db.Exec("INSERT INTO vorn_transaction VALUES ('T90', NULL, NULL)"));
  ASSERT_TRUE(db.Exec("INSERT INTO vorn_transaction_schedule (transaction_id, access_point_id, user_id) "
                      "SELECT 'T90', access_point_id, user_id FROM vorn_transaction_schedule LIMIT 1"));
  ASSERT_TRUE(db.Exec("INSERT INTO vorn_transaction_schedule (transaction_id, access_point_id, user_id) "
                      "SELECT 'T91', access_point_id, user_id FROM vorn_transaction_schedule LIMIT 1"));

  RecordingSink err, out;
  Result<std::unique_ptr<conn::Db>> handle = conn::Db::Connect(db.AdminUser(), db.AdminPassword(), db.TcpUrl(c.params), err);
  ASSERT_TRUE(handle.ok()) << handle.status().message();
  VornStore store(**handle, out);
  std::vector<Lookup> rows;
  for (const std::string& lock : LockIds())
    for (const std::string& user : UserIds())
      for (int64_t time : Times()) rows.push_back(Lookup{time, &lock, &user});

  // Each row alone, one statement at a time.
  std::vector<std::string> alone(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_TRUE(store.SendSchedule(rows[i].time, *rows[i].lock, *rows[i].keyholder).ok());
    Result<std::string> id = store.ReadSchedule();
    ASSERT_TRUE(id.ok()) << id.status().message();
    alone[i] = *id;
  }
  // Together, as a page sends them.
  size_t together = 0, matched = 0;
  for (size_t i = 0; i < rows.size();) {
    size_t n = store.LookupsInOne(std::span<const Lookup>(rows).subspan(i));
    if (n == 0) {
      ++i;
      continue;
    }
    ASSERT_TRUE(store.SendLookups(std::span<const Lookup>(rows).subspan(i, n)).ok());
    Store::Answers answers = store.ReadLookups(n);
    ASSERT_TRUE(answers.status.ok()) << answers.status.message();
    ASSERT_EQ(answers.transactions.size(), n);
    for (size_t k = 0; k < n; ++k) {
      const Lookup& row = rows[i + k];
      EXPECT_EQ(answers.transactions[k], alone[i + k])
          << "time " << row.time << " lock " << Quote(row.lock->substr(0, 80)) << " user "
          << Quote(row.keyholder->substr(0, 80));
      matched += !alone[i + k].empty();
    }
    together += n;
    i += n;
  }
  // What goes alone: against text and binary columns, ids the connection's
  // character set does not hold and ids longer than the statement carries;
  // against integer columns, every id but those written as the server
  // writes an integer of at most 18 digits.
  const std::set<std::string> plain_locks = {"7", "-7", "0", "1", "9007199254740993", "123456789012345678",
                                             "123456789012345679"};
  const std::set<std::string> plain_users = {"7", "0", "1", "9007199254740992"};
  size_t expected_alone = 0;
  for (const Lookup& row : rows) {
    if (c.id_type.find("INT") != std::string::npos) {
      expected_alone += !plain_locks.count(*row.lock) || !plain_users.count(*row.keyholder);
      continue;
    }
    bool invalid = *row.lock == "d\xffr" || *row.keyholder == "k\xff";
    bool long_id = row.lock->size() > kCarriedBytes || row.keyholder->size() > kCarriedBytes;
    expected_alone += invalid || long_id;
  }
  EXPECT_EQ(rows.size() - together, expected_alone);
  EXPECT_GT(matched, 30u);  // the fixture links rows at all
  EXPECT_EQ(err.text(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Schemas, PageLookupTest,
    ::testing::Values(Case{"Text", "VARCHAR(64)", &kTextSchedules, "", true},
                      Case{"TextNoIndex", "VARCHAR(64)", &kTextSchedules, "", false},
                      Case{"TextWritten", "VARCHAR(64)", &kTextSchedules, "interpolateParams=true", true},
                      Case{"TextUnicodeCollation", "VARCHAR(64) COLLATE utf8mb4_unicode_ci", &kTextSchedules, "", true},
                      Case{"Binary", "VARBINARY(64)", &kTextSchedules, "", true},
                      Case{"BinaryWritten", "VARBINARY(64)", &kTextSchedules,
                           "interpolateParams=true&sql_mode=NO_BACKSLASH_ESCAPES", false},
                      Case{"Integer", "BIGINT", &kIntegerSchedules, "", true},
                      Case{"IntegerNoIndex", "BIGINT", &kIntegerSchedules, "", false},
                      Case{"IntegerWritten", "BIGINT", &kIntegerSchedules, "interpolateParams=true", true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Column types the statement is not written for leave every lookup alone,
// said once on standard error.
TEST(PageLookupShapeTest, OtherColumnTypesLookUpAlone) {
  struct Row {
    std::vector<ColumnType> columns;
    std::string client = "utf8mb4", connection = "utf8mb4";
    std::string unusable;  // "" when usable
  };
  auto columns = [](const std::string& id_type, const std::string& charset, const std::string& date_type) {
    return std::vector<ColumnType>{
        {"vorn_transaction_schedule", "access_point_id", id_type, charset, charset + "_general_ci"},
        {"vorn_transaction_schedule", "user_id", id_type, charset, charset + "_general_ci"},
        {"vorn_transaction", "transaction_date_start", date_type, "", ""},
        {"vorn_transaction", "transaction_date_end", date_type, "", ""},
    };
  };
  const Row cases[] = {
      {columns("varchar", "utf8mb4", "bigint"), "utf8mb4", "utf8mb4", ""},
      {columns("int", "", "bigint"), "utf8mb4", "utf8mb4", ""},
      {columns("varchar", "latin1", "bigint"), "utf8mb4", "utf8mb4", "access_point_id is in latin1, the connection in utf8mb4"},
      {columns("varchar", "utf8mb4", "datetime"), "utf8mb4", "utf8mb4", "transaction_date_start is datetime"},
      {columns("decimal", "", "bigint"), "utf8mb4", "utf8mb4", "access_point_id is decimal"},
      {columns("varchar", "utf8mb4", "bigint"), "latin1", "utf8mb4", "the connection's character set is utf8mb4 (client latin1)"},
      {columns("varchar", "sjis", "bigint"), "sjis", "sjis", "the connection's character set is sjis (client sjis)"},
      {{}, "utf8mb4", "utf8mb4", "vorn_transaction.transaction_date_start is not visible to this account (not there, or no privilege on it)"},
  };
  for (const Row& c : cases) {
    PageLookupShape shape = LookupShapeFrom(c.columns, c.client, c.connection);
    EXPECT_EQ(shape.unusable, c.unusable);
    EXPECT_EQ(FitsPageLookup(shape, "7", "7"), c.unusable.empty());
  }
}

// The column types come from the tables the lookups name, not from tables
// whose names differ from theirs by case (the test server tells them
// apart: lower_case_table_names=0), whatever order the catalogue lists
// them in.
TEST(PageLookupShapeTest, ReadFromTheTablesTheLookupsName) {
  TestDb db;
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db.CreateVornSchema());  // text ids, integer periods
  ASSERT_TRUE(db.Exec("CREATE TABLE VORN_TRANSACTION_SCHEDULE (access_point_id INT, user_id INT)"));
  ASSERT_TRUE(db.Exec("CREATE TABLE VORN_TRANSACTION (transaction_date_start DATETIME, transaction_date_end DATETIME)"));
  tavrick::testing::Rows rows = db.Query(kLookupColumnsQuery);
  std::vector<ColumnType> columns;
  std::string client, connection;
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 8u);
    EXPECT_TRUE(*row[0] == "vorn_transaction_schedule" || *row[0] == "vorn_transaction") << *row[0];
    columns.push_back(ColumnType{*row[0], *row[1], *row[2], row[3].value_or(""), row[4].value_or("")});
    client = *row[5];
    connection = *row[6];
  }
  EXPECT_EQ(columns.size(), 4u);
  PageLookupShape shape = LookupShapeFrom(columns, client, connection);
  EXPECT_EQ(shape.unusable, "");
  EXPECT_EQ(shape.lock, IdCompare::kText);
  EXPECT_EQ(shape.keyholder, IdCompare::kText);
}

}  // namespace
}  // namespace tavrick::vorn
