#include "vorn/page_lookup.h"

#include <algorithm>
#include <optional>

#include "vorn/carried_text.h"
#include "vorn/catalogue_names.h"

namespace tavrick::vorn {
namespace {

bool IsInteger(std::string_view type) {
  return OneOf(type, {"tinyint", "smallint", "mediumint", "int", "bigint"});
}

const ColumnType* Find(const std::vector<ColumnType>& columns, std::string_view table, std::string_view column) {
  for (const ColumnType& c : columns)
    if (LowerName(c.table) == table && LowerName(c.column) == column) return &c;
  return nullptr;
}

// The catalogue shows only what the account holds a privilege on: a column
// not there may be missing, or the statements using it will be refused.
std::string NotVisible(std::string_view table, std::string_view column) {
  return std::string(table) + "." + std::string(column) +
         " is not visible to this account (not there, or no privilege on it)";
}

// How `column` (`name` of the schedule) compares with an id; `why` says
// what rules it out.
IdCompare CompareFor(const ColumnType* column, std::string_view name, const std::string& charset,
                     std::string& collation, std::string& why) {
  if (!column) {
    why = NotVisible("vorn_transaction_schedule", name);
    return IdCompare::kUnsupported;
  }
  std::string type = LowerName(column->data_type);
  if (IsInteger(type)) return IdCompare::kInteger;
  if (OneOf(type, {"binary", "varbinary", "tinyblob", "blob", "mediumblob", "longblob"})) return IdCompare::kBinary;
  if (OneOf(type, {"char", "varchar", "tinytext", "text", "mediumtext", "longtext"})) {
    if (ServerCharsetName(column->charset) != charset || !PlainSqlName(column->collation)) {
      why = column->column + " is in " + column->charset + ", the connection in " + charset;
      return IdCompare::kUnsupported;
    }
    collation = column->collation;
    return IdCompare::kText;
  }
  why = column->column + " is " + column->data_type;
  return IdCompare::kUnsupported;
}

// Against an integer column an id rides as an integer: as a text it would
// be converted to a decimal for every schedule row it meets. Only an id
// written as the server writes an integer (an optional minus, no leading
// zero, at most 18 digits) goes so: alone, the server converts such a
// constant text exactly to that number.
bool PlainInteger(std::string_view id) {
  bool minus = !id.empty() && id[0] == '-';
  if (minus) id.remove_prefix(1);
  if (id.empty() || id.size() > 18 || (id[0] == '0' && (id.size() > 1 || minus))) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

bool Fits(IdCompare compare, const std::string& charset, std::string_view id) {
  if (compare == IdCompare::kInteger) return PlainInteger(id);
  return compare != IdCompare::kUnsupported && Carried(charset, id);
}

std::string Carrier(IdCompare compare, const std::string& charset) {
  return compare == IdCompare::kInteger ? CarriedInteger() : CarriedParam(charset);
}

std::string Compared(IdCompare compare, const char* column, const std::string& charset, const std::string& collation) {
  std::string c = std::string("trans_sched.") + column + "=p." + column;
  // A text column compares in its own collation, as with a parameter.
  if (compare == IdCompare::kText)
    c = std::string("trans_sched.") + column + "=" + AsText(std::string("p.") + column, charset, collation);
  return c;
}

}  // namespace

const char* const kLookupColumnsQuery =
    "SELECT table_name, column_name, data_type, character_set_name, collation_name, "
    "@@character_set_client, @@character_set_connection, @@max_allowed_packet from information_schema.columns where "
    "table_schema = database() and " TAVRICK_SAME_CATALOGUE_NAME("table_schema", "database()") " and (("
    "table_name = 'vorn_transaction_schedule' and " TAVRICK_SAME_CATALOGUE_NAME("table_name", "'vorn_transaction_schedule'")
    " and column_name in ('access_point_id', 'user_id')) or (table_name = 'vorn_transaction' and "
    TAVRICK_SAME_CATALOGUE_NAME("table_name", "'vorn_transaction'")
    " and column_name in ('transaction_date_start', 'transaction_date_end')))";

PageLookupShape LookupShapeFrom(const std::vector<ColumnType>& columns, std::string_view client_charset,
                                std::string_view connection_charset) {
  PageLookupShape shape;
  shape.charset = ServerCharsetName(connection_charset);
  if (ServerCharsetName(client_charset) != shape.charset || !OneOf(shape.charset, {"utf8mb4", "utf8mb3", "latin1"})) {
    shape.unusable = "the connection's character set is " + std::string(connection_charset) + " (client " +
                     std::string(client_charset) + ")";
    return shape;
  }
  for (const char* name : {"transaction_date_start", "transaction_date_end"}) {
    const ColumnType* c = Find(columns, "vorn_transaction", name);
    if (!c || !IsInteger(LowerName(c->data_type))) {
      shape.unusable = c ? std::string(name) + " is " + c->data_type : NotVisible("vorn_transaction", name);
      return shape;
    }
  }
  std::string why;
  shape.lock = CompareFor(Find(columns, "vorn_transaction_schedule", "access_point_id"), "access_point_id",
                          shape.charset, shape.lock_collation, why);
  if (shape.lock != IdCompare::kUnsupported)
    shape.keyholder = CompareFor(Find(columns, "vorn_transaction_schedule", "user_id"), "user_id", shape.charset,
                                 shape.keyholder_collation, why);
  if (shape.lock == IdCompare::kUnsupported || shape.keyholder == IdCompare::kUnsupported) {
    shape.lock = shape.keyholder = IdCompare::kUnsupported;
    shape.unusable = why;
  }
  return shape;
}

bool FitsPageLookup(const PageLookupShape& shape, std::string_view lock, std::string_view keyholder) {
  return shape.unusable.empty() && Fits(shape.lock, shape.charset, lock) &&
         Fits(shape.keyholder, shape.charset, keyholder);
}

size_t SlotIndex(size_t rows) {
  size_t which = 0;
  while (which + 1 < std::size(kLookupSlots) && kLookupSlots[which] < rows) ++which;
  return which;
}

std::string PageLookupStatement(const PageLookupShape& shape, size_t slots) {
  // The rows as a table value constructor: a union of one-row selects
  // would cost the server a select per row. The ids ride as carried text
  // (vorn/carried_text.h): a prepared statement fixes the constructor's
  // column types before any value is known, and the server's cache of
  // subquery results compares the values a subquery depends on in their
  // own collation, and would take 'kh' for 'KH'. The time, and an id
  // against an integer column, ride as integers of 64 bits.
  std::string lock = Carrier(shape.lock, shape.charset);
  std::string keyholder = Carrier(shape.keyholder, shape.charset);
  std::string time = CarriedInteger();
  std::string sql = "WITH p (n, t, access_point_id, user_id) AS (VALUES ";
  for (size_t i = 0; i < slots; ++i)
    sql += (i ? ", (" : "(") + std::to_string(i) + ", " + time + ", " + lock + ", " + keyholder + ")";
  sql +=
      ") SELECT p.n, (SELECT trans.transaction_id from vorn_transaction trans left join "
      "vorn_transaction_schedule trans_sched on trans_sched.transaction_id=trans.transaction_id where "
      "trans.transaction_date_start <= p.t and trans.transaction_date_end >= p.t and " +
      Compared(shape.lock, "access_point_id", shape.charset, shape.lock_collation) + " and " +
      Compared(shape.keyholder, "user_id", shape.charset, shape.keyholder_collation) +
      " limit 1) as transaction_id from p where p.n < ? order by p.n";
  return sql;
}

}  // namespace tavrick::vorn
