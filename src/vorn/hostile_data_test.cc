// Hostile data in the Vorn tables, through the built binary against the
// real server: NULLs everywhere, ids at the top of BIGINT UNSIGNED, ids as
// text holding quotes, backslashes, SQL and bytes that are no UTF-8, times
// stored in other column types, negative and zero times, and several
// transactions for one row. The data never alters a statement: after every
// run the table is checked row by row.
#include <gtest/gtest.h>

#include <set>

#include "support/link_check.h"
#include "support/run_binary.h"
#include "support/test_db.h"
#include "support/test_window.h"

namespace tavrick {
namespace {

using testing::LinkChecker;
using testing::LinkReport;
using testing::RunResult;
using testing::TestDb;
using testing::VornSchemaOptions;

using testing::kEnd;
using testing::kEndText;
using testing::kStart;
using testing::kStartText;
const std::vector<std::string> kNone;

class HostileDataTest : public ::testing::Test {
 protected:
  // Makes the schema and the tool's account; a test with its own table
  // layout changes the log table before calling it again.
  void Setup(const VornSchemaOptions& schema = {}) {
    ASSERT_TRUE(db_.ok());
    ASSERT_TRUE(db_.CreateVornSchema(schema));
    user_ = db_.UniqueUserName("hostile");
    ASSERT_TRUE(db_.CreateLeastPrivilegeUser(user_, "hostile-pw"));
  }
  RunResult Run(const std::string& params = "", const std::string& start = kStartText,
                const std::string& end = kEndText) {
    return testing::RunTool({"-vorn-db-url", db_.TcpUrl(params), "-vorn-db-username", user_,
                             "-vorn-db-password", "hostile-pw", "-start", start, "-end", end},
                            {.env = {{"TZ", "UTC"}}});
  }
  std::string Count(const std::string& table) {
    auto rows = db_.Query("SELECT COUNT(*) FROM " + table);
    return rows.empty() ? "?" : rows[0][0].value_or("NULL");
  }
  std::string Quote(const std::string& text) { return db_.admin().Quote(text); }

  TestDb db_;
  std::string user_;
};

std::string Header(const std::string& start = "1685577600", const std::string& end = "1685663999") {
  return "Find events older than 1680h0m0s\nStart " + start + " end " + end + "\n";
}

TEST_F(HostileDataTest, NullsInEveryColumn) {
  Setup();
  ASSERT_TRUE(db_.Exec("INSERT INTO vorn_transaction VALUES ('T', 0, 2000000000), ('NS', NULL, 2000000000), "
                       "('NE', 0, NULL), ('NN', NULL, NULL)"));
  ASSERT_TRUE(db_.Exec("INSERT INTO vorn_transaction_schedule (transaction_id, access_point_id, user_id) VALUES "
                       "('T','L','U'), ('NS','L2','U'), ('NE','L2','U'), ('NN','L2','U'), "
                       "(NULL,'L3','U'), ('T',NULL,'U'), ('T','L4',NULL)"));
  ASSERT_TRUE(db_.Exec("INSERT INTO vorn_access_point_log VALUES "
                       "(1, 1, 'U', 'L', 1685600000, NULL),"     // the one to link
                       "(2, NULL, 'U', 'L', 1685600000, NULL),"  // no kind: never read
                       "(3, 1, NULL, 'L', 1685600000, NULL),"
                       "(4, 1, 'U', NULL, 1685600000, NULL),"
                       "(5, 1, 'U', 'L', NULL, NULL),"           // no time: outside any window
                       "(6, 1, 'U', 'L2', 1685600000, NULL),"    // transactions without dates
                       "(7, 1, 'U', 'L3', 1685600000, NULL),"    // schedule without transaction
                       "(8, 1, 'U', 'L4', 1685600000, NULL)"));  // schedule without user
  LinkChecker links(db_, kStart, kEnd);
  ASSERT_TRUE(links.ok());
  RunResult r = Run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Header() + "Found 6 events\nUpdated log 1 to transaction T\n"
                              "Last event time was 2023-06-01 06:13:20 +0000 UTC\n");
  LinkReport report = links.Check();
  EXPECT_EQ(report.violations, kNone);
  EXPECT_EQ(report.linked, std::set<std::string>{"1"});

  // A log row without an id fails its page: nothing of it is written.
  ASSERT_TRUE(db_.Exec("UPDATE vorn_access_point_log SET transaction_id = NULL"));
  ASSERT_TRUE(db_.Exec("ALTER TABLE vorn_access_point_log DROP PRIMARY KEY, "
                       "MODIFY access_point_log_id BIGINT NULL, ADD UNIQUE KEY (access_point_log_id)"));
  ASSERT_TRUE(db_.Exec("INSERT INTO vorn_access_point_log VALUES (NULL, 1, 'U', 'L', 1685590000, NULL)"));
  LinkChecker links2(db_, kStart, kEnd);
  ASSERT_TRUE(links2.ok());
  r = Run();
  EXPECT_EQ(r.status, 1);
  const std::string error =
      "sql: Scan error on column index 0, name \"access_point_log_id\": converting NULL to string is unsupported";
  EXPECT_EQ(r.out, Header() + "Error executing event query " + error + "\nFailed to retrieve events " + error +
                       "Found 0 events\n");
  report = links2.Check();
  EXPECT_EQ(report.violations, kNone);
  EXPECT_EQ(report.linked, std::set<std::string>{});
}

// Ids in other number types over three pages, three rows a second: the
// page position binds back in the type it arrived in (the top of BIGINT
// UNSIGNED as an unsigned integer, a DOUBLE with all its digits), so the
// rows sharing a second across a page boundary are neither skipped nor
// read twice.
struct IdType {
  std::string type, id, first_linked;
};
void PrintTo(const IdType& t, std::ostream* os) { *os << t.type; }

class HostileIdTypesTest : public HostileDataTest, public ::testing::WithParamInterface<IdType> {};

TEST_P(HostileIdTypesTest, IdsInOtherNumberTypesAcrossPages) {
  VornSchemaOptions schema;
  schema.access_point_log_id = GetParam().type;
  Setup(schema);
  ASSERT_TRUE(db_.Exec("INSERT INTO vorn_transaction VALUES ('T', 0, 2000000000)"));
  ASSERT_TRUE(db_.Exec("INSERT INTO vorn_transaction_schedule (transaction_id, access_point_id, user_id) VALUES ('T','L','U')"));
  // Every 4th row is linked already and every 5th has no transaction: a
  // write to the wrong id would show.
  ASSERT_TRUE(db_.Exec("INSERT INTO vorn_access_point_log SELECT " + GetParam().id +
                       ", 1, IF(seq % 5 = 0, 'NOBODY', 'U'), 'L', 1685600000 - seq DIV 3, "
                       "IF(seq % 4 = 0, 'OLD', NULL) FROM seq_0_to_2499"));
  LinkChecker links(db_, kStart, kEnd);
  ASSERT_TRUE(links.ok());
  RunResult r = Run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Found 1000 events\n"), std::string::npos);
  EXPECT_NE(r.out.find("Updated log " + GetParam().first_linked + " to transaction T\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Found 500 events\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Failed"), std::string::npos) << r.out;
  LinkReport report = links.Check();
  EXPECT_EQ(report.violations, kNone);
  EXPECT_EQ(report.missed, std::set<std::string>{});
  EXPECT_EQ(report.linked.size(), 1500u);
}

INSTANTIATE_TEST_SUITE_P(Types, HostileIdTypesTest,
                         ::testing::Values(IdType{"BIGINT UNSIGNED", "18446744073709551615 - seq",
                                                  "18446744073709551614"},
                                           IdType{"DOUBLE", "1e15 - seq - 0.5", "999999999999998.5"}),
                         [](const ::testing::TestParamInfo<IdType>& info) {
                           return info.param.type == "DOUBLE" ? std::string("Double") : std::string("BigintUnsigned");
                         });

struct Hostile {
  std::string log_id, keyholder, lock, transaction;
};

// Ids that would change a statement if they were pasted into it.
const std::vector<Hostile> kHostileTexts = {
    {"1' OR '1'='1", "1' OR '1'='1", "1' OR '1'='1", "1' OR '1'='1"},
    {"x'); DROP TABLE vorn_transaction; --", "k'); DROP TABLE vorn_transaction; --",
     "l'); DROP TABLE vorn_transaction; --", "t'); DROP TABLE vorn_transaction; --"},
    {"back\\slash\\", "\\'", "\\", "\\\\'"},
    {"dq\"", "\"", "''", "\"'\""},
    {"pct%_?", "%", "_", "?"},
    {"line\nbreak", "\t", "\r\n", "\x1a"},
    {"empty", "", "", "T-empty"},
};

// Each hostile row has a transaction of its own. Beside each, a decoy row
// whose keyholder only an injected statement would match.
void LoadHostile(TestDb& db, const std::vector<Hostile>& rows) {
  int n = 0;
  for (const Hostile& h : rows) {
    testing::TestConnection& c = db.admin();
    std::string time = std::to_string(kStart + 1000 + n);
    ASSERT_TRUE(db.Exec("INSERT INTO vorn_transaction VALUES (" + c.Quote(h.transaction) + ", " + time + ", " + time + ")"));
    ASSERT_TRUE(db.Exec("INSERT INTO vorn_transaction_schedule (transaction_id, access_point_id, user_id) VALUES (" +
                        c.Quote(h.transaction) + ", " + c.Quote(h.lock) + ", " + c.Quote(h.keyholder) + ")"));
    ASSERT_TRUE(db.Exec("INSERT INTO vorn_access_point_log VALUES (" + c.Quote(h.log_id) + ", 1, " + c.Quote(h.keyholder) +
                        ", " + c.Quote(h.lock) + ", " + time + ", NULL), (" + c.Quote("decoy-" + h.log_id) + ", 1, " +
                        c.Quote("decoy-" + h.keyholder) + ", " + c.Quote(h.lock) + ", " + time + ", NULL)"));
    ++n;
  }
}

class HostileTextIdsTest : public HostileDataTest,
                           public ::testing::WithParamInterface<std::tuple<std::string, std::string>> {};

// The ids as VARCHAR (utf8mb4) and as VARBINARY, the latter with bytes that
// are no UTF-8 too; statements prepared, or with the values written into
// the text, also under NO_BACKSLASH_ESCAPES.
TEST_P(HostileTextIdsTest, ValuesNeverAlterAStatement) {
  const auto& [type, params] = GetParam();
  VornSchemaOptions schema;
  schema.access_point_log_id = schema.keyholder_id = schema.log_access_point_id = schema.log_transaction_id =
      schema.transaction_id = schema.schedule_transaction_id = schema.schedule_access_point_id = schema.user_id = type;
  Setup(schema);
  std::vector<Hostile> rows = kHostileTexts;
  if (type.starts_with("VARBINARY"))
    rows.push_back({"\x80\xff", "\xff\xfe", "\xc3\x28", "\xed\xa0\x80"});
  LoadHostile(db_, rows);
  LinkChecker links(db_, kStart, kEnd);
  ASSERT_TRUE(links.ok());
  RunResult r = Run(params);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("Failed"), std::string::npos) << r.out;
  for (const Hostile& h : rows)
    EXPECT_NE(r.out.find("Updated log " + h.log_id + " to transaction " + h.transaction + "\n"), std::string::npos)
        << testing::Printable(h.log_id) << "\n" << r.out;
  LinkReport report = links.Check();
  EXPECT_EQ(report.violations, kNone);
  EXPECT_EQ(report.missed, std::set<std::string>{});
  EXPECT_EQ(report.linked.size(), rows.size());
  EXPECT_EQ(Count("vorn_transaction"), std::to_string(rows.size()));
  EXPECT_EQ(Count("vorn_transaction_schedule"), std::to_string(rows.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, HostileTextIdsTest,
    ::testing::Combine(::testing::Values("VARCHAR(255)", "VARBINARY(255)"),
                       ::testing::Values("", "interpolateParams=true",
                                         "interpolateParams=true&sql_mode=NO_BACKSLASH_ESCAPES")));

// key_log_time in other column types, on both statement paths. Integer
// values work wherever they arrive as integer digits or as a whole float; a
// fraction or a non-number fails the page. A DATETIME never falls in a
// window of Unix seconds: the server compares the bounds as dates.
TEST_F(HostileDataTest, TimesInOtherColumnTypes) {
  const std::string scan = "sql: Scan error on column index 4, name \"key_log_time\": ";
  const std::string june = "2023-06-01 06:13:20", november = "2023-11-14 22:13:20";
  struct Case {
    std::string type, value;
    std::string error;  // empty: the row is linked; "-": it is not read
    std::string last = "";  // the linked row's time, as printed
    std::string text_error = "";  // with interpolateParams, when not `error`
  } cases[] = {
      {"DECIMAL(20,0)", "1685600000", "", june},
      {"TEXT", "'1685600000'", "", june},
      {"DOUBLE", "1685600000", "", june},
      // Whole seconds whose shortest text is "1.7e+09".
      {"DOUBLE", "1700000000", "", november},
      {"FLOAT(20,0)", "1700000000", "", november},
      // A FLOAT holds 1700000128 exactly, but the text protocol sends a FLOAT
      // without a scale rounded to six digits: "1700000000", a time 128
      // seconds off, which must not be taken for the stored one.
      {"FLOAT", "1700000128", "", "2023-11-14 22:15:28",
       "converting float value \"1.7e+09\" to int64: value rounded by the server to 6 digits"},
      {"DOUBLE", "1685600000.5", "converting float value \"1685600000.5\" to int64: invalid syntax"},
      {"DECIMAL(20,2)", "1685600000.25", "converting text value \"1685600000.25\" to int64: invalid syntax"},
      {"TEXT", "'1685600000.5'", "converting text value \"1685600000.5\" to int64: invalid syntax"},
      {"TEXT", "' 1685600000'", "converting text value \" 1685600000\" to int64: invalid syntax"},
      {"VARCHAR(32)", "'1685600000abc'", "converting text value \"1685600000abc\" to int64: invalid syntax"},
      {"DATETIME", "'2023-06-01 06:13:20'", "-"},
      {"TEXT", "'2023-06-01 06:13:20'", "converting text value \"2023-06-01 06:13:20\" to int64: invalid syntax"},
  };
  for (const Case& c : cases) {
    for (const std::string params : {"", "interpolateParams=true"}) {
      SCOPED_TRACE(c.type + " " + c.value + " " + params);
      TestDb db;
      ASSERT_TRUE(db.ok());
      VornSchemaOptions schema;
      schema.key_log_time = c.type;
      ASSERT_TRUE(db.CreateVornSchema(schema));
      std::string user = db.UniqueUserName("times");
      ASSERT_TRUE(db.CreateLeastPrivilegeUser(user, "times-pw"));
      ASSERT_TRUE(db.Exec("INSERT INTO vorn_transaction VALUES ('T', 0, 99999999999999)"));
      ASSERT_TRUE(db.Exec("INSERT INTO vorn_transaction_schedule (transaction_id, access_point_id, user_id) VALUES ('T','L','U')"));
      ASSERT_TRUE(db.Exec("INSERT INTO vorn_access_point_log VALUES (1, 1, 'U', 'L', " + c.value + ", NULL)"));
      LinkChecker links(db, 0, 253402293599);
      ASSERT_TRUE(links.ok());
      RunResult r = testing::RunTool({"-vorn-db-url", db.TcpUrl(params), "-vorn-db-username", user,
                                      "-vorn-db-password", "times-pw", "-start", "1970-01-01 02:00:00", "-end",
                                      "9999-12-31 23:59:59"},
                                     {.env = {{"TZ", "UTC"}}});
      const std::string header = Header("0", "253402293599");
      const std::string& error = !params.empty() && !c.text_error.empty() ? c.text_error : c.error;
      if (error == "-") {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, header + "Found 0 events\n");
      } else if (error.empty()) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, header + "Found 1 events\nUpdated log 1 to transaction T\n"
                                  "Last event time was " + c.last + " +0000 UTC\n");
      } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, header + "Error executing event query " + scan + error + "\nFailed to retrieve events " +
                             scan + error + "Found 0 events\n");
      }
      LinkReport report = links.Check();
      EXPECT_EQ(report.violations, kNone);
    }
  }
}

// Times held as text of different lengths: the page order is the text's
// order, and the page position must follow that order, or rows are skipped
// and others read again.
TEST_F(HostileDataTest, TextTimesOfDifferentLengthsArePagedInTheirOwnOrder) {
  VornSchemaOptions schema;
  schema.key_log_time = "VARCHAR(20)";
  Setup(schema);
  ASSERT_TRUE(db_.Exec("INSERT INTO vorn_transaction VALUES ('T', 0, 100000)"));
  ASSERT_TRUE(db_.Exec("INSERT INTO vorn_transaction_schedule (transaction_id, access_point_id, user_id) VALUES ('T','L','U')"));
  ASSERT_TRUE(db_.Exec("INSERT INTO vorn_access_point_log SELECT seq, 1, IF(seq % 9 = 0, 'NOBODY', 'U'), 'L', "
                       "CAST(seq AS CHAR), NULL FROM seq_1_to_2500"));
  LinkChecker links(db_, 0, 7200);
  ASSERT_TRUE(links.ok());
  RunResult r = Run("", "1970-01-01 02:00:00", "1970-01-01 04:00:00");
  EXPECT_EQ(r.status, 0) << r.err;
  std::string counts;
  for (size_t p = 0; (p = r.out.find("Found ", p)) != std::string::npos; p += 6)
    counts += r.out.substr(p + 6, r.out.find(' ', p + 6) - p - 6) + ",";
  EXPECT_EQ(counts, "1000,1000,500,");
  LinkReport report = links.Check();
  EXPECT_EQ(report.violations, kNone);
  EXPECT_EQ(report.missed, std::set<std::string>{});
}

// Times before 1970 and at 0; a transaction of a single second; several
// transactions covering one row.
TEST_F(HostileDataTest, NegativeZeroAndSingleSecondTimesAndSeveralMatches) {
  Setup();
  ASSERT_TRUE(db_.Exec("INSERT INTO vorn_transaction VALUES ('NEG', -100000, -1), ('ZERO', 0, 0), "
                       "('ONE', 5, 5), ('A', 1, 10), ('B', 3, 7), ('C', -5, 100), ('LATE', 6, 10)"));
  ASSERT_TRUE(db_.Exec("INSERT INTO vorn_transaction_schedule (transaction_id, access_point_id, user_id) VALUES "
                       "('NEG','L','U'), ('ZERO','L','U'), ('ONE','L1','U'), "
                       "('A','L2','U'), ('B','L2','U'), ('C','L2','U'), ('LATE','L2','U')"));
  ASSERT_TRUE(db_.Exec("INSERT INTO vorn_access_point_log VALUES "
                       "(1, 1, 'U', 'L', -93600, NULL),"  // the window's start
                       "(2, 1, 'U', 'L', -1, NULL),"
                       "(3, 1, 'U', 'L', 0, NULL),"       // the window's end
                       "(4, 1, 'U', 'L', -93601, NULL),"  // before the window
                       "(5, 1, 'U', 'L', 1, NULL)"));     // after it
  LinkChecker links(db_, -93600, 0);
  ASSERT_TRUE(links.ok());
  RunResult r = Run("", "1969-12-31 00:00:00", "1970-01-01 02:00:00");
  EXPECT_EQ(r.status, 0) << r.err;
  // No last-event line: the oldest time is not after 1970.
  EXPECT_EQ(r.out, Header("-93600", "0") + "Found 3 events\nUpdated log 3 to transaction ZERO\n"
                                          "Updated log 2 to transaction NEG\nUpdated log 1 to transaction NEG\n");
  LinkReport report = links.Check();
  EXPECT_EQ(report.violations, kNone);
  EXPECT_EQ(report.linked, (std::set<std::string>{"1", "2", "3"}));

  ASSERT_TRUE(db_.Exec("INSERT INTO vorn_access_point_log VALUES (6, 1, 'U', 'L1', 5, NULL), (7, 1, 'U', 'L2', 5, NULL)"));
  LinkChecker links2(db_, 0, 10);
  ASSERT_TRUE(links2.ok());
  r = Run("", "1970-01-01 02:00:00", "1970-01-01 02:00:10");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Updated log 6 to transaction ONE\n"), std::string::npos) << r.out;
  report = links2.Check();
  EXPECT_EQ(report.violations, kNone);  // 7 holds one of A, B, C: LATE does not cover it
  EXPECT_EQ(report.linked, (std::set<std::string>{"6", "7"}));
}

}  // namespace
}  // namespace tavrick
