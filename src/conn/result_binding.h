// The result columns of one prepared statement bound to buffers of the
// tool's own. It is kept with the statement and reused by each execution:
// reading the metadata, naming the columns and sizing the buffers cost more
// client work than the rest of a lookup.
#pragma once

#include <mysql.h>

#include <string>
#include <vector>

#include "dsn/dsn.h"
#include "conn/value.h"
#include "util/status.h"

namespace tavrick::conn {

class ResultBinding {
 public:
  // Sets up the columns from the executed statement's metadata unless they
  // are set up already, then binds the buffers for this execution.
  Status Bind(MYSQL_STMT* stmt, const dsn::DsnConfig& config);
  // The columns may differ from now on (the parameters changed kind).
  void Invalidate() { ready_ = false; }

  // Converts the row mysql_stmt_fetch just fetched; `rc` is what it
  // returned (0 or MYSQL_DATA_TRUNCATED).
  Status ReadRow(MYSQL_STMT* stmt, int rc);

  const std::vector<ColumnInfo>& columns() const { return columns_; }
  const std::vector<Value>& row() const { return row_; }

 private:
  void Build(MYSQL_STMT* stmt, const dsn::DsnConfig& config);

  enum class Slot { kInt, kDouble, kTime, kBytes };
  bool ready_ = false;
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
  std::string loc_;  // the zone date-time values are read in
};

// Columns as the tool names them: table.column with columnsWithAlias.
ColumnInfo ColumnFor(const MYSQL_FIELD& field, const dsn::DsnConfig& config);

}  // namespace tavrick::conn
