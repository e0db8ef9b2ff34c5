// What the run learns of the pass's failures.
#pragma once

namespace tavrick {

// Set when any statement of the pass failed, so the run can end with a
// failure status after going on as far as it could.
struct PassFailures {
  bool any = false;
};

}  // namespace tavrick
