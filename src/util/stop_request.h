// SIGTERM (a service stopped, a shutdown), SIGINT (Ctrl-C) and SIGHUP ask
// the run to stop. The first of them only sets a flag: the pass sends no
// further lookup and writes no further "Updated log" line, links the rows
// whose lines are written, writes their outcome lines, and the process then
// ends by that signal (EndByStopSignal), as it would have at once.
//
// Finishing is bounded. Once the grace period is over, or at a second
// signal, the run ends the session it waits on (WaitForStopBound, in a
// thread of its own, tells when) and writes the lines that the rows left
// unlinked need. A third signal ends the process at once, and so does the
// last bound, whatever the run is doing then (an output nobody reads).
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace tavrick {

// What the first stop signal leaves the run to finish in, in seconds.
inline constexpr unsigned kStopGraceSeconds = 5;
// When the process ends by the signal at the latest: well within the
// service's stop timeout (30 s), after which it would be killed.
inline constexpr unsigned kStopLastSeconds = 20;

// Catches the three signals, each unless it was ignored when the process
// started: nohup leaves SIGHUP ignored, a non-interactive shell SIGINT in
// its background jobs, and they stay so.
void InstallStopHandlers(unsigned grace_seconds = kStopGraceSeconds, unsigned last_seconds = kStopLastSeconds);

// True once a stop signal came.
bool StopRequested();

// For a thread of its own (with the stop signals blocked there): waits
// until the grace period after the first stop signal is over or a second
// signal came, and gives true; gives false once `cancelled` is set and
// WakeStopWait called.
bool WaitForStopBound(const std::atomic<bool>& cancelled);
void WakeStopWait();

// Starts a thread that none of the signals above reaches, nor the last
// bound's alarm or Ctrl-Z: they stay with the pass's thread, which alone
// acts on them (Ctrl-Z is held back there while a transaction is open, and
// would otherwise stop the process through another thread).
std::thread ThreadAwayFromStopSignals(std::function<void()> run);
// Ends the process by the stop signal that came last, if one did; returns
// otherwise.
void EndByStopSignal();

}  // namespace tavrick
