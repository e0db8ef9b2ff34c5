// Date and time columns as points in time (parseTime), read in the zone the
// `loc` parameter names.
#pragma once

#include <mysql.h>

#include <string>

namespace tavrick::conn {

// "2006-01-02 15:04:05 -0700 MST" (with ".999999" when there is a fraction)
// for a date or date-time read in `loc` ("UTC", "Local" or a zone name); a
// time of day alone stays "15:04:05".
std::string TimeValueText(const MYSQL_TIME& t, const std::string& loc);

}  // namespace tavrick::conn
