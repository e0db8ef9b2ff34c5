// The parameters after the "?" of a data source.
#pragma once

#include <string_view>

#include "dsn/dsn.h"
#include "util/status.h"

namespace tavrick::dsn {

// Applies "key=value&key=value..." to `cfg` from left to right; items
// without "=" are skipped, so a later duplicate wins. Stops at the first bad
// value with its error. Checks that involve several keys are left to the
// caller.
Status ApplyDsnParams(std::string_view text, DsnConfig& cfg);

}  // namespace tavrick::dsn
