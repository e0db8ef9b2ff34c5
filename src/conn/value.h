// Column values as they arrive from the server, and statement parameters.
#pragma once

#include <cstdint>
#include <string>

namespace tavrick::conn {

enum class ValueKind { kNull, kInt, kUint, kFloat, kBytes, kTime };

// One column of one row, typed by the column as it arrived: integer
// columns as 64-bit integers, text, decimal and blob columns as bytes.
struct Value {
  ValueKind kind = ValueKind::kNull;
  int64_t i = 0;      // kInt
  uint64_t u = 0;     // kUint
  double f = 0;       // kFloat
  // kFloat as the text protocol sends a FLOAT without a fixed scale: the
  // server rounded it to six significant digits, so digits beyond those
  // are not known.
  bool rounded = false;
  std::string bytes;  // kBytes, and the text form of kTime

  static Value Null() { return Value{}; }
  static Value Int(int64_t v) { Value x; x.kind = ValueKind::kInt; x.i = v; return x; }
  static Value Uint(uint64_t v) { Value x; x.kind = ValueKind::kUint; x.u = v; return x; }
  static Value Bytes(std::string v) {
    Value x;
    x.kind = ValueKind::kBytes;
    x.bytes = std::move(v);
    return x;
  }
};

struct ColumnInfo {
  std::string name;  // table.column with columnsWithAlias
  int type = 0;      // the server's field type
  unsigned decimals = 0;  // the scale; 31 or more: none fixed
  bool is_unsigned = false;
};

// A statement parameter: signed integers travel as 8-byte integers, texts
// as length-prefixed strings.
struct Param {
  enum class Kind { kInt, kUint, kText } kind = Kind::kInt;
  int64_t i = 0;
  uint64_t u = 0;
  std::string text;

  static Param Int(int64_t v) { Param p; p.kind = Kind::kInt; p.i = v; return p; }
  static Param Uint(uint64_t v) { Param p; p.kind = Kind::kUint; p.u = v; return p; }
  static Param Text(std::string v) {
    Param p;
    p.kind = Kind::kText;
    p.text = std::move(v);
    return p;
  }
  // The same value in the type it arrived in, for binding it back.
  static Param FromValue(const Value& v);
};

}  // namespace tavrick::conn
