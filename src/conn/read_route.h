// Where the reads routed here go (the pages' lookups, which run outside
// any transaction): on a second connection once it is open and reaches the
// first's server, so that the server works on them while the first
// connection carries the pages' queries and transactions; on the first
// while the second opens, and for the rest of the pass once it cannot be
// had, which standard error says once. Never a transaction on the second:
// only reads are routed here. Each reply is read from the handle its
// statement went on, in the order sent.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "conn/db.h"
#include "conn/second_connection.h"
#include "util/sink.h"
#include "util/status.h"

namespace tavrick::conn {

class ReadRoute {
 public:
  // `err`: nullptr keeps every read on the first.
  ReadRoute(Db& first, Sink* err) : first_(first), err_(err) {}

  // Starts opening the second, once, with `statements` prepared there.
  // Called where the pass reads on: a window of one page needs none.
  void Widen(const std::vector<std::string>& statements);
  // The handle the next read goes on.
  Db& Next();
  // A read was sent on `db` (how it went): its reply is owed there.
  void Sent(Db& db, const Status& sent);
  // The handle the oldest read reply owed is on, taken off.
  Db& Owing();
  // A read's outcome on `db`. Where the second can no longer be had, it is
  // given up on and the outcome reads as a lost connection, for the read
  // to go again, on the first.
  Status Took(Db& db, Status outcome);
  // The pass is over: an opening that failed meanwhile, unseen as no read
  // followed, is said now; one still going is cut short with the route.
  void Finish() {
    if (second_ && second_->Opened()) Next();
  }
  // Replies owed on the second.
  size_t owed_apart() const { return second_ ? second_->db().owed() : 0; }
  // Whether reads go on the second now (for tests).
  bool apart() const { return apart_; }

 private:
  void GiveUp(const std::string& why);
  bool IsSecond(const Db& db) const { return second_ && &db == &second_->db(); }

  Db& first_;
  Sink* err_;
  std::unique_ptr<SecondConnection> second_;
  bool apart_ = false;     // reads go on the second
  bool given_up_ = false;  // they never will again
  std::deque<Db*> owing_;
};

}  // namespace tavrick::conn
