/*
 * Turns the text-protocol result of a statement into typed values, one row at a time. Start takes
 * the result off the session's connection and notes its columns, Next overwrites one shared row
 * with the converted columns, and Close frees the result. Rows are streamed rather than stored, so
 * the connection cannot take another statement until they are all read or the cursor is closed.
 */
#include "conn/text_rows.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "conn/field_types.h"
#include "conn/result_binding.h"
#include "conn/session.h"
#include "conn/time_value.h"

namespace tavrick::conn {
namespace {

// The scale the server reports for a FLOAT or DOUBLE declared without one.
constexpr unsigned kNoFixedScale = 31;

}  // namespace

Value ValueFromText(const ColumnInfo& column, const char* data, unsigned long length, bool parse_time,
                    const std::string& loc) {
  // A null pointer is SQL NULL; an empty string has a pointer and length 0 and goes on below.
  if (data == nullptr) return Value::Null();
  std::string text(data, length);
  // The server writes integer columns as plain decimal digits.
  if (IsIntegerType(column.type)) {
    // Signed parsing would clamp a value such as 18446744073709551615 to 9223372036854775807.
    if (column.is_unsigned) return Value::Uint(std::strtoull(text.c_str(), nullptr, 10));
    return Value::Int(std::strtoll(text.c_str(), nullptr, 10));
  }
  if (column.type == MYSQL_TYPE_FLOAT || column.type == MYSQL_TYPE_DOUBLE) {
    Value v;
    v.kind = ValueKind::kFloat;
    v.f = std::strtod(text.c_str(), nullptr);
    // A FLOAT with a fixed scale is written with all its digits; one
    // without comes rounded to six significant digits (1234567 as 1234570).
    v.rounded = column.type == MYSQL_TYPE_FLOAT && column.decimals >= kNoFixedScale;
    return v;
  }
  if (parse_time && IsTemporalType(column.type) && column.type != MYSQL_TYPE_TIME) {
    // The same point in time as the binary format gives.
    MYSQL_TIME t{};
    t.time_type = column.type == MYSQL_TYPE_DATE ? MYSQL_TIMESTAMP_DATE : MYSQL_TIMESTAMP_DATETIME;
    unsigned long fraction = 0;
    // The count of fields read tells the forms apart: 3 for a date, 6 for a date-time, 7 with a
    // fraction. Fewer than 3 leaves the text as bytes.
    int n = std::sscanf(text.c_str(), "%4u-%2u-%2u %2u:%2u:%2u.%6lu", &t.year, &t.month, &t.day, &t.hour,
                        &t.minute, &t.second, &fraction);
    if (n >= 3) {
      // Scales the digits after the point to microseconds: ".25" reads as 25 and is multiplied by
      // 10 four times, giving 250000.
      size_t dot = text.find('.');
      if (n == 7 && dot != std::string::npos)
        for (size_t digits = text.size() - dot - 1; digits < 6; ++digits) fraction *= 10;
      t.second_part = n == 7 ? fraction : 0;
      Value v = Value::Bytes(TimeValueText(t, loc));
      v.kind = ValueKind::kTime;
      return v;
    }
  }
  return Value::Bytes(std::move(text));
}

Result<std::unique_ptr<Rows>> TextRows::Start(Session& session, const dsn::DsnConfig& config) {
  MYSQL* m = session.mysql();
  MYSQL_RES* res = mysql_use_result(m);
  if (!res) {
    // No result is a failure only if the statement has columns; otherwise, as after an UPDATE, the
    // cursor starts out finished.
    if (mysql_field_count(m) != 0) return session.Failure(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
    std::unique_ptr<TextRows> rows(new TextRows(session, nullptr));
    rows->done_ = true;
    return std::unique_ptr<Rows>(std::move(rows));
  }
  std::unique_ptr<TextRows> rows(new TextRows(session, res));
  rows->parse_time_ = config.parseTime;
  rows->loc_ = config.loc;
  unsigned n = mysql_num_fields(res);
  MYSQL_FIELD* fields = mysql_fetch_fields(res);
  for (unsigned i = 0; i < n; ++i) rows->columns_.push_back(ColumnFor(fields[i], config));
  rows->row_.resize(n);
  return std::unique_ptr<Rows>(std::move(rows));
}

bool TextRows::Next() {
  if (done_ || !res_) return false;
  MYSQL_ROW r = mysql_fetch_row(res_);
  if (!r) {
    done_ = true;
    MYSQL* m = session_.mysql();
    // A null row means the end or a failed read, and only the error number tells which, so a
    // caller must check Err() once Next() returns false.
    if (mysql_errno(m) != 0) err_ = session_.Failure(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
    return false;
  }
  unsigned long* lengths = mysql_fetch_lengths(res_);
  for (size_t i = 0; i < row_.size(); ++i) row_[i] = ValueFromText(columns_[i], r[i], lengths[i], parse_time_, loc_);
  return true;
}

void TextRows::Close() {
  if (!res_) return;
  mysql_free_result(res_);  // reads and drops unread rows
  res_ = nullptr;
}

}  // namespace tavrick::conn
