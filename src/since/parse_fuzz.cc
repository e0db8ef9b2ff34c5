// The look-back grammar. parse never fails; beyond the sanitizers, a count
// that reads as a whole signed 64-bit number must give count x unit in
// nanoseconds, worked out here in 128 bits and clamped to the 64-bit range.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "since/parse.h"

namespace {

constexpr __int128 kSecond = 1000000000;

// The unit of the text: among the letters it holds, the one visited last.
int64_t UnitSeconds(const std::string& text) {
  int64_t seconds = 1;
  for (const auto& [letter, s] : {std::pair{'M', 31 * 86400}, std::pair{'w', 7 * 86400},
                                  std::pair{'d', 86400}, std::pair{'m', 60}, std::pair{'h', 3600}}) {
    if (text.find(letter) != std::string::npos) seconds = s;
  }
  return seconds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const int64_t got = tavrick::parse(text);

  std::string count_text;
  for (char c : text) {
    if (std::string_view("Mwdmh").find(c) == std::string_view::npos) count_text += c;
  }
  const __int128 unit = UnitSeconds(text) * kSecond;

  // strtoll as the reference reader: no leading blank, the whole text used.
  const bool starts_well = !count_text.empty() && (count_text[0] == '+' || count_text[0] == '-' ||
                                                   (count_text[0] >= '0' && count_text[0] <= '9'));
  errno = 0;
  char* end = nullptr;
  const long long count = std::strtoll(count_text.c_str(), &end, 10);
  const bool whole = starts_well && end == count_text.c_str() + count_text.size() &&
                     end != count_text.c_str() && errno == 0;

  __int128 want = unit;
  if (whole) {
    want = static_cast<__int128>(count) * unit;
    if (want > std::numeric_limits<int64_t>::max()) want = std::numeric_limits<int64_t>::max();
    if (want < std::numeric_limits<int64_t>::min()) want = std::numeric_limits<int64_t>::min();
  }
  if (want != got) std::abort();
  return 0;
}
