/*
 * Writes each diagnostic line to the sink in one call, newline included, so that it arrives whole.
 */
#include "conn/diag.h"

#include <ctime>
#include <string>

#include "timefmt/local_zone.h"

namespace tavrick::conn {

void Diag::Log(const char* file, int line, std::string_view message) {
  std::string_view base(file);
  // Keeps what follows the last slash: "conn/db.cc" logs as "db.cc".
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  std::string text = "[mysql] " + FormatLogStamp(static_cast<int64_t>(std::time(nullptr))) + " " +
                     std::string(base) + ":" + std::to_string(line) + ": " + std::string(message) +
                     "\n";
  err_.Write(text);
}

}  // namespace tavrick::conn
