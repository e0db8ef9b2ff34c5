// The cursor of a prepared statement: rows in the binary format, read one
// at a time from the server.
#pragma once

#include <mysql.h>

#include <memory>
#include <string>
#include <vector>

#include "conn/dsn.h"
#include "conn/rows.h"
#include "util/status.h"

namespace tavrick::conn {

class Session;

class PreparedRows : public Rows {
 public:
  // Binds the result columns of an executed statement.
  static Result<std::unique_ptr<Rows>> Start(Session& session, MYSQL_STMT* stmt,
                                             const DsnConfig& config);
  ~PreparedRows() override { Close(); }

  bool Next() override;
  const std::vector<Value>& Row() const override { return row_; }
  const std::vector<ColumnInfo>& Columns() const override { return columns_; }
  Status Err() const override { return err_; }
  void Close() override;

 private:
  PreparedRows(Session& session, MYSQL_STMT* stmt) : session_(session), stmt_(stmt) {}

  enum class Slot { kInt, kDouble, kTime, kBytes };
  Session& session_;
  MYSQL_STMT* stmt_;
  std::vector<ColumnInfo> columns_;
  std::vector<Slot> slots_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<int64_t> ints_;
  std::vector<double> doubles_;
  std::vector<MYSQL_TIME> times_;
  std::vector<std::string> buffers_;
  std::vector<unsigned long> lengths_;
  std::vector<my_bool> nulls_;
  std::vector<my_bool> errors_;
  std::vector<Value> row_;
  Status err_;
  std::string loc_;  // the zone date-time values are read in
  bool done_ = false;
  bool closed_ = false;
};

// Columns as the tool names them: table.column with columnsWithAlias.
ColumnInfo ColumnFor(const MYSQL_FIELD& field, const DsnConfig& config);

}  // namespace tavrick::conn
