/*
 * Drives a separate database server through one shell script. The constructor sends start, takes
 * the script's output as the path of an env file and fills info_ from it, which the later commands
 * rely on. A script that exits nonzero fails the current test.
 */
#include "support/private_server.h"

#include <gtest/gtest.h>

#include "support/run_binary.h"

namespace tavrick::testing {

PrivateServer::PrivateServer(const std::vector<std::string>& options) {
  std::string out;
  if (!Script("start", &out, options)) return;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  std::string missing;
  auto info = TestServerFromVariables(ReadEnvFile(out), &missing);
  if (!info) {
    ADD_FAILURE() << "the env file " << out << " lacks " << missing;
    return;
  }
  info_ = *info;
  started_ = true;
}

PrivateServer::~PrivateServer() {
  if (started_) Script("stop", nullptr);
}

bool PrivateServer::Restart(double down_seconds) {
  return Script("restart", nullptr, {std::to_string(down_seconds)});
}

bool PrivateServer::Kill9() { return Script("kill9", nullptr); }

bool PrivateServer::Script(const std::string& command, std::string* out, const std::vector<std::string>& options) {
  std::vector<std::string> argv = {"bash", TAVRICK_SOURCE_DIR "/tests/db/server.sh", command};
  // start has no folder yet. For the others it comes right after the command, ahead of the
  // options: Restart(2) passes restart, the folder, then 2.000000.
  if (command != "start") argv.push_back(info_.dir);
  argv.insert(argv.end(), options.begin(), options.end());
  RunResult r = RunProgram(argv, RunOptions{{}, 150});
  if (r.status != 0) {
    ADD_FAILURE() << "tests/db/server.sh " << command << " failed (status " << r.status
                  << "):\n" << r.err;
    return false;
  }
  if (out) *out = r.out;
  return true;
}

}  // namespace tavrick::testing
