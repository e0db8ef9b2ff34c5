#include "conn/fault.h"

#include "conn/errors.h"

namespace tavrick::conn {
namespace {

// Server errors that mean the session, not the statement, ended.
constexpr int kConnectionKilled = 1927;
constexpr int kServerShutdown = 1053;
constexpr int kDisconnectedIdle = 4031;
constexpr int kDeadlock = 1213;
constexpr int kLockWaitTimeout = 1205;

}  // namespace

Fault Classify(const Status& s) {
  if (s.ok()) return Fault::kNone;
  switch (s.code()) {
    case kBadConnection: return Fault::kNotSent;
    case kPacketTooLarge: return Fault::kTooLarge;
    case kInvalidConnection: return Fault::kLost;
    case kTimedOut: return Fault::kGivenUp;
    case kUnanswered: return Fault::kUnanswered;
    case kNoConnection: return Fault::kNoConnection;
    case kStopped:
    case kStoppedInDoubt:
      return Fault::kStopped;
    case kConnectionKilled:
    case kServerShutdown:
    case kDisconnectedIdle:
      return Fault::kLost;
    default: break;
  }
  // The client library's own codes: its connection failed in use.
  if (s.code() >= 2000 && s.code() < 3000) return Fault::kLost;
  return Fault::kRefused;
}

bool ConnectionFault(const Status& s) {
  switch (Classify(s)) {
    case Fault::kNotSent:
    case Fault::kNoConnection:
    case Fault::kLost:
    case Fault::kGivenUp:
    case Fault::kUnanswered:
    case Fault::kStopped:
      return true;
    default:
      return false;
  }
}

bool ReadMayGoAgain(const Status& s) { return ConnectionFault(s) && !NoNewConnection(s) && !RunStopped(s); }

bool NoNewConnection(const Status& s) { return Classify(s) == Fault::kNoConnection; }

bool MayHaveRun(const Status& s) {
  Fault f = Classify(s);
  return f == Fault::kLost || f == Fault::kGivenUp || f == Fault::kUnanswered;
}

bool MayHaveWritten(const Status& s) {
  // A refusal every row would meet comes before anything is written.
  return MayHaveRun(s) || (Classify(s) == Fault::kRefused && !EveryRowWouldMeet(s));
}

bool GivenUp(const Status& s) { return Classify(s) == Fault::kGivenUp; }

bool Unanswered(const Status& s) { return Classify(s) == Fault::kUnanswered; }

bool RunStopped(const Status& s) { return Classify(s) == Fault::kStopped; }

bool LeftInDoubt(const Status& s) { return s.code() == kStoppedInDoubt; }

bool EndsTransaction(const Status& s, bool rollback_on_timeout) {
  if (s.ok()) return false;
  switch (s.code()) {
    case 1644:  // a trigger's SIGNAL
    case 1317:  // KILL QUERY
    case 1290:  // read-only
    case 1792:  // read-only transaction
      return false;
    case kLockWaitTimeout:
      return rollback_on_timeout;
    default:
      // Never sent, it changed nothing.
      return Classify(s) != Fault::kTooLarge;
  }
}

bool EveryRowWouldMeet(const Status& s) {
  switch (s.code()) {
    case 1142:  // a table's grant
    case 1143:  // a column's grant
    case 1146:  // no such table
    case 1054:  // no such column
      return true;
    default:
      return false;
  }
}

bool WaitedForALock(const Status& s) { return s.code() == kLockWaitTimeout; }

bool RefusedForItsSize(const Status& s) {
  switch (s.code()) {
    case 1197:  // the binary log's cache
    case 1206:  // the lock table
      return true;
    // A cluster node's write-set limits share their numbers with errors of
    // any kind: only their texts tell them.
    case 1180: return s.message().find("wsrep_max_ws_rows exceeded") != std::string::npos;
    case 1105: return s.message().find("Maximum writeset size exceeded") != std::string::npos;
    default: return false;
  }
}

Committed CommitOutcome(const Status& reply, bool lost, bool unsent) {
  if (reply.ok()) return Committed::kYes;
  // A conflict refuses the commit and rolls it back; a COMMIT that never
  // left rolled nothing forward. Anything else leaves the tool unsure
  // whether the server kept it.
  if (!lost && reply.code() == kDeadlock) return Committed::kNo;
  if (unsent && Classify(reply) == Fault::kNotSent) return Committed::kNo;
  return Committed::kUnknown;
}

}  // namespace tavrick::conn
