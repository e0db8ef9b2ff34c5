#include "vorn/convert.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "util/format.h"
#include "util/quote.h"

namespace tavrick::vorn {
namespace {

using conn::Value;
using conn::ValueKind;

const char* KindName(ValueKind k) {
  switch (k) {
    case ValueKind::kNull: return "NULL";
    case ValueKind::kInt: return "integer";
    case ValueKind::kUint: return "unsigned integer";
    case ValueKind::kFloat: return "float";
    case ValueKind::kBytes: return "text";
    case ValueKind::kTime: return "time";
  }
  return "value";
}

// The value's natural text into `out`; NULL has none.
void AssignText(const Value& v, std::string& out) {
  char buf[64];
  std::to_chars_result r{buf, std::errc()};
  switch (v.kind) {
    case ValueKind::kInt: r = std::to_chars(buf, buf + sizeof buf, v.i); break;
    case ValueKind::kUint: r = std::to_chars(buf, buf + sizeof buf, v.u); break;
    case ValueKind::kFloat: r = std::to_chars(buf, buf + sizeof buf, v.f); break;
    default: out.assign(v.bytes); return;
  }
  out.assign(buf, r.ptr);
}

std::string TextOf(const Value& v) {
  std::string text;
  AssignText(v, text);
  return text;
}

Status NullError(const char* target) {
  return Status::Error(StrFormat("converting NULL to %s is unsupported", target));
}

}  // namespace

Result<int64_t> ParseInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Status::Error("invalid syntax");
  for (char c : digits)
    if (c < '0' || c > '9') return Status::Error("invalid syntax");
  // Accumulate towards the negative side, which holds one more value.
  int64_t v = 0;
  for (char c : digits) {
    int d = c - '0';
    if (v < (INT64_MIN + d) / 10) return Status::Error("value out of range");
    v = v * 10 - d;
  }
  if (negative) return v;
  if (v == INT64_MIN) return Status::Error("value out of range");
  return -v;
}

Status ReadText(const Value& v, std::string& out) {
  if (v.kind == ValueKind::kNull) return NullError("string");
  AssignText(v, out);
  return Status();
}

void ReadNullableText(const Value& v, std::optional<std::string>& out) {
  if (v.kind == ValueKind::kNull) {
    out.reset();
    return;
  }
  if (!out) out.emplace();
  AssignText(v, *out);
}

Result<std::string> ToText(const Value& v) {
  std::string text;
  Status s = ReadText(v, text);
  if (!s.ok()) return s;
  return text;
}

Result<std::optional<std::string>> ToNullableText(const Value& v) {
  std::optional<std::string> text;
  ReadNullableText(v, text);
  return text;
}

Result<int64_t> FloatToInt64(double f, bool rounded) {
  // NaN and infinities cannot come from a column; they fail like text would.
  if (std::isnan(f) || std::trunc(f) != f) return Status::Error("invalid syntax");
  // -2^63 is a double exactly; 2^63 is the first value beyond the range.
  if (!(f >= -0x1p63 && f < 0x1p63)) return Status::Error("value out of range");
  // Six significant digits show the units only below a million: above, the
  // server's rounding would be taken for the stored value.
  if (rounded && std::fabs(f) >= 1e6) return Status::Error("value rounded by the server to 6 digits");
  return static_cast<int64_t>(f);  // exact: -0.0 gives 0
}

Result<int64_t> ToInt64(const Value& v, const char* target) {
  if (v.kind == ValueKind::kNull) return NullError(target);
  if (v.kind == ValueKind::kInt) return v.i;
  // A float is converted by value, not through its text: whole seconds in a
  // DOUBLE (1700000000, whose shortest text is "1.7e+09") read as they are.
  Result<int64_t> n = v.kind == ValueKind::kBytes   ? ParseInt64(v.bytes)
                      : v.kind == ValueKind::kFloat ? FloatToInt64(v.f, v.rounded)
                                                    : ParseInt64(TextOf(v));
  if (n.ok()) return n;
  return Status::Error(std::string("converting ") + KindName(v.kind) + " value " + Quote(TextOf(v)) +
                       " to " + target + ": " + n.status().message());
}

Status ScanError(int index, const std::string& name, const Status& cause) {
  return Status::Error(StrFormat("sql: Scan error on column index %d, name ", index) + Quote(name) +
                       ": " + cause.message());
}

std::vector<std::string> TextsOf(const std::vector<conn::Value>& row) {
  std::vector<std::string> texts;
  texts.reserve(row.size());
  for (const conn::Value& v : row) {
    Result<std::string> t = ToText(v);
    texts.push_back(t.ok() ? std::move(*t) : std::string());
  }
  return texts;
}

}  // namespace tavrick::vorn
