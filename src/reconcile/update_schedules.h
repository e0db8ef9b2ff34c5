// The reconciliation pass: pages through the window's log rows, newest
// first, and links every open row to the transaction that covers it.
#pragma once

#include <cstdint>
#include <vector>

#include "reconcile/pass_failures.h"
#include "reconcile/pump.h"
#include "util/sink.h"
#include "vorn/event_log.h"
#include "vorn/store.h"

namespace tavrick {

// Runs the pass over [start, end]. It stops early when the output fails.
void updateSchedules(vorn::Store& store, Sink& out, int64_t start, int64_t end, PassFailures& failures);

// Handles one page alone, nothing overlapped with it: its lookups and
// lines, its rows linked, the outcome and last-event lines; true when at
// least one row found a transaction. The pass hands each of its pages to
// the pump's own handleEvents, which overlaps them (pump.h).
bool handleEvents(vorn::Store& store, Sink& out, const std::vector<vorn::EventLog>& page,
                  PassFailures& failures);

}  // namespace tavrick
