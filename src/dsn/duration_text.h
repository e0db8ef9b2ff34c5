// Durations written as in 30s, 1m30s, 500ms or 1.5h.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/status.h"

namespace tavrick::dsn {

// Reads an optional sign and then one or more decimal numbers, each with an
// optional fraction and a unit among ns, us, µs (U+00B5 or U+03BC), ms, s, m
// and h; "0" alone needs no unit. Gives nanoseconds. Fractions of a
// nanosecond are dropped. A value outside the signed 64-bit range is an
// error.
Result<int64_t> ParseDurationText(std::string_view text);

}  // namespace tavrick::dsn
