/*
 * Wraps one client library handle: connects it with a login, runs statements on it and copies
 * their results into strings. Statements go through Run(), which gives 0 or an error number;
 * Exec() and Query() turn an error into a test failure, while TryExec() hands it to the caller.
 * Connecting again replaces the handle, and connected_ tells whether the last attempt succeeded,
 * not whether the server is still there.
 */
#include "support/test_connection.h"

#include <gtest/gtest.h>

#include <errmsg.h>

#include <mutex>

namespace tavrick::testing {

TestConnection::TestConnection(const TestServer& server, Login login)
    : server_(server), login_(std::move(login)) {
  Connect();
}

TestConnection::~TestConnection() {
  if (mysql_) mysql_close(mysql_);
}

bool TestConnection::Connect() {
  // The library's global set-up is not thread-safe; tests with a fake
  // server thread may connect from more than one thread.
  static std::once_flag init;
  std::call_once(init, [] { mysql_library_init(0, nullptr, nullptr); });

  // Reconnecting ends the old session, with its temporary tables and open transaction, and makes a
  // pointer taken from raw() earlier invalid.
  if (mysql_) mysql_close(mysql_);
  connected_ = false;
  mysql_ = mysql_init(nullptr);
  if (!mysql_) {
    // There is no handle to ask for an error, so the number and text are set by hand.
    connect_errno_ = CR_OUT_OF_MEMORY;
    connect_error_ = "mysql_init failed";
    return false;
  }
  unsigned timeout = 10, read_timeout = 120;
  unsigned protocol = login_.tcp ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
  my_bool off = 0, on = 1;
  mysql_options(mysql_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(mysql_, MYSQL_OPT_READ_TIMEOUT, &read_timeout);
  mysql_options(mysql_, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(mysql_, MYSQL_OPT_LOCAL_INFILE, &off);
  mysql_options(mysql_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // A CA file is ignored on the unix socket.
  if (login_.tcp && !login_.ca.empty()) {
    mysql_options(mysql_, MYSQL_OPT_SSL_CA, login_.ca.c_str());
    mysql_options(mysql_, MYSQL_OPT_SSL_ENFORCE, &on);
    mysql_options(mysql_, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
  }
  const char* db = login_.database.empty() ? nullptr : login_.database.c_str();
  MYSQL* got = login_.tcp
                   ? mysql_real_connect(mysql_, "127.0.0.1", login_.user.c_str(),
                                        login_.password.c_str(), db, server_.port, nullptr, 0)
                   : mysql_real_connect(mysql_, "localhost", login_.user.c_str(),
                                        login_.password.c_str(), db, 0, server_.socket.c_str(), 0);
  // The failed handle stays in mysql_, to be closed by the next Connect() or the destructor.
  if (!got) {
    connect_errno_ = mysql_errno(mysql_);
    connect_error_ = mysql_error(mysql_);
    return false;
  }
  connect_errno_ = 0;
  connect_error_.clear();
  connected_ = true;
  return true;
}

bool TestConnection::Reconnect() { return Connect(); }

unsigned TestConnection::Run(const std::string& sql, Rows* rows, std::string* error) {
  if (!connected_) {
    if (error) *error = "not connected: " + connect_error_;
    // A non-zero code lets callers treat a missing connection like any failed statement.
    return CR_SERVER_GONE_ERROR;
  }
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) {
    if (error) *error = mysql_error(mysql_);
    return mysql_errno(mysql_);
  }
  // Fetches the whole result at once, which leaves the connection free for the next statement.
  MYSQL_RES* res = mysql_store_result(mysql_);
  if (!res) {
    // No result is normal for a statement without columns, such as an INSERT; with columns
    // expected, it means that reading the result failed.
    if (mysql_field_count(mysql_) == 0) return 0;  // no result set
    if (error) *error = mysql_error(mysql_);
    return mysql_errno(mysql_);
  }
  const unsigned n = mysql_num_fields(res);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    // Values may contain zero bytes, so their lengths come from the library. A null pointer is SQL
    // NULL, which stays distinct from an empty string.
    const unsigned long* lengths = mysql_fetch_lengths(res);
    Row out;
    for (unsigned i = 0; i < n; ++i) {
      if (row[i]) out.emplace_back(std::string(row[i], lengths[i]));
      else out.emplace_back(std::nullopt);
    }
    if (rows) rows->push_back(std::move(out));
  }
  mysql_free_result(res);
  return 0;
}

bool TestConnection::Exec(const std::string& sql) {
  std::string error;
  unsigned code = Run(sql, nullptr, &error);
  if (code != 0) ADD_FAILURE() << "SQL failed: " << sql << "\nerror " << code << ": " << error;
  return code == 0;
}

Rows TestConnection::Query(const std::string& sql) {
  Rows rows;
  std::string error;
  unsigned code = Run(sql, &rows, &error);
  if (code != 0) {
    ADD_FAILURE() << "SQL failed: " << sql << "\nerror " << code << ": " << error;
    rows.clear();
  }
  return rows;
}

unsigned TestConnection::TryExec(const std::string& sql, std::string* error) {
  return Run(sql, nullptr, error);
}

std::string TestConnection::Quote(std::string_view text) {
  // Escaping at most doubles each byte, and a terminating zero is added. For the 4 bytes of it's
  // the buffer has 9; the escaped text takes 5, and the quotes make it 7.
  std::string out(text.size() * 2 + 1, '\0');
  unsigned long n = mysql_real_escape_string(mysql_, out.data(), text.data(), text.size());
  out.resize(n);
  return "'" + out + "'";
}

// The id belongs to the session, so it has to be read again after Reconnect().
unsigned long TestConnection::Id() { return connected_ ? mysql_thread_id(mysql_) : 0; }

std::string TestConnection::Cipher() {
  const char* c = connected_ ? mysql_get_ssl_cipher(mysql_) : nullptr;
  return c ? c : "";
}

}  // namespace tavrick::testing
