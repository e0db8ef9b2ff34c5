// Column conversions. The whole input, as text, is read by ParseInt64 and by
// strtoll as a reference (whole text used, no leading blank, errno for the
// range), and the two must agree. The same bytes then build typed column
// values and a row for ScanEventRow.
#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "conn/value.h"
#include "vorn/convert.h"
#include "vorn/query.h"

namespace {

using tavrick::Result;
using tavrick::conn::Value;
using tavrick::conn::ValueKind;

// Aborting makes libFuzzer report the input as a crash, and unlike assert it stays active under
// NDEBUG.
void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckParseInt64(const std::string& text) {
  Result<int64_t> got = tavrick::vorn::ParseInt64(text);
  // strtoll skips leading blanks, which the strict reading refuses, so the first character is
  // tested here: " 42" must count as a syntax error.
  const bool starts_well = !text.empty() && (text[0] == '+' || text[0] == '-' ||
                                             (text[0] >= '0' && text[0] <= '9'));
  // strtoll sets errno on a range error but does not clear it on success, so an old ERANGE would
  // be taken for this call's result.
  errno = 0;
  char* end = nullptr;
  const long long want = std::strtoll(text.c_str(), &end, 10);
  // For "-" no digits are read and end stays at the start. A NUL byte inside the text stops
  // strtoll early, so comparing with size() rejects "1\02" as well.
  const bool whole = starts_well && end != text.c_str() && end == text.c_str() + text.size();
  // Syntax is judged before range: twenty nines followed by "x" overflow strtoll too, yet must
  // give "invalid syntax".
  if (!whole) {
    Check(!got.ok() && got.status().message() == "invalid syntax");
  } else if (errno == ERANGE) {
    Check(!got.ok() && got.status().message() == "value out of range");
  } else {
    Check(got.ok() && *got == want);
  }
}

Value TakeValue(FuzzedDataProvider& in) {
  Value v;
  // The bound has to follow ValueKind: a kind numbered above 5 would never be drawn.
  v.kind = static_cast<ValueKind>(in.ConsumeIntegralInRange<int>(0, 5));
  switch (v.kind) {
    case ValueKind::kNull: break;
    case ValueKind::kInt: v.i = in.ConsumeIntegral<int64_t>(); break;
    case ValueKind::kUint: v.u = in.ConsumeIntegral<uint64_t>(); break;
    case ValueKind::kFloat:
      v.f = in.ConsumeFloatingPoint<double>();
      v.rounded = in.ConsumeBool();
      break;
    case ValueKind::kBytes:
    case ValueKind::kTime: v.bytes = in.ConsumeRandomLengthString(64); break;
  }
  return v;
}

void CheckValue(const Value& v) {
  Result<std::string> text = tavrick::vorn::ToText(v);
  Result<std::optional<std::string>> nullable = tavrick::vorn::ToNullableText(v);
  Result<int64_t> n = tavrick::vorn::ToInt64(v, "int64");
  // A nullable field accepts every kind, NULL included, so this holds before the kinds are told
  // apart.
  Check(nullable.ok());
  if (v.kind == ValueKind::kNull) {
    Check(!text.ok() && !n.ok() && !nullable->has_value());
    return;
  }
  Check(text.ok() && nullable->has_value() && **nullable == *text);
  switch (v.kind) {
    case ValueKind::kInt:
      Check(*text == std::to_string(v.i) && n.ok() && *n == v.i);
      break;
    case ValueKind::kUint:
      Check(*text == std::to_string(v.u));
      // 2^63 is the first unsigned value that must fail. The value is read only after n.ok()
      // holds.
      Check(n.ok() == (v.u <= INT64_MAX) && (!n.ok() || static_cast<uint64_t>(*n) == v.u));
      break;
    case ValueKind::kFloat: {
      // Every whole float in range converts, and exactly; a six-digit one
      // only below a million.
      bool whole = std::trunc(v.f) == v.f && v.f >= -0x1p63 && v.f < 0x1p63 && !(v.rounded && std::fabs(v.f) >= 1e6);
      // NaN differs from itself, so whole is false for it; the infinities fall to the range
      // bounds.
      Check(n.ok() == whole && (!n.ok() || static_cast<double>(*n) == v.f));
      break;
    }
    // Only kBytes and kTime arrive here, and both must read as their raw bytes.
    default: {
      Check(*text == v.bytes);
      Result<int64_t> direct = tavrick::vorn::ParseInt64(v.bytes);
      Check(n.ok() == direct.ok() && (!n.ok() || *n == *direct));
    }
  }
  if (!n.ok()) Check(n.status().message().rfind("converting ", 0) == 0);
}

void CheckRow(FuzzedDataProvider& in) {
  const size_t width = in.ConsumeIntegralInRange<size_t>(0, 7);
  std::vector<Value> row;
  // Drawn apart from width, so a row may have more or fewer values than there are column names.
  std::vector<tavrick::conn::ColumnInfo> columns(in.ConsumeIntegralInRange<size_t>(0, 7));
  for (auto& c : columns) c.name = in.ConsumeRandomLengthString(16);
  for (size_t i = 0; i < width; ++i) row.push_back(TakeValue(in));
  for (const Value& v : row) CheckValue(v);

  Result<tavrick::vorn::EventLog> e = tavrick::vorn::ScanEventRow(row, columns);
  if (!e.ok()) {
    Check(e.status().message().rfind("sql: ", 0) == 0);
    return;
  }
  // Success requires exactly six values, which also makes the indexing of row[0] to row[5] below
  // valid.
  Check(width == 6);
  Check(e->LogId == *tavrick::vorn::ToText(row[0]));
  Check(e->EventType == *tavrick::vorn::ToInt64(row[1], "int"));
  Check(e->Time == *tavrick::vorn::ToInt64(row[4], "int64"));
  Check(e->KeyholderId.has_value() == (row[2].kind != ValueKind::kNull));
  Check(e->LockId.has_value() == (row[3].kind != ValueKind::kNull));
  Check(e->TransactionId.has_value() == (row[5].kind != ValueKind::kNull));
}

}  // namespace

// The same bytes serve twice: first whole, as text, then consumed piecemeal to build a row.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckParseInt64(text);
  CheckValue(Value::Bytes(text));
  FuzzedDataProvider in(data, size);
  CheckRow(in);
  return 0;
}
