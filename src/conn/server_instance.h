// Which server process a connection reached. A session id names a session
// only on that process: another node behind the same address, or the same
// server after a restart, gives the same ids to other clients.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/status.h"

namespace tavrick::conn {

class Rows;
class Session;

struct ServerInstance {
  std::string host;     // @@hostname
  int64_t port = 0;     // @@port
  int64_t started = 0;  // Unix seconds: its clock less its uptime
  bool operator==(const ServerInstance&) const = default;
};

// What ReadServerInstance asks, a plain-text query.
extern const char* const kServerInstanceQuery;

// The identity in the rows of kServerInstanceQuery, read to their end.
std::optional<ServerInstance> ServerInstanceFrom(Rows& rows);

// Asks the server on `session`, which must have nothing pending. Empty when
// it does not say; an error only when the connection broke.
Result<std::optional<ServerInstance>> ReadServerInstance(Session& session);

}  // namespace tavrick::conn
