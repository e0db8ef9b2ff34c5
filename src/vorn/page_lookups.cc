// The store's lookups of many rows as one statement.
#include <algorithm>

#include "vorn/convert.h"
#include "vorn/query.h"

namespace tavrick::vorn {
namespace {

size_t LookupBytes(const Lookup& row) { return kSlotBytes + 2 * (row.lock->size() + row.keyholder->size()); }

}  // namespace

void VornStore::SayOnce(const std::string& why) {
  if (said_) return;
  said_ = true;
  TAVRICK_DIAG(db_.diag(), "page lookups go one row at a time where needed: " + why);
}

void VornStore::ReadLookupShape() {
  shape_.emplace();
  Result<std::unique_ptr<conn::Rows>> rows = db_.Query(kLookupColumnsQuery, {});
  if (!rows.ok()) {
    shape_->unusable = "the schedule's column types could not be read: " + rows.status().message();
  } else {
    std::vector<ColumnType> columns;
    std::string client, connection, packet;
    while ((*rows)->Next()) {
      std::vector<std::string> text = TextsOf((*rows)->Row());
      if (text.size() < 8) continue;
      columns.push_back(ColumnType{text[0], text[1], text[2], text[3], text[4]});
      client = text[5];
      connection = text[6];
      packet = text[7];
    }
    Status err = (*rows)->Err();
    (*rows)->Close();
    if (!err.ok()) shape_->unusable = "the schedule's column types could not be read: " + err.message();
    else if (columns.empty()) shape_->unusable = "the schedule's column types could not be read";
    else *shape_ = LookupShapeFrom(columns, client, connection);
    // A server closes the connection on a packet larger than it takes.
    if (Result<int64_t> most = ParseInt64(packet); most.ok() && *most > 0)
      lookup_budget_ = std::min(lookup_budget_, static_cast<size_t>(*most) / 2);
  }
  if (!shape_->unusable.empty()) {
    SayOnce(shape_->unusable);
    // Every row is looked up alone, behind other replies too.
    db_.RegisterAheadStatement(kScheduleQuery);
    return;
  }
  // Prepared where a page needs them (RegisterForPage, or when sent).
  for (size_t slots : kLookupSlots) lookup_statements_.push_back(PageLookupStatement(*shape_, slots));
}

size_t VornStore::StatementBudget() const {
  size_t budget = lookup_budget_;
  if (int64_t packet = db_.MaxPacket(); packet > 0) budget = std::min(budget, static_cast<size_t>(packet) / 2);
  return budget;
}

void VornStore::ReadShapes() {
  // Blocking reads: only while nothing is owed (the first page read, before
  // anything goes ahead). The updates' too, now: once pages overlap,
  // nothing may be owed only at the end, and the statements they register
  // are prepared before anything goes ahead, not once the pass stands still
  // for them.
  if (shape_ || db_.owed() > 0) return;
  ReadLookupShape();
  if (!update_shape_) ReadUpdateShape();
}

size_t VornStore::LookupsInOne(std::span<const Lookup> rows) {
  ReadShapes();
  if (!shape_ || !shape_->unusable.empty()) return 0;
  size_t most = std::min(rows.size(), kLookupSlots[std::size(kLookupSlots) - 1]);
  size_t budget = StatementBudget();
  size_t bytes = 0, n = 0;
  for (; n < most; ++n) {
    const Lookup& row = rows[n];
    if (bytes + LookupBytes(row) > budget || !FitsPageLookup(*shape_, *row.lock, *row.keyholder)) break;
    bytes += LookupBytes(row);
  }
  // The statement's text goes too, once to prepare it or with every page
  // when the values are written in.
  auto text = [&](size_t rows) { return lookup_statements_[SlotIndex(rows)].size(); };
  while (n > 0 && bytes + text(n) > budget) bytes -= LookupBytes(rows[--n]);
  return n;
}

Status VornStore::SendLookups(std::span<const Lookup> rows) {
  size_t which = SlotIndex(rows.size());
  size_t slots = kLookupSlots[which];
  lookup_params_.clear();
  lookup_params_.reserve(3 * slots + 1);
  for (size_t i = 0; i < slots; ++i) {
    if (i >= rows.size()) {
      // Unused slots carry values the statement leaves out, and that any
      // of its casts takes.
      for (int k = 0; k < 3; ++k) lookup_params_.push_back(conn::Param::Int(0));
      continue;
    }
    lookup_params_.push_back(conn::Param::Int(rows[i].time));
    lookup_params_.push_back(conn::Param::Text(*rows[i].lock));
    lookup_params_.push_back(conn::Param::Text(*rows[i].keyholder));
  }
  lookup_params_.push_back(conn::Param::Int(static_cast<int64_t>(rows.size())));
  return SendRead(lookup_statements_[which], lookup_params_, last_page_read_);
}

Store::Answers VornStore::ReadLookups(size_t sent) {
  Answers answers;
  answers.transactions.reserve(sent);
  Result<std::unique_ptr<conn::Rows>> rows = ReadReadReply();
  if (!rows.ok()) {
    answers.status = rows.status();
  } else {
    while ((*rows)->Next()) {
      const std::vector<conn::Value>& row = (*rows)->Row();
      Result<int64_t> n = row.size() == 2 ? ToInt64(row[0], "int64") : Status::Error("");
      if (!n.ok() || *n != static_cast<int64_t>(answers.transactions.size()) || answers.transactions.size() >= sent) {
        answers.status = Status::Error("a lookup was answered out of its turn");
        break;
      }
      // As alone: a value that does not convert, NULL among them, is none.
      Result<std::string> id = ToText(row[1]);
      answers.transactions.push_back(id.ok() ? std::move(*id) : std::string());
    }
    if (answers.status.ok()) answers.status = (*rows)->Err();
    (*rows)->Close();
  }
  if (!answers.status.ok()) {
    SayOnce("a statement of several lookups failed: " + answers.status.message());
  } else if (answers.transactions.size() < sent) {
    answers.status = Status::Error("a statement of several lookups answered " +
                                   std::to_string(answers.transactions.size()) + " of " + std::to_string(sent) +
                                   " rows");
    SayOnce(answers.status.message());
  }
  return answers;
}

}  // namespace tavrick::vorn
