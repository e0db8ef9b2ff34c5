// Conversions of column values into EventLog fields, by the type the column
// arrived in. Text is read as an integer strictly: an optional sign and
// digits only, within the signed 64-bit range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conn/value.h"
#include "util/status.h"

namespace tavrick::vorn {

// A text field: integers give their decimal digits, bytes themselves.
Result<std::string> ToText(const conn::Value& v);
// Each value of a row as text; NULL, and what does not convert, as "".
std::vector<std::string> TextsOf(const std::vector<conn::Value>& row);
// A nullable text field: NULL is absent.
Result<std::optional<std::string>> ToNullableText(const conn::Value& v);
// The same two, written into a field that may already hold a value: a
// page's rows are read without extra copies.
Status ReadText(const conn::Value& v, std::string& out);
void ReadNullableText(const conn::Value& v, std::optional<std::string>& out);
// An integer field; `target` ("int" or "int64") names it in errors.
Result<int64_t> ToInt64(const conn::Value& v, const char* target);

// Base-10 signed 64-bit reading; the error is "invalid syntax" or
// "value out of range".
Result<int64_t> ParseInt64(std::string_view text);

// A float column's value as an integer: a whole number within the signed
// 64-bit range converts exactly; a fraction or NaN is "invalid syntax", a
// value beyond the range "value out of range". `rounded` (the text protocol's
// six-digit FLOAT) fails from a million up, where the digits are not known.
Result<int64_t> FloatToInt64(double f, bool rounded = false);

// "sql: Scan error on column index %d, name %q: %w"
Status ScanError(int index, const std::string& name, const Status& cause);

}  // namespace tavrick::vorn
