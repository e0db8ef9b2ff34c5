// The start and end texts: wall-clock times at UTC+02:00.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrick {

// Reads "YYYY-MM-DD H:MM:SS" (hour of one or two digits, one or more spaces
// before it, an optional "." and digits after the seconds, ignored) and
// returns its Unix seconds at a fixed offset of two hours east of UTC.
// The day must exist in its month. Anything else gives nullopt.
std::optional<int64_t> ParseExplicitTime(std::string_view text);

}  // namespace tavrick
