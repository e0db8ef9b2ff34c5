// A statement prepared on one connection, with the bindings its executions
// reuse. It lives as long as the connection.
#pragma once

#include <mysql.h>

#include <string>

#include "conn/param_binding.h"
#include "conn/result_binding.h"

namespace tavrick::conn {

struct Statement {
  std::string text;
  MYSQL_STMT* stmt = nullptr;
  ParamBinding params;
  ResultBinding result;
};

}  // namespace tavrick::conn
