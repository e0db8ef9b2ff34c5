/*
 * Steps through the rows of an executed statement and lets the statement's result binding convert
 * each one. Next stops for good once the result ends, a fetch fails or a row cannot be converted;
 * Close then discards what is still unread and frees the result.
 */
#include "conn/prepared_rows.h"

#include "conn/session.h"

namespace tavrick::conn {

PreparedRows::PreparedRows(Session& session, Statement& statement, Drain drain)
    : session_(session), statement_(statement), drain_(drain) {
  done_ = statement.result.columns().empty();  // no result set
}

bool PreparedRows::Next() {
  if (done_ || failed_ || closed_) return false;
  MYSQL_STMT* stmt = statement_.stmt;
  int rc = mysql_stmt_fetch(stmt);
  if (rc == MYSQL_NO_DATA) {
    done_ = true;
    return false;
  }
  if (rc == 1) {
    done_ = true;
    unsigned code = mysql_stmt_errno(stmt);
    // A fetch that fails leaves its error on the connection.
    if (code == 0) {
      MYSQL* m = session_.mysql();
      err_ = session_.Failure(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
    } else {
      err_ = session_.Failure(code, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
    }
    // Keeps Err() from reporting a failed fetch as a normal end.
    if (err_.ok()) err_ = Status::Error("fetch failed");
    return false;
  }
  err_ = statement_.result.ReadRow(stmt, rc);
  if (!err_.ok()) {
    // done_ stays false because the fetch itself worked: Close still has rows to drain.
    failed_ = true;
    return false;
  }
  return true;
}

void PreparedRows::Close() {
  if (closed_) return;
  closed_ = true;
  // Draining reads from the connection, so it is skipped on a broken one.
  if (!done_ && !session_.broken()) {
    if (drain_ == kDrainByFetching) {
      while (!done_) {
        int rc = mysql_stmt_fetch(statement_.stmt);
        done_ = rc == MYSQL_NO_DATA || rc == 1;
      }
    } else {
      mysql_stmt_reset(statement_.stmt);  // drains unread rows
      statement_.params.Forget();
    }
  }
  mysql_stmt_free_result(statement_.stmt);
}

}  // namespace tavrick::conn
