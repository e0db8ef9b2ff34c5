// The store's guarded updates of many rows as one statement.
#include <algorithm>
#include <iterator>

#include "vorn/convert.h"
#include "vorn/query.h"

namespace tavrick::vorn {

void VornStore::ReadUpdateShape() {
  update_shape_.emplace();
  ReadLogShape(*update_shape_);
  // Each row named by all the page read of it, where its id may not be
  // enough (or it is not known whether it is).
  if (!update_shape_->unique_id) db_.RegisterAheadStatement(kUpdateNamedRowStatement);
  if (!update_shape_->unusable.empty()) return;
  for (size_t slots : kLookupSlots) {
    open_rows_statements_.push_back(PageOpenRowsStatement(*update_shape_, slots));
    update_statements_.push_back(PageUpdateStatement(*update_shape_, slots));
  }
  RegisterWithinBudget(open_rows_statements_);
  RegisterWithinBudget(update_statements_);
}

void VornStore::ReadLogShape(PageUpdateShape& shape) {
  Result<std::unique_ptr<conn::Rows>> rows = db_.Query(kLogIdColumnQuery, {});
  if (!rows.ok()) {
    shape.unusable = "the log's id column could not be read: " + rows.status().message();
    return;
  }
  std::optional<LogIdColumn> column;
  std::string client, connection;
  while ((*rows)->Next()) {
    std::vector<std::string> text = TextsOf((*rows)->Row());
    if (text.size() < 8) continue;
    Result<int64_t> keys = ParseInt64(text[4]);
    column = LogIdColumn{text[0], text[1], text[2], text[3], keys.ok() && *keys > 0, text[7]};
    client = text[5];
    connection = text[6];
  }
  Status err = (*rows)->Err();
  (*rows)->Close();
  if (!err.ok() || !column) {
    shape.unusable = "the log's id column could not be read";
    return;
  }
  shape = UpdateShapeFrom(*column, client, connection);
}

bool VornStore::Transactional() {
  // A blocking read: only while nothing is owed. Unknown, the log is taken
  // for one that cannot roll back.
  if (!update_shape_ && db_.owed() == 0) ReadUpdateShape();
  return update_shape_ && update_shape_->transactional;
}

bool VornStore::UpdatesInOne(std::span<const Link> rows) {
  if (rows.empty() || rows.size() > kLookupSlots[std::size(kLookupSlots) - 1]) return false;
  if (!update_shape_) {
    // A blocking read: only while nothing is owed.
    if (db_.owed() > 0) return false;
    ReadUpdateShape();
  }
  if (!update_shape_->unusable.empty()) return false;
  size_t which = SlotIndex(rows.size());
  // Both statements go: the read carries the ids once more.
  size_t bytes = update_statements_[which].size() + open_rows_statements_[which].size();
  for (const Link& row : rows) {
    if (!FitsPageUpdate(*update_shape_, *row.logId, *row.transaction)) return false;
    bytes += 2 * kSlotBytes + 2 * (2 * row.logId->size() + row.transaction->size());
  }
  return bytes <= StatementBudget();
}

Status VornStore::SendUpdates(uint64_t tag, std::span<const Link> rows) {
  size_t which = SlotIndex(rows.size());
  size_t slots = kLookupSlots[which];
  // The page's number, for the update to follow only this read: a value
  // left on the session by an earlier page's read opens no gate.
  const int64_t page = ++pages_read_;
  update_params_.clear();
  update_params_.reserve(3 * slots + 4);
  for (size_t i = 0; i < slots; ++i) {
    // Unused slots carry values the statement leaves out.
    const Link* row = i < rows.size() ? &rows[i] : nullptr;
    update_params_.push_back(row ? IdParam(*row->logId) : conn::Param::Int(0));
  }
  update_params_.push_back(conn::Param::Int(page));
  update_params_.push_back(conn::Param::Int(static_cast<int64_t>(rows.size())));
  open_rows_sent_ = rows.size();
  Status read = db_.SendAhead(tag, open_rows_statements_[which], update_params_);
  update_params_.clear();
  for (size_t i = 0; i < slots; ++i) {
    const Link* row = i < rows.size() ? &rows[i] : nullptr;
    update_params_.push_back(row ? IdParam(*row->logId) : conn::Param::Int(0));
    update_params_.push_back(conn::Param::Text(row ? *row->transaction : std::string()));
  }
  update_params_.push_back(conn::Param::Int(static_cast<int64_t>(rows.size())));
  update_params_.push_back(conn::Param::Int(page));
  Status update = db_.SendAhead(tag, update_statements_[which], update_params_);
  return read.ok() ? update : read;
}

Store::Updated VornStore::ReadUpdates() {
  Updated updated;
  updated.read = ReadOpenRows(updated.open);
  updated.linked = db_.ReadExecReply();
  return updated;
}

Status VornStore::ReadOpenRows(std::vector<size_t>& open) {
  Result<std::unique_ptr<conn::Rows>> rows = db_.ReadQueryReply();
  if (!rows.ok()) return rows.status();
  Status answer = Status::Error("the page's locking read gave no answer");
  while ((*rows)->Next()) {
    std::vector<std::string> text = TextsOf((*rows)->Row());
    Result<int64_t> count = text.size() == 3 ? ParseInt64(text[0]) : Status::Error("");
    answer = count.ok() ? Status() : Status::Error("the page's locking read answered out of its turn");
    // The slots, ascending, each one sent: any other list is no answer.
    std::string_view list = text.size() == 3 ? std::string_view(text[1]) : std::string_view();
    while (answer.ok() && !list.empty()) {
      size_t comma = std::min(list.find(','), list.size());
      Result<int64_t> slot = ParseInt64(std::string(list.substr(0, comma)));
      if (!slot.ok() || *slot < 0 || static_cast<size_t>(*slot) >= open_rows_sent_ ||
          (!open.empty() && static_cast<size_t>(*slot) <= open.back()))
        answer = Status::Error("the page's locking read answered out of its turn");
      else open.push_back(static_cast<size_t>(*slot));
      list.remove_prefix(std::min(comma + 1, list.size()));
    }
    if (answer.ok() && *count != static_cast<int64_t>(open.size()))
      answer = Status::Error("the page's locking read answered out of its turn");
  }
  Status err = (*rows)->Err();
  (*rows)->Close();
  if (!err.ok()) answer = err;
  if (!answer.ok()) open.clear();
  return answer;
}

}  // namespace tavrick::vorn
