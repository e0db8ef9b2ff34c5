// A page's rows linked, once its lines are written: in one transaction of
// guarded updates, sent ahead and committed, with no output in between, so
// a transaction is open only while the server works on it.
//
// Where the store can, the updates first go as one statement, its COMMIT
// right behind it (the pump sends the next pages' reads behind that
// COMMIT, outside the transaction): it links the rows still open, skips
// the others (linked meanwhile, or gone) and names the rows it linked.
// When it failed (a row held by another session, a trigger's refusal), or
// its count and its list disagree, the page goes one update a row, which
// tells each row's outcome; once one was refused part-way (a trigger), the
// pages after go one update a row from the start. A transaction
// the server did not keep goes again, a few times; then the rows left go
// one at a time. A row whose update may have been committed unseen is read
// back before its outcome line (doubts.h).
#pragma once

#include <cstddef>
#include <deque>
#include <vector>

#include "reconcile/doubts.h"
#include "reconcile/pass_failures.h"
#include "reconcile/row_to_link.h"
#include "util/status.h"
#include "vorn/store.h"

namespace tavrick {

// Transactions a page's updates get before the rows left go one at a time.
inline constexpr int kTransactions = 4;

class PageTransaction {
 public:
  PageTransaction(vorn::Store& store, PassFailures& failures, std::vector<RowToLink>& rows)
      : store_(store), failures_(failures), rows_(rows) {}

  // How the one statement went out.
  enum class Sent {
    kNone,         // the store cannot: the rows go one update a row
    kCannotBegin,  // no transaction begun: CannotBegin, once nothing is owed
    kInOne,        // the statement owes its reply: TakeInOne, in its turn
    kCommitAhead,  // the statement and its COMMIT: TakeCommittedAhead, in its turn
  };
  Sent SendInOne();
  // Ends the transaction that did not begin; true when the rows are to go
  // again (GoAgain), false when no connection is to be had.
  bool CannotBegin();
  // True when the page's rows are linked; false when they are to go one
  // update a row (GoAgain, once nothing is owed).
  bool TakeInOne();
  bool TakeCommittedAhead();
  // The transactions of one update a row, then the rows left alone, then
  // the read-backs of the rows in doubt. Nothing may be owed.
  void GoAgain();

 private:
  enum class Attempt { kCommitted, kLost, kCannotBegin };
  Attempt UpdateInTransaction();
  void TakeUpdateInTransaction();
  void UpdateEachAlone();
  // Sends the row's update; its reply is the next owed.
  Status Send(size_t row);
  // The row whose reply is read next.
  RowToLink& NextOwed();
  // True when the row got no answer and goes again.
  bool TakeUpdateAlone();
  // Rows whose update may have been committed unseen: reads what they hold.
  void SettleDoubts();
  void FailRemaining(const Status& why);
  // A transaction of `sent` rows refused for its size (`why`): the next
  // take half as many, at once (unless one row was already too many).
  void Shrink(size_t sent, const Status& why);
  // The one statement's replies; a refusal met as it wrote keeps the pages
  // after from it (PassFailures::refused_while_writing).
  vorn::Store::Updated ReadUpdates();
  // Whether the statement named as many rows as it linked.
  static bool Agrees(const vorn::Store::Updated& updated);
  // Those rows linked, the rest linked meanwhile or gone.
  void LinkNamed(const std::vector<size_t>& named);
  // The rows' doubts, one group for all.
  void DoubtAll(bool kept_in_part);

  vorn::Store& store_;
  PassFailures& failures_;
  std::vector<RowToLink>& rows_;
  std::vector<vorn::Link> links_;  // the one statement's, until its reply is read
  // The rows whose updates' replies are owed, in the order sent.
  std::deque<size_t> sent_;
  Doubts doubts_;
  // The transaction being tried: rows its updates linked, and why it was
  // lost.
  std::vector<size_t> linked_;
  bool lost_ = false;
  Status why_;
  // The last transaction was refused for its size and the next is smaller.
  bool shrank_ = false;
};

}  // namespace tavrick
