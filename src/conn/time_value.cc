/*
 * Writes a date-time as text with its zone offset and zone name, leaving the calendar work to the
 * C library. TZ is swapped for the wanted zone, mktime turns the wall-clock fields into an
 * instant, and localtime_r turns that back into fields with the offset in force at that moment.
 */
#include "conn/time_value.h"

#include <cstdlib>
#include <ctime>
#include <optional>

#include "util/format.h"

namespace tavrick::conn {
namespace {

// Runs `f` with the C library's local zone set to `loc`, then puts the
// process's own zone back. The tool has one thread, so nothing else can see
// the swap.
template <typename F>
void InZone(const std::string& loc, F f) {
  const char* old = std::getenv("TZ");
  // Copied, because setenv may overwrite the string that getenv points to.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  if (loc != "Local") {
    std::string tz = loc == "UTC" ? "UTC0" : ":/usr/share/zoneinfo/" + loc;
    setenv("TZ", tz.c_str(), 1);
    tzset();
  }
  f();
  if (loc != "Local") {
    // A TZ that was unset is removed, not set empty, since empty would mean UTC.
    if (saved) setenv("TZ", saved->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
}

}  // namespace

std::string TimeValueText(const MYSQL_TIME& t, const std::string& loc) {
  if (t.time_type == MYSQL_TIMESTAMP_TIME)
    return StrFormat("%s%02u:%02u:%02u", t.neg ? "-" : "", t.hour, t.minute, t.second);
  std::string text;
  InZone(loc, [&] {
    struct tm tm = {};
    tm.tm_year = static_cast<int>(t.year) - 1900;
    tm.tm_mon = static_cast<int>(t.month) - 1;
    tm.tm_mday = static_cast<int>(t.day);
    tm.tm_hour = static_cast<int>(t.hour);
    tm.tm_min = static_cast<int>(t.minute);
    tm.tm_sec = static_cast<int>(t.second);
    // -1 lets mktime decide from the zone's rules whether daylight saving applies.
    tm.tm_isdst = -1;
    time_t when = mktime(&tm);
    struct tm local = {};
    localtime_r(&when, &local);
    long off = local.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // An offset of -12600 seconds gives "-0330".
    std::string offset = StrFormat("%c%02ld%02ld", sign, off / 3600, (off / 60) % 60);
    std::string fraction = t.second_part ? StrFormat(".%06lu", t.second_part) : "";
    // Built before the zone is put back: tm_zone points to library storage that the next tzset may
    // replace.
    text = StrFormat("%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec) +
           fraction + " " + offset + " " + (local.tm_zone && local.tm_zone[0] ? local.tm_zone : offset);
  });
  return text;
}

}  // namespace tavrick::conn
