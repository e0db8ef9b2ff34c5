// Duration texts of the timeout parameters, and the printed form of
// durations: whatever FormatDuration prints must read back to the same
// nanoseconds, both for a value that was read and for any 64-bit value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dsn/duration_text.h"
#include "timefmt/duration.h"

namespace {

// The printed form is the shortest: no leading zero on the first number, no
// trailing zero in a fraction.
void CheckShortest(std::string_view text) {
  if (text == "0s") return;
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  if (text.empty() || text[0] == '0') std::abort();
  const size_t dot = text.find('.');
  if (dot != std::string_view::npos) {
    size_t end = dot + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == dot + 1 || text[end - 1] == '0') std::abort();
  }
}

void RoundTrip(int64_t ns) {
  const std::string text = tavrick::FormatDuration(ns);
  CheckShortest(text);
  tavrick::Result<int64_t> back = tavrick::dsn::ParseDurationText(text);
  if (!back.ok() || *back != ns) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tavrick::Result<int64_t> got = tavrick::dsn::ParseDurationText(text);
  if (got.ok()) {
    RoundTrip(*got);
  } else if (got.status().message().rfind("time: ", 0) != 0) {
    std::abort();
  }
  if (size >= sizeof(int64_t)) {
    int64_t raw;
    std::memcpy(&raw, data, sizeof raw);
    RoundTrip(raw);
  }
  return 0;
}
