// SIGTERM (a service stopped, a shutdown), SIGINT (Ctrl-C) and SIGHUP ask
// the run to stop. The first of them only sets a flag: the pass sends no
// further lookup and writes no further "Updated log" line, links the rows
// whose lines are written, writes their outcome lines, and the process then
// ends by that signal (EndByStopSignal), as it would have at once. A second
// one ends the process at once, and so does the first when the grace period
// runs out (a server that no longer answers, an output nobody reads).
#pragma once

namespace tavrick {

// What the first stop signal leaves the run to finish in.
inline constexpr unsigned kStopGraceSeconds = 5;

// Catches the three signals, each unless it was ignored when the process
// started: nohup leaves SIGHUP ignored, a non-interactive shell SIGINT in
// its background jobs, and they stay so.
void InstallStopHandlers(unsigned grace_seconds = kStopGraceSeconds);

// True once a stop signal came.
bool StopRequested();

// Ends the process by the stop signal that came, if one did; returns
// otherwise.
void EndByStopSignal();

}  // namespace tavrick
