/*
 * Builds the client layer's Status values, pairing each text with the code that tells callers what
 * kind of failure it was. Three kinds of broken connection share one text, so code must decide by
 * the number and never by the message.
 */
#include "conn/errors.h"

#include <string>

namespace tavrick::conn {

Status BadConnection() { return Status::Error("driver: bad connection", kBadConnection); }

Status InvalidConnection() { return Status::Error("invalid connection", kInvalidConnection); }

Status TimedOut() { return Status::Error("invalid connection", kTimedOut); }

Status Unanswered() { return Status::Error("invalid connection", kUnanswered); }

Status PacketTooLarge() {
  return Status::Error(
      "packet for query is too large; raise the maxAllowedPacket parameter of the data source",
      kPacketTooLarge);
}

// Only the text of the cause is kept; its own code would have it classified as another kind of
// failure.
Status NoConnection(const Status& why) { return Status::Error(why.message(), kNoConnection); }

namespace {
const char* const kStoppedText = "the run was stopped before its update was committed";
}  // namespace

Status Stopped() { return Status::Error(kStoppedText, kStopped); }

Status StoppedInDoubt(const std::string& why) { return Status::Error(why, kStoppedInDoubt); }

// The code stays, so Classify still tells whether the statement may have run.
Status LostToTheStop(const Status& lost) { return Status::Error(kStoppedText, lost.code()); }

Status ServerError(unsigned code, const std::string& sqlstate, const std::string& message) {
  // Joined rather than formatted with %s: the texts come from the network and
  // may hold NUL bytes, and must still arrive whole.
  std::string text = "Error " + std::to_string(code);
  if (!sqlstate.empty()) text += " (" + sqlstate + ")";
  // Server error numbers are positive, so they cannot meet the negative codes of this layer.
  return Status::Error(text + ": " + message, static_cast<int>(code));
}

}  // namespace tavrick::conn
