// The cursor of a text-protocol statement (interpolateParams): the same
// values as the binary format, read from their text form.
#pragma once

#include <mysql.h>

#include <memory>
#include <string>
#include <vector>

#include "dsn/dsn.h"
#include "conn/rows.h"
#include "util/status.h"

namespace tavrick::conn {

class Session;

class TextRows : public Rows {
 public:
  // Starts reading the result of the statement just sent on the session.
  static Result<std::unique_ptr<Rows>> Start(Session& session, const dsn::DsnConfig& config);
  ~TextRows() override { Close(); }

  bool Next() override;
  const std::vector<Value>& Row() const override { return row_; }
  const std::vector<ColumnInfo>& Columns() const override { return columns_; }
  Status Err() const override { return err_; }
  void Close() override;

 private:
  TextRows(Session& session, MYSQL_RES* res) : session_(session), res_(res) {}

  Session& session_;
  MYSQL_RES* res_;
  bool parse_time_ = false;
  std::string loc_;
  std::vector<ColumnInfo> columns_;
  std::vector<Value> row_;
  Status err_;
  bool done_ = false;
};

// One column's text as the server sent it, typed by the column.
Value ValueFromText(const ColumnInfo& column, const char* data, unsigned long length, bool parse_time,
                    const std::string& loc);

}  // namespace tavrick::conn
