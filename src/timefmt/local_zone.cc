/*
 * Settles the process's time zone once, then formats Unix seconds in it. InitLocalZone has to run
 * before the two formatters, which read the zone through localtime_r. A zone whose file is absent
 * or lacks the magic becomes UTC.
 */
#include "timefmt/local_zone.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "util/format.h"

namespace tavrick {
namespace {

// A zone file starts with the magic "TZif"; anything else would make the C
// library fall back to its own reading of TZ, which the rules do not allow.
bool IsZoneFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char magic[4];
  ssize_t n = ::read(fd, magic, sizeof magic);
  ::close(fd);
  // The length test also refuses files shorter than four bytes, where part of the buffer was never
  // filled.
  return n == 4 && magic[0] == 'T' && magic[1] == 'Z' && magic[2] == 'i' && magic[3] == 'f';
}

bool LocalParts(int64_t unix_seconds, struct tm* out) {
  time_t t = static_cast<time_t>(unix_seconds);
  return localtime_r(&t, out) != nullptr;
}

}  // namespace

std::string ResolveZoneFile(const char* tz) {
  std::string path;
  // An unset TZ means the system's zone, while an empty one means UTC.
  if (tz == nullptr) {
    path = "/etc/localtime";
  } else {
    std::string name = tz;
    if (!name.empty() && name[0] == ':') name.erase(0, 1);
    if (name.empty() || name == "UTC") return "";
    path = name[0] == '/' ? name : "/usr/share/zoneinfo/" + name;
  }
  return IsZoneFile(path) ? path : "";
}

void InitLocalZone(const char* tz) {
  std::string file = ResolveZoneFile(tz);
  // "UTC0" spells out its offset and needs no zone file. The leading colon marks the rest as a
  // file to load.
  std::string value = file.empty() ? "UTC0" : ":" + file;
  // The value is already a copy here, so replacing TZ is harmless even if tz points into the
  // environment.
  setenv("TZ", value.c_str(), 1);
  tzset();
}

std::string FormatLocalTime(int64_t unix_seconds) {
  struct tm tm = {};
  if (!LocalParts(unix_seconds, &tm)) return StrFormat("%lld", static_cast<long long>(unix_seconds));
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // The sign is split off first so that both parts stay positive: -12600 seconds gives 3 hours and
  // 210 % 60 = 30 minutes, written -0330.
  std::string offset = StrFormat("%c%02ld%02ld", sign, off / 3600, (off / 60) % 60);
  std::string abbrev = (tm.tm_zone && tm.tm_zone[0]) ? tm.tm_zone : offset;
  return StrFormat("%04d-%02d-%02d %02d:%02d:%02d %s %s", tm.tm_year + 1900, tm.tm_mon + 1,
                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, offset.c_str(), abbrev.c_str());
}

std::string FormatLogStamp(int64_t unix_seconds) {
  struct tm tm = {};
  // Keeps the stamp's width when the time cannot be converted, for instance when its year does not
  // fit an int.
  if (!LocalParts(unix_seconds, &tm)) return "0000/00/00 00:00:00";
  return StrFormat("%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                   tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace tavrick
