#include "conn/value.h"

#include <charconv>

namespace tavrick::conn {

Param Param::FromValue(const Value& v) {
  switch (v.kind) {
    case ValueKind::kInt: return Int(v.i);
    case ValueKind::kUint: return Uint(v.u);
    // The shortest digits that read back as the same double, which the
    // server compares with a floating-point column exactly.
    case ValueKind::kFloat: {
      char buf[32];
      std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v.f);
      return Text(std::string(buf, r.ptr));
    }
    default: return Text(v.bytes);
  }
}

}  // namespace tavrick::conn
