// Runs the built tavrick-unifier binary and captures what it writes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavrick::testing {

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number
};

// Every member has a default, so a designated initializer may name any few.
struct RunOptions {
  // Variables to set (a value) or remove (nullopt) on top of this process's
  // environment.
  std::map<std::string, std::optional<std::string>> env = {};
  double timeout_seconds = 120;
  // Standard output goes to this file (e.g. /dev/full) instead of being
  // captured.
  std::string stdout_path = {};
};

// A monotonic clock in seconds, for deadlines.
double NowSeconds();

// This process's environment with `changes` applied, as NAME=value texts.
std::vector<std::string> BuildEnv(const std::map<std::string, std::optional<std::string>>& changes);

RunResult RunTool(const std::vector<std::string>& args, const RunOptions& options = {});

// Runs any program (argv[0] is looked up in PATH).
RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace tavrick::testing
