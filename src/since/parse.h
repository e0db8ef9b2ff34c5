// The look-back grammar of the since option: a whole number and a unit
// letter, such as "10w", "1d" or "3M".
#pragma once

#include <cstdint>
#include <string_view>

namespace tavrick {

// Returns the look-back in nanoseconds. Never fails: text that does not
// read as a count gives one whole unit (one second when it names no unit).
int64_t parse(std::string_view text);

}  // namespace tavrick
