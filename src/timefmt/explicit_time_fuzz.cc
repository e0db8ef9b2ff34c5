// The start and end texts. A text that reads must name, at UTC+02:00, the
// calendar fields it was written with: the result is turned back into a date
// by the C library's own UTC conversion and compared field by field.
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "timefmt/explicit_time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::optional<int64_t> got = tavrick::ParseExplicitTime(text);
  if (!got) return 0;

  // What was accepted has the fixed layout, so the fields are where sscanf
  // finds them; the fraction after the seconds is ignored.
  int year, month, day, hour, minute, second, used = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                  &second, &used) != 6 ||
      text.find('\0') != std::string::npos)
    std::abort();
  if (static_cast<size_t>(used) != text.size() && text[used] != '.') std::abort();

  const time_t local = static_cast<time_t>(*got + 2 * 3600);
  tm fields{};
  if (gmtime_r(&local, &fields) == nullptr) std::abort();
  if (fields.tm_year + 1900 != year || fields.tm_mon + 1 != month || fields.tm_mday != day ||
      fields.tm_hour != hour || fields.tm_min != minute || fields.tm_sec != second)
    std::abort();
  return 0;
}
