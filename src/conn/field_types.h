// How the tool groups the server's column types.
#pragma once

#include <mysql.h>

namespace tavrick::conn {

inline bool IsIntegerType(int t) {
  return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_LONG ||
         t == MYSQL_TYPE_INT24 || t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_YEAR;
}

inline bool IsTemporalType(int t) {
  return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP ||
         t == MYSQL_TYPE_TIME || t == MYSQL_TYPE_NEWDATE;
}

}  // namespace tavrick::conn
