// The cursor of a prepared statement: rows in the binary format, read one
// at a time from the server into the statement's result binding.
#pragma once

#include "conn/rows.h"
#include "conn/statement.h"
#include "util/status.h"

namespace tavrick::conn {

class Session;

class PreparedRows : public Rows {
 public:
  // How unread rows are dropped on Close: a statement reset is one round
  // trip, but it would be read out of turn behind replies still pending.
  enum Drain { kDrainByReset, kDrainByFetching };
  // Over the statement just executed, its result binding bound.
  PreparedRows(Session& session, Statement& statement, Drain drain = kDrainByReset);
  ~PreparedRows() override { Close(); }

  bool Next() override;
  const std::vector<Value>& Row() const override { return statement_.result.row(); }
  const std::vector<ColumnInfo>& Columns() const override { return statement_.result.columns(); }
  Status Err() const override { return err_; }
  void Close() override;

 private:
  Session& session_;
  Statement& statement_;
  Status err_;
  bool done_ = false;    // the server's result is read to its end
  bool failed_ = false;  // a row could not be read; rows may be left unread
  bool closed_ = false;
  Drain drain_;
};

}  // namespace tavrick::conn
