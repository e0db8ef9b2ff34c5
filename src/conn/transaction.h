// The page's transaction as the connection handle keeps it: whether one is
// open, the connection it runs on, whether it still stands as the replies
// read inside it tell, and the COMMIT sent ahead with the reply that tells
// whether the server kept it.
#pragma once

#include <optional>

#include "conn/transaction_end.h"
#include "util/status.h"

namespace tavrick::conn {

class Transaction {
 public:
  // A new one: open, on no connection yet, not standing.
  void Open();
  // Begun on connection number `connection`: it stands.
  void BegunOn(int connection);
  // Why it could not begin.
  void Fail(const Status& why) { failure_ = why; }
  const Status& failure() const { return failure_; }
  bool open() const { return open_; }
  // Statements sent now are its own: open, its COMMIT not sent.
  bool inside() const { return open_ && !committing_; }
  bool committing() const { return committing_; }
  // The number of the connection it runs on; -1 before it began.
  int connection() const { return connection_; }
  // Whether it runs on connection number `connection`.
  bool on(int connection) const { return connection_ >= 0 && connection_ == connection; }
  // Whether it stands, as far as the replies read inside it tell.
  bool stands() const { return open_ && stands_; }
  // Why its statements cannot go: it could not begin, or lost its
  // connection (what is sent elsewhere would commit on its own).
  Status WhyLost() const;
  // A statement's reply read inside it: an error known to undo its own
  // statement alone leaves it standing; any other error ends it.
  void Settle(const Status& reply, bool rollback_on_timeout);

  // The COMMIT sent ahead (`sent`: it left), then its reply.
  void CommitSent(bool sent);
  void CommitReplied(const Status& reply, bool lost);
  // Closes it once the COMMIT's reply was read; how it ended.
  Ended EndCommitted();
  void Close() { open_ = false; }

 private:
  bool open_ = false;
  bool stands_ = false;
  bool committing_ = false;
  int connection_ = -1;
  Status failure_;
  std::optional<Status> commit_reply_;
  bool commit_lost_ = false;    // its connection was lost at that reply
  bool commit_unsent_ = false;  // it never left
};

// Whether the server kept a COMMIT that got `reply` (`lost`: the
// connection was lost at it; `unsent`: it never left).
Outcome CommitKept(const Status& reply, bool lost, bool unsent);

}  // namespace tavrick::conn
