#include "conn/wire.h"

#include <gtest/gtest.h>

#include "conn/errors.h"
#include "conn/fault.h"
#include "conn/transaction.h"

namespace tavrick::conn {
namespace {

Wire::Reply Caller(int connection, Status unsent = Status()) {
  return Wire::Reply{Wire::Kind::kCaller, nullptr, connection, unsent, false};
}

TEST(WireTest, RepliesComeInTheOrderSentEachAsItsFailureWhereItCannotBeRead) {
  Wire wire;
  wire.Owe(Caller(1, BadConnection()));
  wire.Owe(Wire::Reply{Wire::Kind::kOwn, nullptr, 1, Status(), true});
  wire.Owe(Caller(1));
  // The transaction's own statements are not the caller's to read.
  EXPECT_EQ(wire.owed(), 2u);
  EXPECT_EQ(wire.Next().kind, Wire::Kind::kCaller);
  EXPECT_EQ(wire.owed(), 2u);  // a peek reads nothing

  Wire::Reply reply;
  Status failure;
  // Never sent: its reply is that failure.
  EXPECT_EQ(wire.Take(nullptr, 1, reply, failure), nullptr);
  EXPECT_EQ(Classify(failure), Fault::kNotSent);
  EXPECT_EQ(wire.Next().kind, Wire::Kind::kOwn);
  // Sent on connection 1, which is neither held nor retired any more: its
  // reply went with it, unanswered.
  failure = Status();
  EXPECT_EQ(wire.Take(nullptr, 2, reply, failure), nullptr);
  EXPECT_TRUE(Unanswered(failure));
  EXPECT_TRUE(reply.in_transaction);
  EXPECT_EQ(wire.owed(), 1u);
}

TEST(WireTest, RoomIsCountedWhileTheCallerIsOwedAnything) {
  Wire wire;
  EXPECT_TRUE(wire.RoomFor(nullptr, 1 << 30));  // nothing owed: always
  for (size_t i = 0; i < kInFlight - 1; ++i) wire.Owe(Caller(1));
  EXPECT_TRUE(wire.RoomFor(nullptr, 10));
  wire.Owe(Caller(1));
  EXPECT_FALSE(wire.RoomFor(nullptr, 10));
}

TEST(TransactionTest, RepliesReadInsideItTellWhetherItStands) {
  Transaction tx;
  tx.Open();
  EXPECT_FALSE(tx.stands());  // on no connection yet
  EXPECT_EQ(tx.WhyLost().message(), InvalidConnection().message());
  tx.BegunOn(3);
  EXPECT_TRUE(tx.stands() && tx.inside() && tx.on(3) && !tx.on(4));
  // A trigger's refusal undoes its statement alone; a lock wait's timeout
  // the whole transaction only where the server is set so.
  tx.Settle(ServerError(1644, "45000", "no"), true);
  tx.Settle(ServerError(1205, "HY000", "Lock wait timeout exceeded"), false);
  EXPECT_TRUE(tx.stands());
  tx.Settle(ServerError(1213, "40001", "Deadlock"), true);
  EXPECT_FALSE(tx.stands());

  tx.Open();
  tx.Fail(NoConnection(InvalidConnection()));
  EXPECT_TRUE(NoNewConnection(tx.WhyLost()));
}

TEST(TransactionTest, ACommitSentAheadEndsAsItsReplySays) {
  struct Case {
    bool sent;
    Status reply;
    bool lost;
    Outcome outcome;
  };
  const Case cases[] = {
      {true, Status(), false, Outcome::kCommitted},
      {true, ServerError(1213, "40001", "Deadlock"), false, Outcome::kRolledBack},
      {true, InvalidConnection(), true, Outcome::kUnknown},
      {false, BadConnection(), true, Outcome::kRolledBack},
  };
  for (const Case& c : cases) {
    Transaction tx;
    tx.Open();
    tx.BegunOn(1);
    tx.CommitSent(c.sent);
    EXPECT_FALSE(tx.inside());  // what goes now runs outside it
    EXPECT_TRUE(tx.open());
    tx.CommitReplied(c.reply, c.lost);
    Ended ended = tx.EndCommitted();
    EXPECT_EQ(ended.outcome, c.outcome) << c.reply.message();
    EXPECT_FALSE(tx.open());
  }
  // No reply read: nothing proves it kept.
  Transaction tx;
  tx.Open();
  tx.BegunOn(1);
  tx.CommitSent(true);
  EXPECT_EQ(tx.EndCommitted().outcome, Outcome::kUnknown);
}

}  // namespace
}  // namespace tavrick::conn
