#include "vorn/page_update.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "vorn/carried_text.h"
#include "vorn/catalogue_names.h"

namespace tavrick::vorn {
namespace {

// Digits as an integer column's value arrives. Alone they bind back as
// that integer, or as text where the page came as text, which the server
// compares with the column as floating point: the statement's cast agrees
// with both while a double holds the number exactly.
template <typename T>
bool IntegerText(std::string_view id) {
  T n;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  return !id.empty() && id.size() <= 15 && ec == std::errc() && end == id.data() + id.size();
}

}  // namespace

// The plain comparisons of names go first: the server opens only the
// tables they name. The keys are those of the very table the column row
// came from, byte for byte.
const char* const kLogIdColumnQuery =
    "SELECT c.data_type, c.column_type, c.character_set_name, c.collation_name, "
    "(SELECT COUNT(*) FROM information_schema.statistics s WHERE s.table_schema = c.table_schema and "
    "s.table_name = c.table_name and binary s.table_schema = c.table_schema and binary s.table_name = c.table_name "
    "and s.column_name = c.column_name and s.non_unique = 0 and s.seq_in_index = 1 "
    "and s.sub_part is null and (SELECT COUNT(*) FROM information_schema.statistics o WHERE "
    "o.table_schema = s.table_schema and o.table_name = s.table_name and binary o.table_schema = s.table_schema "
    "and binary o.table_name = s.table_name and o.index_name = s.index_name) = 1), "
    "@@character_set_client, @@character_set_connection, (SELECT t.engine FROM information_schema.tables t "
    "WHERE t.table_schema = c.table_schema and t.table_name = c.table_name and binary t.table_schema = "
    "c.table_schema and binary t.table_name = c.table_name) from information_schema.columns c where "
    "c.table_schema = database() and c.table_name = 'vorn_access_point_log' and "
    TAVRICK_SAME_CATALOGUE_NAME("c.table_schema", "database()") " and "
    TAVRICK_SAME_CATALOGUE_NAME("c.table_name", "'vorn_access_point_log'") " and "
    "c.column_name = 'access_point_log_id'";

bool RollsBack(std::string_view engine) {
  // Only the engine the tool is tried on: any other (MyISAM, Aria, MEMORY,
  // a federated table) keeps what a failed statement wrote, or is not
  // known not to.
  return LowerName(engine) == "innodb";
}

PageUpdateShape UpdateShapeFrom(const LogIdColumn& column, std::string_view client_charset,
                                std::string_view connection_charset) {
  PageUpdateShape shape;
  shape.transactional = RollsBack(column.engine);
  shape.unique_id = column.own_key;
  shape.charset = ServerCharsetName(connection_charset);
  if (ServerCharsetName(client_charset) != shape.charset || !CarriesCharset(shape.charset)) {
    shape.unusable = "the connection's character set is " + std::string(connection_charset) + " (client " +
                     std::string(client_charset) + ")";
    return shape;
  }
  // Without a key of its own, one id may name several rows, and a count
  // of rows linked no longer says which.
  if (!column.own_key) {
    shape.unusable = "access_point_log_id is not a key of its own";
    return shape;
  }
  // A failed statement of many rows would keep the rows written before it
  // failed.
  if (!shape.transactional) {
    shape.unusable = "the log's engine (" + (column.engine.empty() ? std::string("none") : column.engine) +
                     ") cannot roll back";
    return shape;
  }
  std::string type = LowerName(column.data_type);
  if (OneOf(type, {"tinyint", "smallint", "mediumint", "int", "bigint"})) {
    shape.id = LowerName(column.column_type).find("unsigned") != std::string::npos ? LogIdCompare::kUnsigned
                                                                                 : LogIdCompare::kSigned;
  } else if (OneOf(type, {"binary", "varbinary"})) {
    shape.id = LogIdCompare::kBinary;
  } else if (OneOf(type, {"char", "varchar"}) && ServerCharsetName(column.charset) == shape.charset &&
             PlainSqlName(column.collation)) {
    shape.id = LogIdCompare::kText;
    shape.collation = column.collation;
  } else {
    shape.unusable = "access_point_log_id is " + column.column_type +
                     (column.charset.empty() ? "" : " in " + column.charset);
  }
  return shape;
}

bool FitsPageUpdate(const PageUpdateShape& shape, std::string_view log_id, std::string_view transaction) {
  if (!shape.unusable.empty() || !Carried(shape.charset, transaction)) return false;
  switch (shape.id) {
    case LogIdCompare::kSigned: return IntegerText<int64_t>(log_id);
    case LogIdCompare::kUnsigned: return IntegerText<uint64_t>(log_id);
    case LogIdCompare::kBinary:
    case LogIdCompare::kText: return Carried(shape.charset, log_id);
    case LogIdCompare::kUnsupported: break;
  }
  return false;
}

// The update names the rows it links in a user variable, cleared right
// before it and read right behind it, in the same batch.
const char* const kClearLinkedStatement = "SET @tavrick_linked = NULL";
const char* const kLinkedQuery = "SELECT @tavrick_linked";

std::string PageUpdateStatement(const PageUpdateShape& shape, size_t slots) {
  std::string id = shape.id == LogIdCompare::kSigned     ? CarriedInteger()
                   : shape.id == LogIdCompare::kUnsigned ? CarriedInteger(true)
                                                         : CarriedParam(shape.charset);
  std::string transaction = CarriedParam(shape.charset);
  // A row another session holds makes the statement give up at once
  // rather than wait: the updates one a row that follow wait for that row
  // alone, as long as the server lets them, and not twice. The server
  // reads and locks every row of the join before it writes the first (the
  // log is not the join's first table), so that failure comes before any
  // row's triggers ran.
  std::string sql = "SET STATEMENT innodb_lock_wait_timeout=0 FOR UPDATE (WITH v (n, id, transaction_id) AS (VALUES ";
  for (size_t i = 0; i < slots; ++i)
    sql += (i ? ", (" : "(") + std::to_string(i) + ", " + id + ", " + transaction + ")";
  // The rows' table first (the outer side), each log row then found by its
  // key: only the page's rows are read and locked. A row that is gone or
  // linked already leaves its slot unmatched, and is skipped.
  std::string on = shape.id == LogIdCompare::kText ? AsText("u.id", shape.charset, shape.collation) : "u.id";
  // The new value is worked out once for each row written, and with it the
  // row's slot joins the list: what the list names, the statement linked.
  sql += ") SELECT n, id, transaction_id from v where n < ?) u LEFT JOIN vorn_access_point_log l on "
         "l.access_point_log_id = " +
         on + " and l.transaction_id is null set l.transaction_id = if((@tavrick_linked := "
         "concat_ws(',', @tavrick_linked, u.n)) is null, null, " +
         AsText("u.transaction_id", shape.charset) + ")";
  return sql;
}

}  // namespace tavrick::vorn
