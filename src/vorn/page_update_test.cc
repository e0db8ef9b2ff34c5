// A page's updates in one statement link, on a real server, exactly what
// each row's own guarded update links: ids that compare in odd ways
// (numeric text, case, trailing spaces, accents, the longest carried),
// integer, text and binary columns, prepared and with the values written
// into the text; a row linked already or gone is skipped, and the rows it
// linked are named; a row held elsewhere fails it before it wrote any; and
// the statement is not used where the id column is no key of its own.
#include "vorn/page_update.h"

#include <gtest/gtest.h>

#include "support/recording_sink.h"
#include "support/test_db.h"
#include "vorn/query.h"

namespace tavrick::vorn {
namespace {

using tavrick::testing::RecordingSink;
using tavrick::testing::TestDb;
using tavrick::testing::VornSchemaOptions;

struct Case {
  const char* name;
  std::string id_type, transaction_type;
  std::vector<std::string> ids;
  const char* params;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string Quoted(const std::string& s) {
  std::string q = "'";
  for (char ch : s) {
    if (ch == '\'' || ch == '\\') q += '\\';
    q += ch;
  }
  return q + "'";
}

const std::vector<std::string> kTextIds = {"door", "Door2", "dóor", "DÓOR3", "a b", "a b ", "007", "7", " 7",
                                           "7.0", "-0", "", std::string(100, 'x'), "k\\'q", "ö"};
const std::vector<std::string> kIntegerIds = {"1", "0", "-5", "7", "123456789012345", "42"};

class PageUpdateTest : public ::testing::TestWithParam<Case> {};

TEST_P(PageUpdateTest, LinksWhatEachRowsOwnUpdateLinks) {
  const Case& c = GetParam();
  TestDb db;
  ASSERT_TRUE(db.ok());
  VornSchemaOptions schema;
  schema.access_point_log_id = c.id_type;
  schema.log_transaction_id = c.transaction_type;
  ASSERT_TRUE(db.CreateVornSchema(schema));
  // Ids that the column takes for one are left out: each row is its own.
  int n = 0;
  for (const std::string& id : c.ids) {
    unsigned error = db.TryExec("INSERT INTO vorn_access_point_log VALUES (" + Quoted(id) + ", 1, 'U', 'L', " +
                                std::to_string(1000 - n) + ", NULL)");
    if (error == 0) ++n;
  }
  ASSERT_GT(n, 4);
  // One linked already: its update is refused by the guard.
  ASSERT_TRUE(db.Exec("UPDATE vorn_access_point_log SET transaction_id = '99' ORDER BY key_log_time LIMIT 1"));
  const std::string snapshot = "SELECT HEX(access_point_log_id), HEX(transaction_id) FROM vorn_access_point_log "
                               "ORDER BY 1";
  auto reset = [&] {
    ASSERT_TRUE(db.Exec("UPDATE vorn_access_point_log SET transaction_id = NULL WHERE transaction_id <> '99'"));
  };

  RecordingSink err, out;
  Result<std::unique_ptr<conn::Db>> handle = conn::Db::Connect(db.AdminUser(), db.AdminPassword(), db.TcpUrl(c.params), err);
  ASSERT_TRUE(handle.ok()) << handle.status().message();
  VornStore store(**handle, out);
  Result<Page> page = store.GetEvents(0, 2000, std::nullopt, 1000);
  ASSERT_TRUE(page.ok()) << page.status().message();
  ASSERT_EQ(page->rows.size(), static_cast<size_t>(n));
  std::vector<std::string> transactions;
  for (size_t i = 0; i < page->rows.size(); ++i) transactions.push_back(std::to_string(100 + i));
  std::vector<Link> links;
  for (size_t i = 0; i < page->rows.size(); ++i) links.push_back(Link{&page->rows[i].LogId, &transactions[i]});

  // Each row alone, one statement at a time.
  std::vector<Link> open;
  std::vector<size_t> open_at;
  for (size_t i = 0; i < links.size(); ++i) {
    ASSERT_TRUE(store.SendUpdate(page->rows[i], *links[i].transaction).ok());
    Result<bool> linked = store.ReadUpdate();
    ASSERT_TRUE(linked.ok()) << linked.status().message();
    if (*linked) open.push_back(links[i]), open_at.push_back(i);
  }
  ASSERT_EQ(open.size(), static_cast<size_t>(n - 1));
  auto alone = db.Query(snapshot);
  reset();
  auto before = db.Query(snapshot);

  // One statement, in a transaction as a page sends it. One open row held
  // by another session: it gives up at once, having written nothing.
  auto in_one = [&](const std::vector<Link>& rows) {
    EXPECT_TRUE(store.UpdatesInOne(rows));
    store.BeginTransaction();
    EXPECT_TRUE(store.SendUpdates(rows).ok());
    EXPECT_TRUE(store.CommitAhead());
    Store::Updated updated = store.ReadUpdates();
    EXPECT_EQ(store.ReadCommit().outcome, Outcome::kCommitted);
    return updated;
  };
  {
    std::unique_ptr<testing::TestConnection> holder = db.Connect(db.AdminUser(), db.AdminPassword());
    ASSERT_TRUE(holder->Exec("BEGIN"));
    // The page's last open row: the statement has locked the others by then.
    holder->Query("SELECT * FROM vorn_access_point_log WHERE access_point_log_id = " + Quoted(*open.back().logId) +
                  " FOR UPDATE");
    Store::Updated updated = in_one(links);
    EXPECT_FALSE(updated.linked.ok());
    EXPECT_EQ(db.Query(snapshot), before);
    ASSERT_TRUE(holder->Exec("ROLLBACK"));
  }
  // A row linked already, or one that is gone, is skipped rather than
  // failing it; the rows it names are those it linked, as each row's own
  // update links them.
  const std::string gone = c.id_type.find("INT") != std::string::npos ? "999999" : "gone";
  std::vector<Link> with_gone = open;
  with_gone.insert(with_gone.begin() + 1, Link{&gone, &transactions[0]});
  std::vector<size_t> open_in_gone;
  for (size_t i = 0; i < with_gone.size(); ++i)
    if (i != 1) open_in_gone.push_back(i);
  for (auto [rows, named] : {std::pair{&links, &open_at}, std::pair{&with_gone, &open_in_gone}}) {
    reset();
    Store::Updated updated = in_one(*rows);
    ASSERT_TRUE(updated.named_status.ok()) << updated.named_status.message();
    ASSERT_TRUE(updated.linked.ok()) << updated.linked.status().message();
    EXPECT_EQ(updated.named, *named);
    EXPECT_EQ(updated.linked.value(), n - 1);
    EXPECT_EQ(db.Query(snapshot), alone);
  }
  // All of them open, after a page whose list was read.
  reset();
  ASSERT_TRUE(db.Exec("UPDATE vorn_access_point_log SET transaction_id = NULL"));
  Store::Updated all = in_one(links);
  EXPECT_EQ(all.linked.ok() ? all.linked.value() : -1, n);
  EXPECT_EQ(all.named.size(), static_cast<size_t>(n));
  EXPECT_EQ(err.text(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Schemas, PageUpdateTest,
    ::testing::Values(Case{"Text", "VARCHAR(120)", "VARCHAR(64)", kTextIds, ""},
                      Case{"TextWritten", "VARCHAR(120)", "VARCHAR(64)", kTextIds, "interpolateParams=true"},
                      Case{"TextUnicodeCollation", "VARCHAR(120) COLLATE utf8mb4_unicode_ci", "BIGINT", kTextIds, ""},
                      Case{"TextBinaryCollation", "VARCHAR(120) COLLATE utf8mb4_bin", "VARCHAR(64)", kTextIds, ""},
                      Case{"FixedText", "CHAR(120)", "VARCHAR(64)", kTextIds, ""},
                      Case{"Binary", "VARBINARY(120)", "VARCHAR(64)", kTextIds, ""},
                      Case{"BinaryWritten", "VARBINARY(120)", "BIGINT", kTextIds, "interpolateParams=true"},
                      Case{"Integer", "BIGINT", "VARCHAR(64)", kIntegerIds, ""},
                      Case{"IntegerWritten", "BIGINT", "BIGINT", kIntegerIds, "interpolateParams=true"},
                      Case{"Unsigned", "INT UNSIGNED", "VARCHAR(64)", {"1", "0", "7", "42", "4294967295"}, ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Where the log's id is no key of its own, ids do not ride unchanged, or
// the log's engine cannot roll back, the page's updates go one a row.
TEST(PageUpdateShapeTest, OnlyAKeyOfItsOwnOnAnEngineThatRollsBackGoesInOne) {
  struct Row {
    LogIdColumn column;
    std::string client = "utf8mb4", connection = "utf8mb4";
    std::string unusable;  // "" when usable
    bool transactional = true;
  };
  const Row cases[] = {
      {{"bigint", "bigint(20)", "", "", true, "InnoDB"}, "utf8mb4", "utf8mb4", ""},
      {{"varchar", "varchar(64)", "utf8mb4", "utf8mb4_general_ci", true, "InnoDB"}, "utf8mb4", "utf8mb4", ""},
      {{"bigint", "bigint(20)", "", "", false, "InnoDB"}, "utf8mb4", "utf8mb4",
       "access_point_log_id is not a key of its own"},
      {{"varchar", "varchar(64)", "latin1", "latin1_swedish_ci", true, "InnoDB"}, "utf8mb4", "utf8mb4",
       "access_point_log_id is varchar(64) in latin1"},
      {{"decimal", "decimal(20,0)", "", "", true, "InnoDB"}, "utf8mb4", "utf8mb4",
       "access_point_log_id is decimal(20,0)"},
      {{"text", "text", "utf8mb4", "utf8mb4_general_ci", true, "InnoDB"}, "utf8mb4", "utf8mb4",
       "access_point_log_id is text in utf8mb4"},
      {{"bigint", "bigint(20)", "", "", true, "InnoDB"}, "sjis", "sjis",
       "the connection's character set is sjis (client sjis)"},
      {{"bigint", "bigint(20)", "", "", true, "MyISAM"}, "utf8mb4", "utf8mb4",
       "the log's engine (MyISAM) cannot roll back", false},
      {{"bigint", "bigint(20)", "", "", true, "Aria"}, "utf8mb4", "utf8mb4",
       "the log's engine (Aria) cannot roll back", false},
      {{"bigint", "bigint(20)", "", "", true, "MEMORY"}, "utf8mb4", "utf8mb4",
       "the log's engine (MEMORY) cannot roll back", false},
      {{"bigint", "bigint(20)", "", "", false, ""}, "utf8mb4", "utf8mb4",
       "access_point_log_id is not a key of its own", false},
      {{"bigint", "bigint(20)", "", "", true, ""}, "utf8mb4", "utf8mb4", "the log's engine (none) cannot roll back",
       false},
  };
  for (const Row& c : cases) {
    SCOPED_TRACE(c.column.engine + " " + c.unusable);
    PageUpdateShape shape = UpdateShapeFrom(c.column, c.client, c.connection);
    EXPECT_EQ(shape.unusable, c.unusable);
    EXPECT_EQ(shape.transactional, c.transactional);
    EXPECT_EQ(shape.unique_id, c.column.own_key);
    EXPECT_EQ(FitsPageUpdate(shape, "7", "T1"), c.unusable.empty());
  }
  PageUpdateShape text = UpdateShapeFrom({"varchar", "varchar(64)", "utf8mb4", "utf8mb4_general_ci", true, "InnoDB"},
                                         "utf8mb4", "utf8mb4");
  EXPECT_FALSE(FitsPageUpdate(text, "d\xffr", "T1"));               // not valid there
  EXPECT_FALSE(FitsPageUpdate(text, std::string(101, 'x'), "T1"));  // longer than carried
  EXPECT_FALSE(FitsPageUpdate(text, "7", std::string(101, 'x')));
  PageUpdateShape integer = UpdateShapeFrom({"bigint", "bigint(20)", "", "", true, "InnoDB"}, "utf8mb4", "utf8mb4");
  EXPECT_FALSE(FitsPageUpdate(integer, "9007199254740993", "T1"));  // beyond a double
  EXPECT_FALSE(FitsPageUpdate(integer, "7a", "T1"));
}

// The statement is not used where the id column is no key of its own, nor
// on an engine that cannot roll back: read from the server's catalogue,
// for the log table itself and not a table whose name differs from it by
// case (the test server tells them apart: lower_case_table_names=0).
TEST(PageUpdateShapeTest, ReadFromTheCatalogue) {
  const std::string kNoKey = "ALTER TABLE vorn_access_point_log DROP PRIMARY KEY, ADD KEY (access_point_log_id)";
  const std::string kKeyedDecoy = "CREATE TABLE VORN_ACCESS_POINT_LOG (access_point_log_id BIGINT PRIMARY KEY)";
  const std::string kMyisam = "ALTER TABLE vorn_access_point_log ENGINE=MyISAM";
  struct Row {
    std::vector<std::string> changes;
    bool in_one;
    bool transactional = true;
  } cases[] = {{{}, true},
               {{kNoKey}, false},
               {{"ALTER TABLE vorn_access_point_log DROP PRIMARY KEY, ADD UNIQUE KEY (access_point_log_id, key_log_time)"}, false},
               {{"ALTER TABLE vorn_access_point_log DROP PRIMARY KEY, ADD UNIQUE KEY (access_point_log_id)"}, true},
               {{kNoKey, kKeyedDecoy}, false},
               {{kKeyedDecoy}, true},
               {{"CREATE TABLE VORN_ACCESS_POINT_LOG (access_point_log_id BIGINT)"}, true},
               {{kMyisam}, false, false},
               {{"ALTER TABLE vorn_access_point_log ENGINE=Aria"}, false, false},
               {{kMyisam, "CREATE TABLE VORN_ACCESS_POINT_LOG (access_point_log_id BIGINT PRIMARY KEY) ENGINE=InnoDB"},
                false, false},
               {{"CREATE TABLE VORN_ACCESS_POINT_LOG (access_point_log_id BIGINT PRIMARY KEY) ENGINE=MyISAM"}, true},
               {{"RENAME TABLE vorn_access_point_log TO log_base",
                 "CREATE VIEW vorn_access_point_log AS SELECT * FROM log_base"},
                false, false}};
  for (const Row& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.changes));
    TestDb db;
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db.CreateVornSchema());
    for (const std::string& change : c.changes) ASSERT_TRUE(db.Exec(change));
    RecordingSink err, out;
    Result<std::unique_ptr<conn::Db>> handle = conn::Db::Connect(db.AdminUser(), db.AdminPassword(), db.TcpUrl(), err);
    ASSERT_TRUE(handle.ok()) << handle.status().message();
    VornStore store(**handle, out);
    std::string id = "7", transaction = "T1";
    const Link links[] = {{&id, &transaction}};
    EXPECT_EQ(store.UpdatesInOne(links), c.in_one);
    EXPECT_EQ(store.Transactional(), c.transactional);
  }
}

}  // namespace
}  // namespace tavrick::vorn
