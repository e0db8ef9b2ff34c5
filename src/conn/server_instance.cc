#include "conn/server_instance.h"

#include <charconv>

#include "conn/session.h"

namespace tavrick::conn {

// In one statement the clock and the uptime are read at the same instant
// (the statement's start), so the difference is the same on every
// connection to one server process.
const char* const kServerInstanceQuery =
    "SELECT @@hostname, @@port, UNIX_TIMESTAMP() - CAST(VARIABLE_VALUE AS SIGNED) "
    "FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'UPTIME'";

namespace {

std::optional<int64_t> IntOf(const Value& v) {
  switch (v.kind) {
    case ValueKind::kInt: return v.i;
    case ValueKind::kUint: return static_cast<int64_t>(v.u);
    case ValueKind::kBytes: {
      int64_t n = 0;
      auto [end, ec] = std::from_chars(v.bytes.data(), v.bytes.data() + v.bytes.size(), n);
      if (ec != std::errc() || end != v.bytes.data() + v.bytes.size()) return std::nullopt;
      return n;
    }
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<ServerInstance> ServerInstanceFrom(Rows& rows) {
  std::optional<ServerInstance> instance;
  if (rows.Next() && rows.Row().size() == 3) {
    const std::vector<Value>& row = rows.Row();
    std::optional<int64_t> port = IntOf(row[1]);
    std::optional<int64_t> started = IntOf(row[2]);
    if (row[0].kind == ValueKind::kBytes && port && started) instance = ServerInstance{row[0].bytes, *port, *started};
  }
  // Read to its end: closing a statement's rows unread costs a round trip.
  while (rows.Next()) {
  }
  rows.Close();
  return instance;
}

Result<std::optional<ServerInstance>> ReadServerInstance(Session& session) {
  Result<std::unique_ptr<Rows>> rows = session.Query(kServerInstanceQuery, {});
  if (!rows.ok()) {
    if (session.broken()) return rows.status();
    return std::optional<ServerInstance>();
  }
  std::optional<ServerInstance> instance = ServerInstanceFrom(**rows);
  if (session.broken()) return InvalidConnection();
  return instance;
}

}  // namespace tavrick::conn
