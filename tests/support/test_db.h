// A fresh database on the test server for one test, dropped afterwards,
// together with the accounts the test made for it.
//
//   TestDb db;
//   ASSERT_TRUE(db.ok());
//   ASSERT_TRUE(db.CreateVornSchema());
//   db.Exec("INSERT INTO vorn_transaction VALUES ('t1', 10, 20)");
//   RunTool({"-vorn-db-url", db.TcpUrl(), ...});
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_connection.h"
#include "support/test_server.h"
#include "support/vorn_schema.h"

namespace tavrick::testing {

class TestDb {
 public:
  // On the server named by the environment (a missing variable fails the
  // test), or on the given one (e.g. a PrivateServer's).
  TestDb();
  explicit TestDb(const TestServer& server);
  ~TestDb();
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;

  // False when the server is missing or the database could not be made; the
  // test has then failed already.
  bool ok() const { return admin_ != nullptr; }

  // A unique name, "t_" and 16 hex digits from the test's name, the pid and
  // a counter.
  const std::string& name() const { return name_; }
  const TestServer& server() const { return server_; }

  // Statements on the admin connection, with this database selected.
  // Without a database (!ok()) they fail the test and do nothing.
  bool Exec(const std::string& sql);
  Rows Query(const std::string& sql);
  unsigned TryExec(const std::string& sql, std::string* error = nullptr);
  // A query of information_schema.innodb_trx that sees the transactions as
  // they are now. The server refreshes that table only when nobody has read
  // it for 100 ms, so tests polling it at once (ctest -j) would each read a
  // copy frozen before their lock waits began; reads here take turns across
  // processes, each more than 100 ms after the last.
  Rows QueryTransactions(const std::string& sql);
  // Only when ok().
  TestConnection& admin() { return *admin_; }
  // A new connection with this database selected.
  std::unique_ptr<TestConnection> Connect(const std::string& user, const std::string& password,
                                          bool tcp = false, const std::string& ca = "");

  int Port() const { return server_.port; }
  const std::string& Socket() const { return server_.socket; }
  const std::string& AdminUser() const { return server_.admin_user; }
  const std::string& AdminPassword() const { return server_.admin_password; }
  const std::string& CaFile() const { return server_.ca; }

  // The url option text for this database: "(127.0.0.1:<port>)/<db>" and
  // "unix(<socket>)/<db>", each followed by "?" and `params` when given.
  std::string TcpUrl(std::string_view params = "") const;
  std::string SocketUrl(std::string_view params = "") const;

  bool CreateVornSchema(const VornSchemaOptions& options = {});

  // A user name no other test uses: this database's name, "_" and `tag`.
  std::string UniqueUserName(std::string_view tag) const;
  // 'user'@'127.0.0.1' and 'user'@'localhost' with only what the tool needs:
  // SELECT on the three tables and UPDATE of the log's transaction_id.
  // The accounts are dropped with the database.
  bool CreateLeastPrivilegeUser(const std::string& user, const std::string& password);
  // ALTER USER ... `clause` on both accounts CreateLeastPrivilegeUser made
  // (e.g. "WITH MAX_USER_CONNECTIONS 1", "ACCOUNT LOCK").
  bool AlterLeastPrivilegeUser(const std::string& user, const std::string& clause);
  // KILLs every connection of `user`; gives how many were killed.
  int KillConnectionsOf(const std::string& user);

 private:
  void Init();
  bool Usable();

  TestServer server_;
  std::string name_;
  std::unique_ptr<TestConnection> admin_;
  std::vector<std::string> users_;
};

}  // namespace tavrick::testing
