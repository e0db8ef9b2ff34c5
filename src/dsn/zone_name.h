// Time-zone names as given in the `loc` parameter.
#pragma once

#include <string_view>

#include "util/status.h"

namespace tavrick::dsn {

// "UTC" and "Local" always exist, and the empty name means UTC. Any other
// name must be a zone file under /usr/share/zoneinfo/: a relative path
// without ".." elements whose file starts as a zone file does.
Status CheckZoneName(std::string_view name);

}  // namespace tavrick::dsn
