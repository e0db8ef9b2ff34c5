// A row cursor: yields one row at a time, typed by its columns.
#pragma once

#include <vector>

#include "conn/value.h"
#include "util/status.h"

namespace tavrick::conn {

class Rows {
 public:
  virtual ~Rows() = default;
  // Reads the next row; false at the end of the result or on a failed fetch
  // (Err() tells them apart).
  virtual bool Next() = 0;
  virtual const std::vector<Value>& Row() const = 0;
  virtual const std::vector<ColumnInfo>& Columns() const = 0;
  virtual Status Err() const = 0;
  // Releases the result, draining unread rows, so the next statement can run.
  virtual void Close() = 0;
};

}  // namespace tavrick::conn
