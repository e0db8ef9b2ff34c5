// The parameters of one prepared statement, bound once to buffers of the
// tool's own. Each execution copies its values into the same buffers, so
// the library needs the bindings again (and sends the parameter types to
// the server again) only when a parameter's kind changed or a text outgrew
// its buffer.
#pragma once

#include <mysql.h>

#include <span>
#include <string>
#include <vector>

#include "conn/value.h"

namespace tavrick::conn {

class ParamBinding {
 public:
  // Copies the values into the buffers. True when the bindings must be
  // handed to the library (mysql_stmt_bind_param) before the next execution.
  bool Set(std::span<const Param> params);
  // After the library took the bindings.
  void MarkBound() { bound_ = true; }
  // The library may have dropped them (a reset, a failed bind).
  void Forget() { bound_ = false; }
  MYSQL_BIND* binds() { return binds_.data(); }

 private:
  void Rebind();

  std::vector<MYSQL_BIND> binds_;
  std::vector<Param::Kind> kinds_;
  std::vector<int64_t> ints_;
  std::vector<uint64_t> uints_;
  std::vector<std::string> texts_;
  std::vector<unsigned long> lengths_;
  bool bound_ = false;
};

}  // namespace tavrick::conn
