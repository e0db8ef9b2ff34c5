// The process configuration, filled once from the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/sink.h"

namespace tavrick {

struct Config {
  std::string dbUrl;
  std::string dbUsername;
  std::string dbPassword;
  int64_t lookBack = 0;  // nanoseconds
  std::string startText;
  std::string endText;
};

struct InitOutcome {
  bool check = false;
  bool help = false;
  // Whether -vorn-db-password was on the command line, an empty value
  // included: only then is no password file read.
  bool password_given = false;
  // Set when the option parser ended the run: 2 after an option error, 0
  // after -h. The parser has already written its message and the usage text.
  std::optional<int> exit_status;
};

// Defines the options, parses argv[1..argc) into `config` and returns
// (check, help). The password's bytes in argv are overwritten once copied,
// so other local users cannot read it from the process list.
InitOutcome initConfig(int argc, char** argv, Config& config, Streams streams);

// The help text, on `out`.
void printHelp(Sink& out);
// The usage text, on `err`.
void Usage(Sink& err);

}  // namespace tavrick
