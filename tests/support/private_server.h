// A test server of one's own, for fault tests that restart or kill it: the
// shared server must stay up for the tests running next to them.
//
//   PrivateServer server;
//   ASSERT_TRUE(server.ok());
//   TestDb db(server.info());  // declare after the server: dropped first
//   ...
//   ASSERT_TRUE(server.Kill9());
//   ASSERT_TRUE(server.Restart());  // same data, port and socket
#pragma once

#include <string>
#include <vector>

#include "support/test_server.h"

namespace tavrick::testing {

class PrivateServer {
 public:
  // Starts it with tests/db/server.sh (a few seconds), with `options` passed
  // on to the server (e.g. "--innodb-rollback-on-timeout"); failing to fails
  // the test.
  explicit PrivateServer(const std::vector<std::string>& options = {});
  // Stops it and removes its folder.
  ~PrivateServer();
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  bool ok() const { return started_; }
  const TestServer& info() const { return info_; }

  // Each fails the test (with the script's output) and gives false on error.
  // Orderly stop, then start on the same port and data, down `down_seconds`
  // more in between.
  bool Restart(double down_seconds = 0);
  bool Kill9();    // SIGKILL; the folder stays for Restart()

 private:
  bool Script(const std::string& command, std::string* out, const std::vector<std::string>& options = {});

  TestServer info_;
  bool started_ = false;
};

}  // namespace tavrick::testing
