#include "conn/errors.h"

#include "util/format.h"

namespace tavrick::conn {

Status BadConnection() { return Status::Error("driver: bad connection", kBadConnection); }

Status InvalidConnection() { return Status::Error("invalid connection", kInvalidConnection); }

Status PacketTooLarge() {
  return Status::Error(
      "packet for query is too large; raise the maxAllowedPacket parameter of the data source",
      kPacketTooLarge);
}

Status ServerError(unsigned code, const std::string& sqlstate, const std::string& message) {
  if (sqlstate.empty())
    return Status::Error(StrFormat("Error %u: %s", code, message.c_str()), static_cast<int>(code));
  return Status::Error(StrFormat("Error %u (%s): %s", code, sqlstate.c_str(), message.c_str()),
                       static_cast<int>(code));
}

}  // namespace tavrick::conn
