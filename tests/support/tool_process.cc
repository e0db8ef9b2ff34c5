/*
 * Runs the tool as a child process with its standard output and error on two pipes, and gathers
 * what it writes into one stored result. The constructor spawns the child and keeps the reading
 * ends; from then on output moves only while a method is pumping, so a tool that fills a pipe
 * waits until the test reads again. Waiting for text, waiting for idleness and finishing all go
 * through the same poll round and add to the same buffers. Finishing reaps the child and marks it
 * finished, after which signals are refused.
 */
#include "support/tool_process.h"

#include "support/run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tavrick::testing {
ToolProcess::ToolProcess(const std::vector<std::string>& args,
                         const std::map<std::string, std::optional<std::string>>& env, int out_pipe_bytes) {
  // The pointer arrays point into these strings, so neither vector may change or go away before
  // the spawn.
  std::vector<std::string> env_strings = BuildEnv(env);
  std::vector<char*> env_ptrs;
  for (auto& s : env_strings) env_ptrs.push_back(s.data());
  env_ptrs.push_back(nullptr);
  std::vector<std::string> argv = {TAVRICK_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> arg_ptrs;
  for (auto& s : argv) arg_ptrs.push_back(s.data());
  arg_ptrs.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // Close-on-exec leaves the child only its copies on 1 and 2. If it also held the reading end,
  // its writes would not fail with EPIPE after CloseOutput().
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return;
  }
  if (out_pipe_bytes > 0 && fcntl(out_pipe[0], F_SETPIPE_SZ, out_pipe_bytes) < 0) {
    result_.err = std::string("F_SETPIPE_SZ: ") + std::strerror(errno);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // A process group of its own, whose parent (this test) is in another
  // group of the same session: a group that is not, once what started the
  // tests has gone, has its stop signals discarded by the kernel, and a
  // Ctrl-Z sent to the tool would do nothing.
  // The stop signals at their defaults, however the tests were started: a
  // background job of a non-interactive shell has SIGINT ignored, and the
  // tool keeps a signal ignored that it starts with.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A blocked signal mask survives exec, so it is emptied as well; otherwise a signal sent by a
  // test could stay pending in the tool.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGHUP, SIGTERM}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, arg_ptrs[0], &actions, &attr, arg_ptrs.data(), env_ptrs.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a writing end, reading would never reach end of file and Finish()
  // would not see the pipes close.
  close(out_pipe[1]);
  close(err_pipe[1]);
  fds_[0] = out_pipe[0];
  fds_[1] = err_pipe[0];
  if (rc != 0) {
    result_.err = std::string("spawn failed: ") + std::strerror(rc);
    return;
  }
  pid_ = pid;
}

ToolProcess::~ToolProcess() {
  if (pid_ > 0 && !finished_) {
    kill(pid_, SIGKILL);
    kill(pid_, SIGCONT);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : fds_)
    if (fd >= 0) close(fd);
}

// A timeout or an interrupted poll also gives true, so callers must keep their own deadline. poll
// skips negative descriptors, which lets one pipe go on after the other has closed.
bool ToolProcess::Pump(int timeout_ms) {
  pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
  if (fds_[0] < 0 && fds_[1] < 0) return false;
  int n = poll(p, 2, timeout_ms);
  if (n <= 0) return n == 0 || errno == EINTR;
  std::string* bufs[2] = {&result_.out, &result_.err};
  for (int i = 0; i < 2; ++i) {
    // A hangup can arrive with data still buffered, so the pipe is closed only once read gives
    // nothing more.
    if (fds_[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[65536];
    ssize_t got = read(fds_[i], buf, sizeof buf);
    if (got > 0) {
      bufs[i]->append(buf, static_cast<size_t>(got));
    } else {
      close(fds_[i]);
      fds_[i] = -1;
    }
  }
  return fds_[0] >= 0 || fds_[1] >= 0;
}

bool ToolProcess::WaitForOutput(const std::string& text, double timeout_seconds) {
  const double deadline = NowSeconds() + timeout_seconds;
  while (result_.out.find(text) == std::string::npos) {
    double left = deadline - NowSeconds();
    // The added millisecond keeps a remainder such as 0.4 ms from becoming a zero timeout and a
    // busy loop.
    if (left <= 0 || !Pump(static_cast<int>(left * 1000) + 1)) break;
  }
  return result_.out.find(text) != std::string::npos;
}

bool ToolProcess::CloseOutput() {
  if (pid_ <= 0 || finished_ || fds_[0] < 0 || kill(pid_, SIGSTOP) != 0) return false;
  int wstatus = 0;
  // Stopped for sure: no write of the tool is under way.
  if (waitpid(pid_, &wstatus, WUNTRACED) != pid_ || !WIFSTOPPED(wstatus)) return false;
  for (;;) {
    pollfd p{fds_[0], POLLIN, 0};
    if (poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP))) break;
    char buf[65536];
    ssize_t got = read(fds_[0], buf, sizeof buf);
    if (got <= 0) break;
    result_.out.append(buf, static_cast<size_t>(got));
  }
  close(fds_[0]);
  fds_[0] = -1;
  // Resumed only after the close, so the tool's next write already finds no reader.
  return kill(pid_, SIGCONT) == 0;
}

namespace {

// The state letter and the CPU ticks used so far, from /proc/PID/stat.
bool ReadStat(pid_t pid, char& state, long long& ticks) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  // The command name is in parentheses and may itself hold spaces or ")": in "42 (a) b) S 1" the
  // last one is the true end, and two characters on is "S".
  size_t paren = line.rfind(')');
  if (paren == std::string::npos) return false;
  std::istringstream rest(line.substr(paren + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // Fields 3 (state) to 15 (stime).
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 3) state = field[0];
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  ticks = utime + stime;
  return true;
}

}  // namespace

bool ToolProcess::WaitUntilBlocked(double timeout_seconds) {
  const double deadline = NowSeconds() + timeout_seconds;
  long long last = -1;
  double quiet_since = NowSeconds();
  while (pid_ > 0 && !finished_ && NowSeconds() < deadline) {
    // Reading here keeps a full pipe from passing for a wait on something else.
    Pump(20);
    char state = '?';
    long long ticks = 0;
    if (!ReadStat(pid_, state, ticks)) return false;
    // The first sample never equals -1, so the quiet time starts there at the earliest; any other
    // state or new CPU time restarts it.
    if (state != 'S' || ticks != last) quiet_since = NowSeconds();
    last = ticks;
    if (NowSeconds() - quiet_since >= 0.2) return true;
  }
  return false;
}

// The guards matter: kill with pid -1 would reach every process the test may signal, and a reaped
// pid may belong to another process.
bool ToolProcess::Signal(int sig) { return pid_ > 0 && !finished_ && kill(pid_, sig) == 0; }

RunResult ToolProcess::Finish(double timeout_seconds) {
  if (finished_ || pid_ <= 0) return result_;
  const double deadline = NowSeconds() + timeout_seconds;
  bool killed = false;
  for (;;) {
    double left = deadline - NowSeconds();
    if (left <= 0 && !killed) {
      kill(pid_, SIGKILL);
      kill(pid_, SIGCONT);
      killed = true;
    }
    if (!Pump(killed ? 1000 : static_cast<int>(left * 1000) + 1)) break;
  }
  int wstatus = 0;
  waitpid(pid_, &wstatus, 0);
  finished_ = true;
  if (WIFEXITED(wstatus)) result_.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus)) result_.status = 128 + WTERMSIG(wstatus);
  return result_;
}

}  // namespace tavrick::testing
