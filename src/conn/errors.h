// Error values of the client layer.
#pragma once

#include <string>

#include "util/status.h"

namespace tavrick::conn {

// Status codes that tell connection failures apart from server errors.
// Bad: the connection was found broken before anything was sent, so the
// statement may be retried. Invalid: it broke while in use, and the statement
// may have reached the server, so it must never be repeated.
inline constexpr int kBadConnection = -1;
inline constexpr int kInvalidConnection = -2;
inline constexpr int kPacketTooLarge = -3;
// Kinds of invalid connection, worded alike: the tool stopped waiting for
// this statement's reply (readTimeout), so the server may still be running
// it; or the statement got no reply because the tool gave up on the
// connection at an earlier reply, so it may or may not have run.
inline constexpr int kTimedOut = -4;
inline constexpr int kUnanswered = -5;
// No new connection could be had, once the pass had one: the text is why.
inline constexpr int kNoConnection = -6;
// The run was stopped and its stop could wait no longer: nothing more that
// could change a row is sent. In doubt: the session at work could not be
// ended on the server, so what it was sent may still take effect, and
// nothing read now tells.
inline constexpr int kStopped = -7;
inline constexpr int kStoppedInDoubt = -8;

Status BadConnection();      // "driver: bad connection"
Status InvalidConnection();  // "invalid connection"
Status TimedOut();           // "invalid connection"
Status Unanswered();         // "invalid connection"
Status PacketTooLarge();
Status NoConnection(const Status& why);
Status Stopped();  // "the run was stopped before its update was committed"
// `why` the session could not be ended.
Status StoppedInDoubt(const std::string& why);
// `lost` (a connection fault) worded as the stop that caused it, of the
// same kind.
Status LostToTheStop(const Status& lost);

// "Error %d (%s): %s", or "Error %d: %s" without an SQL state. The server's
// error number is kept as the status code.
Status ServerError(unsigned code, const std::string& sqlstate, const std::string& message);

}  // namespace tavrick::conn
