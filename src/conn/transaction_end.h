// How a transaction ended, as the connection handle saw it and the pass
// reads it.
#pragma once

#include "util/status.h"

namespace tavrick::conn {

// kUnknown: the COMMIT went out and no answer proved whether the server
// kept it.
enum class Outcome { kCommitted, kRolledBack, kUnknown };
struct Ended {
  Outcome outcome;
  Status status;  // why it was not committed
};

}  // namespace tavrick::conn
