#include "vorn/convert.h"

#include <charconv>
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

std::string FloatText(double f) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, r.ptr);
}

// The value's natural text; NULL has none.
std::string TextOf(const Value& v) {
  switch (v.kind) {
    case ValueKind::kInt: return std::to_string(v.i);
    case ValueKind::kUint: return std::to_string(v.u);
    case ValueKind::kFloat: return FloatText(v.f);
    default: return v.bytes;
  }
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

Result<std::string> ToText(const Value& v) {
  if (v.kind == ValueKind::kNull) return NullError("string");
  return TextOf(v);
}

Result<std::optional<std::string>> ToNullableText(const Value& v) {
  if (v.kind == ValueKind::kNull) return std::optional<std::string>();
  return std::optional<std::string>(TextOf(v));
}

Result<int64_t> ToInt64(const Value& v, const char* target) {
  if (v.kind == ValueKind::kNull) return NullError(target);
  if (v.kind == ValueKind::kInt) return v.i;
  std::string text = TextOf(v);
  Result<int64_t> n = ParseInt64(text);
  if (n.ok()) return n;
  return Status::Error(std::string("converting ") + KindName(v.kind) + " value " + Quote(text) +
                       " to " + target + ": " + n.status().message());
}

Status ScanError(int index, const std::string& name, const Status& cause) {
  return Status::Error(StrFormat("sql: Scan error on column index %d, name ", index) + Quote(name) +
                       ": " + cause.message());
}

}  // namespace tavrick::vorn
