// A plain client connection to the test server, for setting up data and
// inspecting it. It uses the client library directly, not the tool's code,
// so tool faults cannot hide behind the same faults in the set-up.
#pragma once

#include <mysql.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_server.h"

namespace tavrick::testing {

using Row = std::vector<std::optional<std::string>>;  // NULL is nullopt
using Rows = std::vector<Row>;

struct Login {
  std::string user;
  std::string password;
  std::string database;  // empty: none selected
  bool tcp = false;      // TCP to 127.0.0.1:port; else the unix socket
  std::string ca;        // with tcp: TLS, verified against this CA file
};

class TestConnection {
 public:
  // Connects at once. It does not fail the test by itself: check ok().
  TestConnection(const TestServer& server, Login login);
  ~TestConnection();
  TestConnection(const TestConnection&) = delete;
  TestConnection& operator=(const TestConnection&) = delete;

  bool ok() const { return connected_; }
  unsigned connect_errno() const { return connect_errno_; }
  const std::string& connect_error() const { return connect_error_; }

  // Drops the connection and makes a new one with the same login, e.g.
  // after the server was restarted.
  bool Reconnect();

  // Run a statement; a failure fails the current test with the SQL and the
  // server's error.
  bool Exec(const std::string& sql);
  Rows Query(const std::string& sql);
  // For statements that are expected to fail: 0, or the error number (the
  // message goes to *error).
  unsigned TryExec(const std::string& sql, std::string* error = nullptr);

  // A quoted SQL string literal holding `text`.
  std::string Quote(std::string_view text);
  // The server's id for this connection (what KILL takes).
  unsigned long Id();
  // The TLS cipher in use, or empty.
  std::string Cipher();
  MYSQL* raw() { return mysql_; }

 private:
  bool Connect();
  // Runs `sql` and stores its result (if any) in *rows.
  unsigned Run(const std::string& sql, Rows* rows, std::string* error);

  TestServer server_;
  Login login_;
  MYSQL* mysql_ = nullptr;
  bool connected_ = false;
  unsigned connect_errno_ = 0;
  std::string connect_error_;
};

}  // namespace tavrick::testing
