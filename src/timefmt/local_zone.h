// The machine's local time zone, chosen by the TZ rules: a leading ":" is
// ignored, a path is read as a zone file, a name is looked up under
// /usr/share/zoneinfo/, an empty TZ or "UTC" means UTC, an unset TZ means
// /etc/localtime, and UTC is used silently when nothing loads. The C library
// then does the conversions.
#pragma once

#include <cstdint>
#include <string>

namespace tavrick {

// The zone file that TZ (nullptr: unset) selects, or "" for UTC.
std::string ResolveZoneFile(const char* tz);

// Points the C library's local time at the zone TZ selects. Call once at
// start, before any local time is formatted.
void InitLocalZone(const char* tz);

// "2006-01-02 15:04:05 -0700 MST": the abbreviation, or the offset again
// when the zone has none.
std::string FormatLocalTime(int64_t unix_seconds);

// "2006/01/02 15:04:05", the date and time of log lines.
std::string FormatLogStamp(int64_t unix_seconds);

}  // namespace tavrick
