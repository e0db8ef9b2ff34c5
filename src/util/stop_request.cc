#include "util/stop_request.h"

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace tavrick {
namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Lock-free atomics: safe in a handler, and seen by the waiting thread.
std::atomic<int> stop_signal{0};
std::atomic<int> signals_seen{0};
std::atomic<int64_t> first_at_ms{0};
unsigned grace = kStopGraceSeconds;
unsigned last = kStopLastSeconds;
// Posted at every stop signal and by WakeStopWait: wakes WaitForStopBound.
sem_t wake;
struct WakeInit {
  WakeInit() { sem_init(&wake, 0, 0); }
} wake_init;

int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Only async-signal-safe calls here: sigaction, raise, alarm,
// clock_gettime and sem_post.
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
  int seen = signals_seen.load();
  if (seen >= 2) {
    Die(sig);
    return;
  }
  stop_signal.store(sig);
  if (seen == 0) {
    first_at_ms.store(MonotonicMs());
    alarm(last);
  }
  signals_seen.store(seen + 1);
  sem_post(&wake);
}

void OnLastBound(int) { Die(stop_signal.load()); }

}  // namespace

void InstallStopHandlers(unsigned grace_seconds, unsigned last_seconds) {
  grace = grace_seconds;
  last = last_seconds;
  struct sigaction action {};
  // Restarted, not cut short: a read or write the flag interrupts goes on
  // as if nothing came; the bounds end it.
  action.sa_flags = SA_RESTART;
  // One handler at a time, so that two signals at once count as two.
  sigemptyset(&action.sa_mask);
  for (int sig : kStopSignals) sigaddset(&action.sa_mask, sig);
  action.sa_handler = OnLastBound;
  sigaction(SIGALRM, &action, nullptr);
  action.sa_handler = OnStop;
  for (int sig : kStopSignals) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &action, nullptr);
  }
}

bool StopRequested() { return stop_signal.load() != 0; }

bool WaitForStopBound(const std::atomic<bool>& cancelled) {
  for (;;) {
    if (cancelled.load()) return false;
    int seen = signals_seen.load();
    if (seen >= 2) return true;
    if (seen == 0) {
      while (sem_wait(&wake) != 0 && errno == EINTR) {
      }
      continue;
    }
    int64_t deadline = first_at_ms.load() + static_cast<int64_t>(grace) * 1000;
    timespec until{static_cast<time_t>(deadline / 1000), static_cast<long>(deadline % 1000) * 1000000L};
    if (sem_clockwait(&wake, CLOCK_MONOTONIC, &until) != 0 && errno == ETIMEDOUT) return !cancelled.load();
  }
}

void WakeStopWait() { sem_post(&wake); }

void EndByStopSignal() {
  int sig = stop_signal.load();
  if (sig == 0) return;
  alarm(0);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  Die(sig);
}

std::thread ThreadAwayFromStopSignals(std::function<void()> run) {
  // The thread inherits the mask it is started with.
  sigset_t block, old;
  sigemptyset(&block);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGALRM, SIGTSTP}) sigaddset(&block, sig);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  std::thread thread(std::move(run));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return thread;
}

}  // namespace tavrick
