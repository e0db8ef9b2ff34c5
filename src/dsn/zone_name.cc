#include "dsn/zone_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "util/quote.h"

namespace tavrick::dsn {
namespace {

constexpr std::string_view kZoneInfoDir = "/usr/share/zoneinfo/";

// Names that would leave the zone directory, or that the file system would
// read as another name (a NUL byte ends the path early).
bool EscapesZoneDir(std::string_view name) {
  if (name[0] == '/' || name[0] == '\\') return true;
  if (name.find('\0') != std::string_view::npos) return true;
  size_t start = 0;
  while (true) {
    size_t end = name.find('/', start);
    if (name.substr(start, end - start) == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

bool IsZoneFile(const std::string& path) {
  // O_NONBLOCK: a FIFO placed in the directory must not stall the start.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  char magic[4];
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            read(fd, magic, sizeof magic) == static_cast<ssize_t>(sizeof magic) &&
            std::string_view(magic, sizeof magic) == "TZif";
  close(fd);
  return ok;
}

}  // namespace

Status CheckZoneName(std::string_view name) {
  if (name.empty() || name == "UTC" || name == "Local") return Status();
  if (EscapesZoneDir(name)) return Status::Error("invalid time zone name " + Quote(name));
  if (!IsZoneFile(std::string(kZoneInfoDir) + std::string(name))) {
    return Status::Error("unknown time zone " + std::string(name));
  }
  return Status();
}

}  // namespace tavrick::dsn
