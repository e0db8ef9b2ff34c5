#include "vorn/install_check.h"

#include <string_view>

#include "vorn/query.h"

namespace tavrick::vorn {
namespace {

// The server's error numbers the check tells apart.
constexpr int kNoDatabase = 1046;         // ER_NO_DB_ERROR
constexpr int kNoSuchColumn = 1054;       // ER_BAD_FIELD_ERROR
constexpr int kTableDenied = 1142;        // ER_TABLEACCESS_DENIED_ERROR
constexpr int kColumnDenied = 1143;       // ER_COLUMNACCESS_DENIED_ERROR
constexpr int kNoSuchTable = 1146;        // ER_NO_SUCH_TABLE
constexpr int kReadOnlyTransaction = 1792;  // ER_CANT_EXECUTE_IN_READ_ONLY_TRANSACTION

struct TableNeeds {
  const char* table;
  std::vector<const char*> columns;
};

// The columns the pass's statements read (vorn/query.cc, page_lookup.cc,
// page_update.cc). Should this list miss one, the statements themselves,
// prepared last, still catch it.
const TableNeeds kTables[] = {
    {"vorn_access_point_log",
     {"access_point_log_id", "log_notification_id", "keyholder_id", "access_point_id", "key_log_time",
      "transaction_id"}},
    {"vorn_transaction", {"transaction_id", "transaction_date_start", "transaction_date_end"}},
    {"vorn_transaction_schedule", {"transaction_id", "access_point_id", "user_id"}},
};
constexpr char kLogTable[] = "vorn_access_point_log";
constexpr char kLinkColumn[] = "transaction_id";

// The pass's own statements, by what they do.
struct PassStatement {
  const char* what;
  const char* const* sql;
};
const PassStatement kPassStatements[] = {
    {"the page query", &kFirstPageQuery},      {"the next page query", &kNextPageQuery},
    {"the transaction lookup", &kScheduleQuery}, {"the update", &kUpdateLogStatement},
    {"the link read-back", &kCurrentLinkQuery},
};

class Check {
 public:
  explicit Check(conn::Db& db) : db_(db) {}
  std::vector<std::string> Run();

 private:
  void Look();
  // The server's verdict on `sql`: prepared on the server and never run,
  // so nothing is read, locked or changed.
  Status Prepare(std::string_view sql);
  // False once the check cannot go on (no database, a lost connection).
  bool CheckTable(const TableNeeds& t, bool& table_missing, bool& link_column_missing);
  bool CheckUpdate();
  // A failure that is none of the things looked for: said, and the check
  // ends, since what follows would be judged on a connection in doubt.
  bool Unexpected(const std::string& what, const Status& s);
  void Say(const std::string& what, const Status& s) { missing_.push_back(what + ": " + s.message()); }

  conn::Db& db_;
  bool prepared_ = false;
  std::vector<std::string> missing_;
};

Status Check::Prepare(std::string_view sql) {
  // The text goes in hex, so that it reaches the server byte for byte
  // whatever it holds and whatever the sql_mode (NO_BACKSLASH_ESCAPES).
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "PREPARE tavrick_check FROM X'";
  for (unsigned char c : sql) {
    text += kHex[c >> 4];
    text += kHex[c & 15];
  }
  text += "'";
  Result<int64_t> r = db_.Exec(text, {});
  if (!r.ok()) return r.status();
  prepared_ = true;
  return Status();
}

bool Check::Unexpected(const std::string& what, const Status& s) {
  if (s.code() == kNoDatabase) {
    Say("no database selected (the -vorn-db-url names none after its last /)", s);
    return false;
  }
  Say("cannot check " + what, s);
  return false;
}

bool Check::CheckTable(const TableNeeds& t, bool& table_missing, bool& link_column_missing) {
  const std::string table = t.table;
  std::string all;
  for (const char* c : t.columns) all += (all.empty() ? "" : ", ") + std::string(c);
  // One statement for the whole table when all is well, the usual case.
  Status s = Prepare("SELECT " + all + " FROM " + table);
  if (s.ok()) return true;
  if (s.code() == kNoSuchTable) {
    table_missing = true;
    Say("table " + table + " does not exist", s);
    return true;
  }
  // Without any grant on the table the server does not say whether it
  // exists.
  if (s.code() == kTableDenied) {
    Say("no SELECT grant on table " + table, s);
    return true;
  }
  if (s.code() != kNoSuchColumn && s.code() != kColumnDenied) return Unexpected("table " + table, s);
  for (const char* c : t.columns) {
    const std::string column = table + "." + c;
    Status one = Prepare("SELECT " + std::string(c) + " FROM " + table);
    if (one.ok()) continue;
    if (one.code() == kNoSuchColumn) {
      if (table == kLogTable && std::string_view(c) == kLinkColumn) link_column_missing = true;
      Say("column " + column + " does not exist", one);
    } else if (one.code() == kColumnDenied) {
      Say("no SELECT grant on column " + column, one);
    } else {
      return Unexpected("column " + column, one);
    }
  }
  return true;
}

bool Check::CheckUpdate() {
  // Nothing is read: only the grant to write the link is asked for.
  Status s = Prepare(std::string("UPDATE ") + kLogTable + " SET " + kLinkColumn + " = NULL WHERE FALSE");
  if (s.ok()) return true;
  const std::string column = std::string(kLogTable) + "." + kLinkColumn;
  if (s.code() == kTableDenied || s.code() == kColumnDenied) {
    Say("no UPDATE grant on column " + column, s);
    return true;
  }
  // tx_read_only=1 in the data source: a dry run, which links nothing.
  if (s.code() == kReadOnlyTransaction) {
    Say("the connection is read-only, so no row can be linked", s);
    return true;
  }
  return Unexpected("the UPDATE grant on column " + column, s);
}

std::vector<std::string> Check::Run() {
  Look();
  if (prepared_) (void)db_.Exec("DEALLOCATE PREPARE tavrick_check", {});
  return missing_;
}

void Check::Look() {
  bool log_missing = false, link_column_missing = false;
  for (const TableNeeds& t : kTables) {
    bool table_missing = false;
    if (!CheckTable(t, table_missing, link_column_missing)) return;
    if (t.table == std::string_view(kLogTable)) log_missing = table_missing;
  }
  if (!log_missing && !link_column_missing && !CheckUpdate()) return;
  // All there, as far as the lists above go: the pass's statements
  // themselves have the last word.
  if (missing_.empty()) {
    for (const PassStatement& p : kPassStatements) {
      Status s = Prepare(*p.sql);
      if (!s.ok()) {
        Say(std::string(p.what) + " cannot be prepared", s);
        return;
      }
    }
  }
}

}  // namespace

std::vector<std::string> MissingForThePass(conn::Db& db) { return Check(db).Run(); }

}  // namespace tavrick::vorn
