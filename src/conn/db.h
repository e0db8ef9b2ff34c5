// The connection handle: one server connection held for reuse, probed
// before each reuse, and replaced when it breaks. A statement that met a
// broken connection before anything was sent is tried again: twice on a
// held connection, then once on a new one.
#pragma once

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "conn/diag.h"
#include "dsn/dsn.h"
#include "conn/errors.h"
#include "conn/rows.h"
#include "conn/session.h"
#include "conn/value.h"
#include "util/sink.h"
#include "util/status.h"

namespace tavrick::conn {

class Db {
 public:
  // Reads the data source, connects, logs in and pings. `err` receives the
  // client's diagnostic lines.
  static Result<std::unique_ptr<Db>> Connect(std::string_view user, std::string_view password,
                                             std::string_view url, Sink& err);

  // The cursor must be closed before the next statement.
  Result<std::unique_ptr<Rows>> Query(std::string_view sql, std::span<const Param> params);
  Result<int64_t> Exec(std::string_view sql, std::span<const Param> params);
  Result<std::unique_ptr<Rows>> Query(std::string_view sql, std::initializer_list<Param> params) {
    return Query(sql, std::span<const Param>(params.begin(), params.size()));
  }
  Result<int64_t> Exec(std::string_view sql, std::initializer_list<Param> params) {
    return Exec(sql, std::span<const Param>(params.begin(), params.size()));
  }
  Status Ping();

  const dsn::DsnConfig& config() const { return config_; }
  // Server connections opened so far (for tests of reconnects).
  int connections_opened() const { return opened_; }

 private:
  Db(dsn::DsnConfig config, Sink& err) : config_(std::move(config)), diag_(err) {}
  // A live held connection, or a new one when `fresh` or none is held.
  Result<Session*> Acquire(bool fresh);
  // Runs op(Session&) -> Status with the retries above. A template: it runs
  // for every statement, and a type-erased callable would allocate each time.
  template <typename Op>
  Status Retry(const Op& op);

  dsn::DsnConfig config_;
  Diag diag_;
  std::unique_ptr<Session> session_;
  int opened_ = 0;
};

template <typename Op>
Status Db::Retry(const Op& op) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    Result<Session*> session = Acquire(attempt == 2);
    if (!session.ok()) return session.status();
    Status s = op(**session);
    if ((*session)->broken()) session_.reset();
    if (s.code() != kBadConnection) return s;
  }
  return BadConnection();
}

}  // namespace tavrick::conn
