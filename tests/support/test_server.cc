/*
 * Turns the settings of the test database server into a TestServer. The environment and an env
 * file are both read into a map of names and values, and TestServerFromVariables checks such a
 * map. It returns a complete TestServer or nothing, with a text saying what is wrong; only the
 * environment variant also fails the current test.
 */
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace tavrick::testing {
namespace {

// Every name here is required, and missing ones are reported in this order.
const char* const kNames[] = {
    "TAVRICK_TEST_DB_PORT",           "TAVRICK_TEST_DB_SOCKET", "TAVRICK_TEST_DB_ADMIN_USER",
    "TAVRICK_TEST_DB_ADMIN_PASSWORD", "TAVRICK_TEST_DB_CA",     "TAVRICK_TEST_DB_OTHER_CA",
    "TAVRICK_TEST_DB_PIDFILE",        "TAVRICK_TEST_DB_DIR",
};

// Undoes the backslash quoting of bash's printf %q, which is all it uses for
// the plain paths and numbers in the file.
std::string Unquote(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

}  // namespace

std::optional<TestServer> TestServerFromVariables(
    const std::map<std::string, std::string>& vars, std::string* missing) {
  missing->clear();
  for (const char* name : kNames) {
    auto it = vars.find(name);
    // An empty value counts as missing. Names are joined by single spaces.
    if (it == vars.end() || it->second.empty()) missing->append(missing->empty() ? "" : " ").append(name);
  }
  if (!missing->empty()) return std::nullopt;
  TestServer s;
  // at() cannot throw, since every name was found above. atoi gives 0 for text that is no number,
  // which the range check below rejects.
  s.port = std::atoi(vars.at("TAVRICK_TEST_DB_PORT").c_str());
  s.socket = vars.at("TAVRICK_TEST_DB_SOCKET");
  s.admin_user = vars.at("TAVRICK_TEST_DB_ADMIN_USER");
  s.admin_password = vars.at("TAVRICK_TEST_DB_ADMIN_PASSWORD");
  s.ca = vars.at("TAVRICK_TEST_DB_CA");
  s.other_ca = vars.at("TAVRICK_TEST_DB_OTHER_CA");
  s.pidfile = vars.at("TAVRICK_TEST_DB_PIDFILE");
  s.dir = vars.at("TAVRICK_TEST_DB_DIR");
  if (s.port <= 0 || s.port > 65535) {
    *missing = "TAVRICK_TEST_DB_PORT (not a port number)";
    return std::nullopt;
  }
  return s;
}

std::optional<TestServer> TestServerFromEnvironment() {
  std::map<std::string, std::string> vars;
  for (const char* name : kNames)
    if (const char* v = std::getenv(name)) vars[name] = v;
  std::string missing;
  auto server = TestServerFromVariables(vars, &missing);
  if (!server) {
    ADD_FAILURE() << "This test needs the test database server, but " << missing
                  << " is not set. Run every test with `bash scripts/test.sh`, or start a server "
                     "with `bash tests/db/server.sh start` and load the env file it names "
                     "(`. <file>`) before running the tests.";
  }
  return server;
}

std::map<std::string, std::string> ReadEnvFile(const std::string& path) {
  std::map<std::string, std::string> vars;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // The "export " prefix is optional, and a line without '=' is skipped.
    if (line.rfind("export ", 0) == 0) line.erase(0, 7);
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Only the first '=' splits, so A=b=c gives "b=c"; a repeated name keeps its last value.
    vars[line.substr(0, eq)] = Unquote(line.substr(eq + 1));
  }
  return vars;
}

}  // namespace tavrick::testing
