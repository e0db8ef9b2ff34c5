// A row of a page whose "Updated log" line was written: what the page's
// transaction makes of it, and so which line follows about it.
#pragma once

#include <string>

#include "util/status.h"
#include "vorn/event_log.h"

namespace tavrick {

struct RowToLink {
  enum class State {
    kToUpdate,          // not linked yet
    kAlone,             // its update ended a transaction: goes alone, last
    kLinked,            // committed
    kChangedMeanwhile,  // another writer linked it first
    kRefused,           // its update failed (error)
  };
  const vorn::EventLog* log;
  std::string transaction;
  State state = State::kToUpdate;
  Status error;    // why it is not linked
  int doubt = -1;  // the group of updates whose commit the tool never saw
};

}  // namespace tavrick
