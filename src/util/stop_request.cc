#include "util/stop_request.h"

#include <signal.h>
#include <unistd.h>

namespace tavrick {
namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

volatile sig_atomic_t stop_signal = 0;
unsigned grace = kStopGraceSeconds;

// Only async-signal-safe calls here: sigaction, raise and alarm.
void Die(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  // Inside a handler the signal is blocked: it is delivered, and fatal, as
  // the handler returns.
  raise(sig);
}

void OnStop(int sig) {
  if (stop_signal != 0) {
    Die(sig);
    return;
  }
  stop_signal = sig;
  alarm(grace);
}

void OnGraceOver(int) { Die(stop_signal); }

}  // namespace

void InstallStopHandlers(unsigned grace_seconds) {
  grace = grace_seconds;
  struct sigaction action {};
  // Restarted, not cut short: a read or write the flag interrupts goes on
  // as if nothing came; the grace period bounds it.
  action.sa_flags = SA_RESTART;
  // One handler at a time, so that two signals at once count as two.
  sigemptyset(&action.sa_mask);
  for (int sig : kStopSignals) sigaddset(&action.sa_mask, sig);
  action.sa_handler = OnGraceOver;
  sigaction(SIGALRM, &action, nullptr);
  action.sa_handler = OnStop;
  for (int sig : kStopSignals) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &action, nullptr);
  }
}

bool StopRequested() { return stop_signal != 0; }

void EndByStopSignal() {
  int sig = stop_signal;
  if (sig == 0) return;
  alarm(0);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  Die(sig);
}

}  // namespace tavrick
