// Argument vectors: the input split at NUL bytes, one argument each, after a
// program name. initConfig overwrites password bytes in place, so it gets
// writable copies, as the process's own argv would be.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/config.h"

namespace {

struct Run {
  tavrick::Config config;
  tavrick::InitOutcome outcome;
  tavrick::StringSink out, err;
};

void Init(std::vector<std::string>& args, Run& run) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  run.outcome = tavrick::initConfig(static_cast<int>(args.size()), argv.data(), run.config,
                                    tavrick::Streams{run.out, run.err});
  // The parser speaks only on its error stream, and only when it ends the run.
  if (!run.out.text().empty()) std::abort();
  if (run.outcome.exit_status.has_value() == run.err.text().empty()) std::abort();
  if (run.outcome.exit_status && *run.outcome.exit_status != 0 && *run.outcome.exit_status != 2)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args = {"tavrick-unifier", ""};
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  std::vector<std::string> original = args;

  Run first;
  Init(args, first);
  for (size_t i = 0; i < args.size(); ++i) {
    // Scrubbing replaces bytes: every argument keeps its length up to its NUL.
    if (args[i].size() != original[i].size() || args[i].find('\0') != std::string::npos) std::abort();
  }

  // Only password bytes changed: the scrubbed vector reads the same, with a
  // password of as many 'x' as the real one had.
  Run second;
  Init(args, second);
  if (first.outcome.exit_status != second.outcome.exit_status ||
      first.outcome.check != second.outcome.check || first.outcome.help != second.outcome.help ||
      first.err.text() != second.err.text())
    std::abort();
  const tavrick::Config& a = first.config;
  const tavrick::Config& b = second.config;
  if (a.dbUrl != b.dbUrl || a.dbUsername != b.dbUsername || a.lookBack != b.lookBack ||
      a.startText != b.startText || a.endText != b.endText ||
      b.dbPassword != std::string(a.dbPassword.size(), 'x'))
    std::abort();
  return 0;
}
