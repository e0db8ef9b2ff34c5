// The replies owed by the statements sent ahead, in the order sent, on the
// held connection and on the connections retired with replies still to
// read. Every send owes exactly one reply, read in its turn; one that
// could not be sent reads as that failure. Whose each reply is stays with
// the sender (the pump's owner queue, a page transaction's rows): the wire
// only tells the caller's replies from the transaction's own statements.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "conn/session.h"
#include "conn/statement.h"
#include "util/status.h"

namespace tavrick::conn {

// Statements in flight at most (fewer where their bytes would not fit in
// the socket). A page's updates, up to one a row, all go before the first
// reply is read: with its lookups in one statement, a page then waits on
// one round trip for its updates, not two (at 32 a pass 1 ms away took 1.5
// times its time on loopback).
inline constexpr size_t kInFlight = 1024;

class Wire {
 public:
  enum class Kind {
    kCaller,        // read by the caller
    kOwn,           // a statement of the transaction's own (its SET)
    kCommit,        // the COMMIT sent ahead
    kAutocommitOn,  // the SET behind that COMMIT
  };
  struct Reply {
    Kind kind;
    Statement* statement;  // nullptr: sent as text
    int connection;        // the number of the connection it went on
    Status unsent;         // not sent: this is its reply
    bool in_transaction;   // its reply tells whether the transaction stands
  };

  void Owe(const Reply& reply);
  // The caller's replies owed.
  size_t owed() const { return owed_.size() - own_; }
  bool empty() const { return owed_.empty(); }
  // A pure peek: the oldest reply owed; !empty().
  const Reply& Next() const { return owed_.front(); }
  // Takes the oldest reply owed. Returns the session to read it from, or
  // nullptr with `failure` set: it was never sent, or its connection was
  // given up at an earlier reply.
  Session* Take(Session* held, int held_connection, Reply& reply, Status& failure);

  // A connection the server closed with replies still to read: they are
  // read from it in their turn, and nothing more goes on it.
  void Retire(int connection, std::unique_ptr<Session> session);
  // Only between replies: the last reply's cursor is closed by then.
  void PruneRetired();

  // Whether a statement carrying about `bytes` of values may go on `held`
  // now: room by count (kInFlight) and by bytes. Every statement waits in
  // the socket until the server reads it, and the server reads none while
  // it waits to write a reply that is not read: what it has not read must
  // fit in the socket, or both ends wait on each other. Always true while
  // the caller is owed nothing.
  bool RoomFor(const Session* held, size_t bytes) const;

 private:
  std::deque<Reply> owed_;
  size_t own_ = 0;  // of owed_, the transaction's own
  struct Retired {
    int connection;
    std::unique_ptr<Session> session;
  };
  std::vector<Retired> retired_;
};

}  // namespace tavrick::conn
