// Decoding of parameter values written with percent escapes.
#pragma once

#include <string>
#include <string_view>

#include "util/status.h"

namespace tavrick::dsn {

// "%" and two hex digits (either case) stand for that byte; "+" stands for
// a space. A "%" not followed by two hex digits is an error naming the bad
// escape, e.g. `invalid URL escape "%zz"`.
Result<std::string> PercentDecode(std::string_view text);

}  // namespace tavrick::dsn
