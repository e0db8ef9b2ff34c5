#include "conn/value.h"

namespace tavrick::conn {

Param Param::FromValue(const Value& v) {
  switch (v.kind) {
    case ValueKind::kInt: return Int(v.i);
    case ValueKind::kUint: return Uint(v.u);
    default: return Text(v.bytes);
  }
}

}  // namespace tavrick::conn
