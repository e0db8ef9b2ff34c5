// What a failed statement means, decided once from its status: whether it
// reached a server, whether it may have run there, and whether it is the
// statement's own refusal. Every decision about a failure asks these
// predicates; no error number is read anywhere else.
#pragma once

#include "util/status.h"

namespace tavrick::conn {

enum class Fault {
  kNone,          // it did not fail
  kNotSent,       // it never reached a server: it may go on the next connection
  kTooLarge,      // it was never sent, and no connection would take it
  kNoConnection,  // no connection could be had for it
  kLost,          // its connection was lost under it: it may have run
  kGivenUp,       // the tool stopped waiting for its reply: the server may still run it
  kUnanswered,    // sent behind the reply its connection was lost at: it may or may not have run
  kRefused,       // the server answered it with an error
  kStopped,       // the run was stopped and could wait no longer: never sent
};

Fault Classify(const Status& s);

// Its connection failed (lost, given up, never had): not the statement's
// own failure.
bool ConnectionFault(const Status& s);
// A read that failed so may go again on another connection: its own was
// lost, and a new one may be had.
bool ReadMayGoAgain(const Status& s);
// No connection could be had: nothing more will reach the server now.
bool NoNewConnection(const Status& s);
// The server may have run it, and, outside a transaction, kept it.
bool MayHaveRun(const Status& s);
// Refused while it ran (a trigger's refusal, KILL QUERY, a time limit): on
// a table that cannot roll back, the rows it wrote before stay written.
bool MayHaveWritten(const Status& s);
bool GivenUp(const Status& s);
bool Unanswered(const Status& s);
bool RunStopped(const Status& s);
// Stopped while the session at work could not be ended: what it was sent
// may still take effect.
bool LeftInDoubt(const Status& s);
// The server ended the transaction or its session under it: a conflict
// (deadlock, a cluster's certification), a killed connection, a shutdown.
bool EndsTransaction(const Status& s, bool rollback_on_timeout);
// A refusal every row of the pass would meet: a grant the account lacks, a
// table or column that is not there.
bool EveryRowWouldMeet(const Status& s);
// A lock wait that gave up: the row would wait as long again.
bool WaitedForALock(const Status& s);
// A transaction refused for its size: a cluster node's write-set limit (of
// rows or bytes), the binary log's cache, the lock table. A smaller one
// would pass.
bool RefusedForItsSize(const Status& s);

// How a COMMIT ended, from its reply: whether its connection was lost at
// that reply, and whether the COMMIT never left.
enum class Committed { kYes, kNo, kUnknown };
Committed CommitOutcome(const Status& reply, bool lost, bool unsent);

}  // namespace tavrick::conn
