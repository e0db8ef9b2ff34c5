// Where the throwaway database server of the tests is, and how to log in as
// its admin. tests/db/server.sh starts one and writes these settings as
// TAVRICK_TEST_DB_* variables (scripts/test.sh exports them for the suite).
#pragma once

#include <map>
#include <optional>
#include <string>

namespace tavrick::testing {

struct TestServer {
  int port = 0;                // TCP, on 127.0.0.1
  std::string socket;          // unix socket path
  std::string admin_user;
  std::string admin_password;
  std::string ca;              // CA that signed the server's certificate
  std::string other_ca;        // an unrelated CA: verification must fail
  std::string pidfile;
  std::string dir;             // the server's temp folder
};

// The server named by the environment. When a variable is missing the
// current test fails (never skips), saying how to get a server, and the
// result is empty.
std::optional<TestServer> TestServerFromEnvironment();

// The same settings from NAME=value pairs (an env file, or the environment).
// Names the missing variables in *missing.
std::optional<TestServer> TestServerFromVariables(
    const std::map<std::string, std::string>& vars, std::string* missing);

// Reads the "export NAME=value" lines that server.sh writes.
std::map<std::string, std::string> ReadEnvFile(const std::string& path);

}  // namespace tavrick::testing
