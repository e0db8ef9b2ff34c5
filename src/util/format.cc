/*
 * Formats in two passes, one to measure and one to write; a formatting error gives an empty
 * string.
 */
#include "util/format.h"

#include <cstdarg>
#include <cstdio>

namespace tavrick {

std::string StrFormat(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  // Measuring uses up its va_list, so it runs on a copy and leaves `ap` for the writing pass.
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    // Room for the terminating NUL that vsnprintf writes, cut off again below.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap);
  return out;
}

}  // namespace tavrick
