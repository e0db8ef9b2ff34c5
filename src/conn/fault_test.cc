/*
 * Pins how a Status is sorted into one Fault and what follows from it: whether the connection is
 * gone, whether the statement may have run and whether the transaction is over. A table puts the
 * same statuses through four functions, so their answers are checked together row by row. Single
 * checks then cover what the table has no column for, such as partial writes, lock waits and
 * repeated reads. A second test covers COMMIT, where an error reply does not by itself prove a
 * rollback.
 */
#include "conn/fault.h"

#include <gtest/gtest.h>

#include "conn/errors.h"

namespace tavrick::conn {
namespace {

TEST(FaultTest, EachFailureHasOneClass) {
  struct Case {
    Status status;
    Fault fault;
    // Three separate answers: error 1213 ends the transaction on a connection that stays good,
    // while kNotSent costs the connection though the statement did not run.
    bool connection, may_have_run, ends_transaction;
  };
  const Case cases[] = {
      {Status(), Fault::kNone, false, false, false},
      {BadConnection(), Fault::kNotSent, true, false, true},
      {PacketTooLarge(), Fault::kTooLarge, false, false, false},
      {InvalidConnection(), Fault::kLost, true, true, true},
      {TimedOut(), Fault::kGivenUp, true, true, true},
      {Unanswered(), Fault::kUnanswered, true, true, true},
      {ServerError(1927, "70100", "Connection was killed"), Fault::kLost, true, true, true},
      {ServerError(1053, "08S01", "Server shutdown in progress"), Fault::kLost, true, true, true},
      {NoConnection(Status::Error("connect tcp 127.0.0.1:1: Connection refused")), Fault::kNoConnection, true, false,
       true},
      {Status::Error("Lost connection to server during query", 2013), Fault::kLost, true, true, true},
      {ServerError(1213, "40001", "Deadlock"), Fault::kRefused, false, false, true},
      {ServerError(1644, "45000", "rejected"), Fault::kRefused, false, false, false},
      {ServerError(1317, "70100", "interrupted"), Fault::kRefused, false, false, false},
      {ServerError(1142, "42000", "UPDATE command denied"), Fault::kRefused, false, false, true},
      {Stopped(), Fault::kStopped, true, false, true},
      {StoppedInDoubt("no new connection: connect tcp 127.0.0.1:1: Connection refused"), Fault::kStopped, true,
       false, true},
      // A reply lost to the stop keeps its kind.
      {LostToTheStop(InvalidConnection()), Fault::kLost, true, true, true},
      {LostToTheStop(Unanswered()), Fault::kUnanswered, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status.message());
    EXPECT_EQ(Classify(c.status), c.fault);
    EXPECT_EQ(ConnectionFault(c.status), c.connection);
    EXPECT_EQ(MayHaveRun(c.status), c.may_have_run);
    // The second argument matters for the lock wait timeout checked further down, which no row
    // here holds.
    EXPECT_EQ(EndsTransaction(c.status, true), c.ends_transaction);
  }
  // A missing privilege or table fails whatever the row holds, while 1644 comes from a SIGNAL,
  // which may depend on the row's values.
  EXPECT_TRUE(EveryRowWouldMeet(ServerError(1142, "42000", "UPDATE command denied")));
  EXPECT_TRUE(EveryRowWouldMeet(ServerError(1146, "42S02", "Table 'x.vorn_transaction' doesn't exist")));
  EXPECT_FALSE(EveryRowWouldMeet(ServerError(1644, "45000", "rejected")));
  // What a table that cannot roll back may keep of a failed statement.
  EXPECT_TRUE(MayHaveWritten(ServerError(1644, "45000", "rejected")));
  // MayHaveRun is false for 1644 and 1317 in the table, yet either can end a statement after some
  // of its rows were written.
  EXPECT_TRUE(MayHaveWritten(ServerError(1317, "70100", "interrupted")));
  EXPECT_TRUE(MayHaveWritten(InvalidConnection()));
  EXPECT_FALSE(MayHaveWritten(ServerError(1142, "42000", "UPDATE command denied")));
  EXPECT_FALSE(MayHaveWritten(PacketTooLarge()));
  EXPECT_FALSE(MayHaveWritten(BadConnection()));
  // A lock wait undoes the whole transaction only where the server says so.
  Status wait = ServerError(1205, "HY000", "Lock wait timeout");
  EXPECT_TRUE(EndsTransaction(wait, true));
  EXPECT_FALSE(EndsTransaction(wait, false));
  EXPECT_TRUE(WaitedForALock(wait));
  // Stopped, nothing goes again; only what the stop could not end is in
  // doubt.
  EXPECT_FALSE(ReadMayGoAgain(Stopped()));
  EXPECT_TRUE(ReadMayGoAgain(InvalidConnection()));
  EXPECT_FALSE(LeftInDoubt(Stopped()));
  EXPECT_TRUE(LeftInDoubt(StoppedInDoubt("why")));
  // Only the message becomes the stop's; the Fault stays kLost, so the text cannot tell the two
  // apart.
  EXPECT_EQ(LostToTheStop(InvalidConnection()).message(), Stopped().message());
}

TEST(FaultTest, ACommitIsKeptOnlyWhenItsReplySaysSo) {
  EXPECT_EQ(CommitOutcome(Status(), false, false), Committed::kYes);
  EXPECT_EQ(CommitOutcome(ServerError(1213, "40001", "Deadlock"), false, false), Committed::kNo);
  // The conflict read from a connection lost at that reply proves nothing.
  EXPECT_EQ(CommitOutcome(ServerError(1213, "40001", "Deadlock"), true, false), Committed::kUnknown);
  // The connection is lost here too, but kNotSent means the COMMIT never went out, so the answer
  // is a firm no.
  EXPECT_EQ(CommitOutcome(BadConnection(), true, true), Committed::kNo);
  EXPECT_EQ(CommitOutcome(InvalidConnection(), true, false), Committed::kUnknown);
  // An error reply over a good connection can still leave doubt: unlike a deadlock, 1180 does not
  // prove the changes were undone.
  EXPECT_EQ(CommitOutcome(ServerError(1180, "HY000", "Got error during COMMIT"), false, false), Committed::kUnknown);
}

}  // namespace
}  // namespace tavrick::conn
