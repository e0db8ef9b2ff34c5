/*
 * Gives a test its own database on the server and removes it afterwards. Init() creates it over a
 * short-lived connection and then keeps admin_, which has it selected; a null admin_ means the
 * set-up failed, and Usable() reports that as a test failure before the pointer is used.
 * CreateLeastPrivilegeUser() notes its accounts in users_, because they belong to the server and
 * would outlive the database; the destructor removes them first.
 */
#include "support/test_db.h"

#include <errmsg.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <thread>

namespace tavrick::testing {
namespace {

std::string UniqueDatabaseName() {
  static std::atomic<unsigned> counter{0};
  std::string test = "none";
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
    test = std::string(info->test_suite_name()) + "." + info->name();
  // The pid separates test processes and the counter separates databases within one. Hashing gives
  // 18 characters, t_ and 16 hex digits, however long the test's name is.
  std::string key = test + "/" + std::to_string(getpid()) + "/" + std::to_string(counter++);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016zx", std::hash<std::string>{}(key));
  return std::string("t_") + hex;
}

}  // namespace

TestDb::TestDb() {
  auto server = TestServerFromEnvironment();
  if (!server) return;
  server_ = *server;
  Init();
}

TestDb::TestDb(const TestServer& server) : server_(server) { Init(); }

void TestDb::Init() {
  name_ = UniqueDatabaseName();
  TestConnection setup(server_, Login{server_.admin_user, server_.admin_password, "", false, ""});
  if (!setup.ok()) {
    ADD_FAILURE() << "cannot connect to the test server at " << server_.socket << ": error "
                  << setup.connect_errno() << ": " << setup.connect_error();
    return;
  }
  if (!setup.Exec("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4")) return;
  // The admin connection selects the database, also when it reconnects.
  admin_ = std::make_unique<TestConnection>(
      server_, Login{server_.admin_user, server_.admin_password, name_, false, ""});
  if (!admin_->ok()) {
    ADD_FAILURE() << "cannot connect to the new database " << name_ << ": "
                  << admin_->connect_error();
    // With admin_ null the destructor returns at once, so the new database has to go here.
    setup.Exec("DROP DATABASE `" + name_ + "`");
    admin_.reset();
  }
}

bool TestDb::Usable() {
  if (!admin_) ADD_FAILURE() << "the test database was not set up";
  return admin_ != nullptr;
}

bool TestDb::Exec(const std::string& sql) { return Usable() && admin_->Exec(sql); }

Rows TestDb::Query(const std::string& sql) { return Usable() ? admin_->Query(sql) : Rows{}; }

// InnoDB answers queries on its transaction tables from a cache, which it refreshes only when they
// have not been read for 100 ms. Callers therefore queue on one lock file, across processes too,
// and each waits 120 ms while holding it before it reads.
Rows TestDb::QueryTransactions(const std::string& sql) {
  if (!Usable()) return {};
  const std::string path = server_.dir + "/innodb-trx.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
  if (fd >= 0) ::flock(fd, LOCK_EX);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  Rows rows = admin_->Query(sql);
  // Closing the file releases the lock, so the next caller's wait starts only after this read.
  if (fd >= 0) ::close(fd);
  return rows;
}

unsigned TestDb::TryExec(const std::string& sql, std::string* error) {
  // A nonzero code, so that a missing database does not pass for success.
  return Usable() ? admin_->TryExec(sql, error) : CR_UNKNOWN_ERROR;
}

TestDb::~TestDb() {
  if (!admin_) return;
  // A test may have restarted or killed the server: use a new connection
  // when the old one is gone, and leave a server that is down alone.
  if (mysql_ping(admin_->raw()) != 0 && !admin_->Reconnect()) {
    std::cerr << "note: database " << name_ << " not dropped: " << admin_->connect_error()
              << "\n";
    return;
  }
  for (const auto& user : users_) {
    // Dropping an account leaves its open sessions running, and their metadata locks could hold up
    // the DROP DATABASE below.
    KillConnectionsOf(user);
    admin_->Exec("DROP USER IF EXISTS " + admin_->Quote(user) + "@'127.0.0.1', " +
                 admin_->Quote(user) + "@'localhost'");
  }
  admin_->Exec("DROP DATABASE IF EXISTS `" + name_ + "`");
}

std::unique_ptr<TestConnection> TestDb::Connect(const std::string& user,
                                                const std::string& password, bool tcp,
                                                const std::string& ca) {
  return std::make_unique<TestConnection>(server_, Login{user, password, name_, tcp, ca});
}

std::string TestDb::TcpUrl(std::string_view params) const {
  std::string url = "(127.0.0.1:" + std::to_string(server_.port) + ")/" + name_;
  if (!params.empty()) url.append("?").append(params);
  return url;
}

std::string TestDb::SocketUrl(std::string_view params) const {
  std::string url = "unix(" + server_.socket + ")/" + name_;
  if (!params.empty()) url.append("?").append(params);
  return url;
}

bool TestDb::CreateVornSchema(const VornSchemaOptions& options) {
  for (const auto& sql : VornSchemaStatements(options))
    if (!Exec(sql)) return false;
  return true;
}

std::string TestDb::UniqueUserName(std::string_view tag) const {
  // Accounts are server-wide, so the database's name as prefix keeps tests that run side by side
  // apart.
  return name_ + "_" + std::string(tag);
}

bool TestDb::CreateLeastPrivilegeUser(const std::string& user, const std::string& password) {
  if (!Usable()) return false;
  const std::string u = admin_->Quote(user), pw = admin_->Quote(password);
  const std::string accounts = u + "@'127.0.0.1', " + u + "@'localhost'";
  const std::string db = "`" + name_ + "`.";
  // Noted before CREATE USER, so that the accounts are still dropped if a later grant fails; DROP
  // USER IF EXISTS copes with ones that were not created.
  users_.push_back(user);
  // The server tells a socket login from a TCP one by its host, so the user gets an account for
  // each. The UPDATE grant covers a single column, and writing any other is refused.
  return Exec("CREATE USER " + u + "@'127.0.0.1' IDENTIFIED BY " + pw + ", " + u +
              "@'localhost' IDENTIFIED BY " + pw) &&
         Exec("GRANT SELECT ON " + db + "vorn_access_point_log TO " + accounts) &&
         Exec("GRANT SELECT ON " + db + "vorn_transaction TO " + accounts) &&
         Exec("GRANT SELECT ON " + db + "vorn_transaction_schedule TO " + accounts) &&
         Exec("GRANT UPDATE (transaction_id) ON " + db + "vorn_access_point_log TO " + accounts);
}

bool TestDb::AlterLeastPrivilegeUser(const std::string& user, const std::string& clause) {
  if (!Usable()) return false;
  const std::string u = admin_->Quote(user);
  return Exec("ALTER USER " + u + "@'127.0.0.1' " + clause) && Exec("ALTER USER " + u + "@'localhost' " + clause);
}

int TestDb::KillConnectionsOf(const std::string& user) {
  int killed = 0;
  if (!Usable()) return 0;
  for (const auto& row : Query("SELECT id FROM information_schema.processlist WHERE user = " +
                               admin_->Quote(user))) {
    // 1094: the connection ended meanwhile.
    unsigned code = TryExec("KILL " + row[0].value_or("0"));
    if (code == 0) ++killed;
    else if (code != 1094) ADD_FAILURE() << "KILL of a connection of " << user << " failed: " << code;
  }
  return killed;
}

}  // namespace tavrick::testing
