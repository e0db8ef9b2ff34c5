// The store's guarded updates of many rows as one statement.
#include <algorithm>
#include <iterator>

#include "vorn/convert.h"
#include "vorn/query.h"

namespace tavrick::vorn {

void VornStore::ReadUpdateShape() {
  update_shape_.emplace();
  ReadLogShape(*update_shape_);
  if (!update_shape_->unusable.empty()) {
    // Every page's updates go one a row then, behind other replies too; each
    // row named by all the page read of it where its id may not be enough
    // (or it is not known whether it is).
    db_.RegisterAheadStatement(update_shape_->unique_id ? kUpdateLogStatement : kUpdateNamedRowStatement);
    return;
  }
  // Prepared where a page needs them (RegisterForPage, or when sent).
  for (size_t slots : kLookupSlots) update_statements_.push_back(PageUpdateStatement(*update_shape_, slots));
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
  size_t bytes = update_statements_[SlotIndex(rows.size())].size();
  for (const Link& row : rows) {
    if (!FitsPageUpdate(*update_shape_, *row.logId, *row.transaction)) return false;
    bytes += kSlotBytes + 2 * (row.logId->size() + row.transaction->size());
  }
  return bytes <= StatementBudget();
}

Status VornStore::SendUpdates(std::span<const Link> rows) {
  size_t which = SlotIndex(rows.size());
  size_t slots = kLookupSlots[which];
  update_params_.clear();
  update_params_.reserve(2 * slots + 1);
  for (size_t i = 0; i < slots; ++i) {
    // Unused slots carry values the statement leaves out.
    const Link* row = i < rows.size() ? &rows[i] : nullptr;
    update_params_.push_back(row ? IdParam(*row->logId) : conn::Param::Int(0));
    update_params_.push_back(conn::Param::Text(row ? *row->transaction : std::string()));
  }
  update_params_.push_back(conn::Param::Int(static_cast<int64_t>(rows.size())));
  updates_sent_ = rows.size();
  // The list's clearing and its read carry no values: they go as text,
  // nothing to prepare.
  Status cleared = db_.SendAhead(kClearLinkedStatement, {});
  Status sent = db_.SendAhead(update_statements_[which], update_params_, last_page_read_);
  Status named = db_.SendAhead(kLinkedQuery, {});
  return !cleared.ok() ? cleared : !sent.ok() ? sent : named;
}

Store::Updated VornStore::ReadUpdates() {
  Updated updated;
  // Not cleared, the list could hold an earlier page's slots.
  Result<int64_t> cleared = db_.ReadExecReply();
  updated.linked = db_.ReadExecReply();
  updated.named_status = ReadLinkedSlots(updated.named);
  if (!cleared.ok()) updated.named_status = cleared.status();
  if (!updated.named_status.ok()) updated.named.clear();
  return updated;
}

Status VornStore::ReadLinkedSlots(std::vector<size_t>& named) {
  Result<std::unique_ptr<conn::Rows>> rows = db_.ReadQueryReply();
  if (!rows.ok()) return rows.status();
  const Status odd = Status::Error("the rows a page's statement linked read back as no list of its rows");
  Status answer = odd;
  for (bool first = true; (*rows)->Next(); first = false) {
    std::vector<std::string> text = TextsOf((*rows)->Row());
    if (text.size() != 1 || !first) {
      answer = odd;
      continue;
    }
    answer = Status();
    // Each slot sent, once: any other list is no answer.
    for (std::string_view list = text[0]; answer.ok() && !list.empty();) {
      size_t comma = std::min(list.find(','), list.size());
      Result<int64_t> slot = ParseInt64(std::string(list.substr(0, comma)));
      if (!slot.ok() || *slot < 0 || static_cast<size_t>(*slot) >= updates_sent_) answer = odd;
      else named.push_back(static_cast<size_t>(*slot));
      list.remove_prefix(std::min(comma + 1, list.size()));
    }
  }
  Status err = (*rows)->Err();
  (*rows)->Close();
  std::sort(named.begin(), named.end());
  if (std::adjacent_find(named.begin(), named.end()) != named.end()) answer = odd;
  return err.ok() ? answer : err;
}

}  // namespace tavrick::vorn
