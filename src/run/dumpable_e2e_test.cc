// The running tool holds the password in its memory: it must leave no core
// dump, and other processes of its user get no /proc/PID/environ or mem.
// Each check is made on a control process (sleep) first, which must show
// the opposite: otherwise this machine cannot tell, and that part is
// skipped rather than passed.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_server.h"
#include "support/run_binary.h"

namespace tavrick {
namespace {

using testing::FakeServer;
using testing::NowSeconds;

constexpr uid_t kNobody = 65534;

// Starts `argv` in `dir` with core dumps unlimited, as `uid` unless 0.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& dir, uid_t uid) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  // Only async-signal-safe calls from here: the test process has threads.
  rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  int devnull = open("/dev/null", O_RDWR);
  if (chdir(dir.c_str()) != 0 || setrlimit(RLIMIT_CORE, &unlimited) != 0 || devnull < 0) _exit(126);
  dup2(devnull, 0);
  dup2(devnull, 1);
  dup2(devnull, 2);
  if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(126);
  execv(args[0], args.data());
  _exit(127);
}

// Waits until `ready` holds; false after ten seconds.
bool WaitUntil(const std::function<bool()>& ready) {
  for (double deadline = NowSeconds() + 10; NowSeconds() < deadline;) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string ProcText(pid_t pid, const char* file) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/" + file);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Crashes `pid` with SIGSEGV; true when it left a core (the wait status
// says so, or a file appeared in `dir`).
bool CrashLeavesCore(pid_t pid, const std::string& dir) {
  kill(pid, SIGSEGV);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  bool file = false;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") file = true;
    closedir(d);
  }
  return (WIFSIGNALED(wstatus) && WCOREDUMP(wstatus)) || file;
}

// True when a process of `uid` can read `pid`'s environment.
bool EnvironReadableAs(pid_t pid, uid_t uid) {
  std::string path = "/proc/" + std::to_string(pid) + "/environ";
  pid_t reader = fork();
  if (reader == 0) {
    char c;
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
    int fd = open(path.c_str(), O_RDONLY);
    _exit(fd >= 0 && read(fd, &c, 1) == 1 ? 0 : 1);
  }
  int wstatus = 0;
  waitpid(reader, &wstatus, 0);
  return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
}

// True when `uid` may execute `path` (the build folder may be closed to it).
bool ExecutableAs(const std::string& path, uid_t uid) {
  pid_t child = fork();
  if (child == 0) _exit(setgid(uid) == 0 && setuid(uid) == 0 && access(path.c_str(), X_OK) == 0 ? 0 : 1);
  int wstatus = 0;
  waitpid(child, &wstatus, 0);
  return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
}

class DumpableE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One never-greeting connection per tool started: the tool waits there,
    // well past the start of main.
    for (int i = 0; i < 2; ++i) server_.Connection().Hold(std::chrono::milliseconds(20000));
    ASSERT_TRUE(server_.Start());
    char tmpl[] = "/tmp/tavrick-dump.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    EmptyDir();
    rmdir(dir_.c_str());
  }
  void EmptyDir() {
    if (DIR* d = opendir(dir_.c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") unlink((dir_ + "/" + e->d_name).c_str());
      closedir(d);
    }
  }
  // Starts the tool and waits until it is connected, so main has run.
  pid_t StartTool(uid_t uid) {
    int before = server_.accepted();
    pid_t pid = Spawn({TAVRICK_BINARY, "-vorn-db-url", "(127.0.0.1:" + std::to_string(server_.port()) + ")/x",
                       "-vorn-db-username", "u", "-vorn-db-password", "core-secret"},
                      dir_, uid);
    EXPECT_TRUE(WaitUntil([&] { return server_.accepted() > before; })) << "the tool never connected";
    return pid;
  }
  pid_t StartControl(uid_t uid) {
    pid_t pid = Spawn({"/bin/sleep", "30"}, dir_, uid);
    EXPECT_TRUE(WaitUntil([&] { return ProcText(pid, "comm") == "sleep\n"; }));
    return pid;
  }

  FakeServer server_;
  std::string dir_;
};

TEST_F(DumpableE2eTest, TheRunningToolLeavesNoCoreAndHidesItsMemory) {
  int checks = 0;

  if (CrashLeavesCore(StartControl(0), dir_)) {
    EmptyDir();
    EXPECT_FALSE(CrashLeavesCore(StartTool(0), dir_)) << "the tool's crash left a core dump";
    ++checks;
  } else {
    std::cerr << "core dumps are not written here (/proc/sys/kernel/core_pattern): "
              << "the core part is skipped\n";
  }

  if (geteuid() == 0 && ExecutableAs(TAVRICK_BINARY, kNobody)) {
    pid_t control = StartControl(kNobody);
    bool control_readable = EnvironReadableAs(control, kNobody);
    kill(control, SIGKILL);
    waitpid(control, nullptr, 0);
    EXPECT_TRUE(control_readable) << "a process of the same user could not read a plain one's environ";
    pid_t tool = StartTool(kNobody);
    EXPECT_FALSE(EnvironReadableAs(tool, kNobody)) << "another process of the tool's user read its environ";
    kill(tool, SIGKILL);
    waitpid(tool, nullptr, 0);
    ++checks;
  } else {
    std::cerr << "not root, or the tool is not executable by nobody: the environ part is skipped\n";
  }

  if (checks == 0) GTEST_SKIP() << "neither a core dump nor another user's view can be observed here";
}

}  // namespace
}  // namespace tavrick
