// The run after the options: connect, report the look-back, work out the
// window, run the pass.
#pragma once

#include <cstdint>

#include "cli/config.h"
#include "util/sink.h"
#include "util/status.h"

namespace tavrick {

// Returns the exit status: 0 for a clean run or check, 1 when the connection
// or any statement of the pass failed or a check found something the pass
// would lack, 2 for an unreadable start or end time.
// `now_unix` is the current time in whole seconds, the end of a look-back
// window.
int RunSequence(const Config& config, bool check, Streams streams, int64_t now_unix);

// Says why the run could not connect, as a failed connection does
// ("Error [...]" on standard output, the dated line on standard error),
// and gives its status, 1.
int ConnectionFailed(Streams streams, const Status& failure);

// The status a run ends with once its lines are written: `status`, or 1
// when standard output failed (EPIPE, ENOSPC...), which is then said once
// on standard error. Lines that were lost are a failed run, whatever else
// went well: they are the only record of what it changed.
int EndRun(Streams streams, int status);

// The window from the look-back: end is now, start is end minus the
// look-back's whole seconds (truncated towards zero).
struct Window {
  int64_t start;
  int64_t end;
};
Window LookBackWindow(int64_t now_unix, int64_t look_back_ns);

}  // namespace tavrick
