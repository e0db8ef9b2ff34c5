// The connection handle: one server connection held for reuse, probed
// before each reuse, and replaced when it breaks. A statement that met a
// broken connection before anything was sent is tried again: twice on a
// held connection, then once on a new one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "conn/diag.h"
#include "conn/dsn.h"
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
  Result<std::unique_ptr<Rows>> Query(const std::string& sql, const std::vector<Param>& params);
  Result<int64_t> Exec(const std::string& sql, const std::vector<Param>& params);
  Status Ping();

  const DsnConfig& config() const { return config_; }
  // Server connections opened so far (for tests of reconnects).
  int connections_opened() const { return opened_; }

 private:
  Db(DsnConfig config, Sink& err) : config_(std::move(config)), diag_(err) {}
  // A live held connection, or a new one when `fresh` or none is held.
  Result<Session*> Acquire(bool fresh);
  Status Retry(const std::function<Status(Session&)>& op);

  DsnConfig config_;
  Diag diag_;
  std::unique_ptr<Session> session_;
  int opened_ = 0;
};

}  // namespace tavrick::conn
