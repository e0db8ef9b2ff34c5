// A result read whole and kept: the rows of a reply read before its caller
// asks for them.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "conn/rows.h"

namespace tavrick::conn {

class KeptRows : public Rows {
 public:
  // Reads `from` to its end (or its failure) and closes it.
  static std::unique_ptr<KeptRows> ReadWhole(Rows& from) {
    std::unique_ptr<KeptRows> kept(new KeptRows());
    kept->columns_ = from.Columns();
    while (from.Next()) kept->rows_.push_back(from.Row());
    kept->err_ = from.Err();
    from.Close();
    return kept;
  }

  bool Next() override {
    if (next_ >= rows_.size()) return false;
    row_ = std::move(rows_[next_++]);
    return true;
  }
  const std::vector<Value>& Row() const override { return row_; }
  const std::vector<ColumnInfo>& Columns() const override { return columns_; }
  Status Err() const override { return next_ >= rows_.size() ? err_ : Status(); }
  // How the reply ended, whether or not its rows were read.
  const Status& ending() const { return err_; }
  void Close() override {
    rows_.clear();
    next_ = 0;
  }

 private:
  KeptRows() = default;
  std::vector<ColumnInfo> columns_;
  std::vector<std::vector<Value>> rows_;
  std::vector<Value> row_;
  size_t next_ = 0;
  Status err_;
};

}  // namespace tavrick::conn
