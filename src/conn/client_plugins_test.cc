// Login methods the tool will not use, asked for by a real server: it names
// the method on every transport, whoever reads the server's request first.
#include <gtest/gtest.h>

#include "conn/db.h"
#include "support/private_server.h"
#include "support/recording_sink.h"
#include "support/test_db.h"

namespace tavrick::conn {
namespace {

using tavrick::testing::PrivateServer;
using tavrick::testing::RecordingSink;
using tavrick::testing::TestDb;

const char* const kPassword = "S3cret-pw!";

// The server's first PAM library runs the PAM stack in the server itself,
// with no helper program (which a server not run as root cannot start).
// The service named is one the system does not configure, so the default
// stack asks for the password: the server sends its request for the client
// method whether or not the login could succeed.
const char* const kPamLibrary = "auth_pam_v1";

// An account of `db`, on both hosts, that logs in by the server method
// `via`.
std::string AccountVia(TestDb& db, const std::string& tag, const std::string& via) {
  std::string user = db.UniqueUserName(tag);
  EXPECT_TRUE(db.CreateLeastPrivilegeUser(user, kPassword));
  for (const char* host : {"127.0.0.1", "localhost"})
    EXPECT_TRUE(db.Exec("ALTER USER '" + user + "'@'" + host + "' IDENTIFIED VIA " + via));
  return user;
}

struct Transport {
  const char* name;
  bool unix_socket;
  const char* params;
};
// Under TLS the request comes encrypted; on a unix socket the library
// often has the greeting answered before the tool gets control.
const Transport kTransports[] = {
    {"tcp", false, "tls=false"},
    {"tls", false, "tls=skip-verify"},
    {"unix socket", true, ""},
};

std::string Url(TestDb& db, const Transport& t, const std::string& more = "") {
  std::string params = std::string(t.params) + (more.empty() || !*t.params ? "" : "&") + more;
  return t.unix_socket ? db.SocketUrl(params) : db.TcpUrl(params);
}

std::string Named(const std::string& method) {
  return "this authentication plugin is not supported: \"" + method + "\"";
}

TEST(RefusedMethodTest, Ed25519AndDialogNamedOnEveryTransport) {
  TestDb db;
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db.CreateVornSchema());  // for the account's grants
  // Already installed is no error.
  ASSERT_TRUE(db.Exec("INSTALL SONAME 'auth_ed25519'"));
  ASSERT_TRUE(db.Exec(std::string("INSTALL SONAME '") + kPamLibrary + "'"));
  struct Account {
    const char* method;
    std::string user;
  } accounts[] = {
      {"client_ed25519", AccountVia(db, "ed", "ed25519 USING PASSWORD('" + std::string(kPassword) + "')")},
      {"dialog", AccountVia(db, "pam", "pam USING 'tavrick-test'")},
  };
  // Who reads the request first varies from one login to the next: a few
  // of each.
  for (const Account& a : accounts) {
    for (const Transport& t : kTransports) {
      for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(std::string(a.method) + " over " + t.name + ", attempt " + std::to_string(attempt));
        RecordingSink err;
        Result<std::unique_ptr<Db>> conn = Db::Connect(a.user, kPassword, Url(db, t), err);
        ASSERT_FALSE(conn.ok());
        EXPECT_EQ(conn.status().message(), Named(a.method));
        EXPECT_EQ(err.text(), "");
      }
    }
  }
}

// The server asks for the clear-text method only when started so. Allowed,
// the method still logs in: the password reaches the server, whose PAM
// stack turns it down.
TEST(RefusedMethodTest, ClearTextNamedUnlessAllowed) {
  PrivateServer server({std::string("--plugin-load-add=") + kPamLibrary, "--pam-use-cleartext-plugin=ON"});
  ASSERT_TRUE(server.ok());
  TestDb db(server.info());
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db.CreateVornSchema());
  std::string user = AccountVia(db, "pam", "pam USING 'tavrick-test'");
  for (const Transport& t : kTransports) {
    for (bool allowed : {false, true}) {
      SCOPED_TRACE(std::string(t.name) + (allowed ? ", allowed" : ""));
      RecordingSink err;
      Result<std::unique_ptr<Db>> conn =
          Db::Connect(user, kPassword, Url(db, t, allowed ? "allowCleartextPasswords=true" : ""), err);
      ASSERT_FALSE(conn.ok());
      if (allowed)
        EXPECT_EQ(conn.status().message().rfind("Error 1045 (28000): Access denied for user '" + user + "'", 0), 0u)
            << conn.status().message();
      else
        EXPECT_EQ(conn.status().message(), Named("mysql_clear_password"));
    }
  }
}

}  // namespace
}  // namespace tavrick::conn
