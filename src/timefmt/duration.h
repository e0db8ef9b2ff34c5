// Durations as people read them: 1680h0m0s, 1h30m0s, 45s, 1.5ms.
#pragma once

#include <cstdint>
#include <string>

namespace tavrick {

// Hours, minutes and seconds, leading zero units left out and hours never
// folded into days; a fraction of a second with its trailing zeros dropped.
// Below one second the unit is ms, µs or ns. Zero is "0s"; a negative value
// has a leading minus.
std::string FormatDuration(int64_t ns);

}  // namespace tavrick
