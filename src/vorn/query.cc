#include "vorn/query.h"

#include <mysql.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include "env/env.h"
#include "util/format.h"
#include "vorn/convert.h"

namespace tavrick::vorn {

// Keyset paging in a total order: rows sharing a key_log_time are ordered
// by id, so no row is skipped or repeated between pages, and no page reads
// the rows before it. The comparison is written out with "or" because the
// server uses no index for a row-constructor comparison.
const char* const kFirstPageQuery =
    "SELECT access_point_log_id, log_notification_id, keyholder_id, access_point_id, key_log_time, "
    "transaction_id from vorn_access_point_log where (key_log_time >= ? and key_log_time <= ?) and "
    "(log_notification_id != 24) order by key_log_time desc, access_point_log_id desc limit ?";
const char* const kNextPageQuery =
    "SELECT access_point_log_id, log_notification_id, keyholder_id, access_point_id, key_log_time, "
    "transaction_id from vorn_access_point_log where (key_log_time >= ? and key_log_time <= ?) and "
    "(log_notification_id != 24) and (key_log_time < ? or (key_log_time = ? and "
    "access_point_log_id < ?)) order by key_log_time desc, access_point_log_id desc limit ?";
const char* const kScheduleQuery =
    "SELECT trans.transaction_id as transaction_id from vorn_transaction trans left join "
    "vorn_transaction_schedule trans_sched on trans_sched.transaction_id=trans.transaction_id where "
    "trans.transaction_date_start <= ? and trans.transaction_date_end >= ? and "
    "trans_sched.access_point_id=? and trans_sched.user_id=? limit 1";
// Guarded: a row linked by another writer since the page was read keeps its
// link.
const char* const kUpdateLogStatement =
    "UPDATE vorn_access_point_log set transaction_id = ? WHERE access_point_log_id = ? and "
    "transaction_id is null";
const char* const kCurrentLinkQuery =
    "SELECT transaction_id from vorn_access_point_log where access_point_log_id = ?";
// Where ids are not unique, a row is named by all the page read of it, and
// one update links one row: rows alike in all of it are covered by the same
// transactions, so which of them it links does not matter.
const char* const kUpdateNamedRowStatement =
    "UPDATE vorn_access_point_log set transaction_id = ? WHERE access_point_log_id = ? and key_log_time = ? and "
    "keyholder_id = ? and access_point_id = ? and (log_notification_id != 24) and transaction_id is null limit 1";
// Of rows alike, an open one first: the update did not link them all.
const char* const kCurrentNamedLinkQuery =
    "SELECT transaction_id from vorn_access_point_log where access_point_log_id = ? and key_log_time = ? and "
    "keyholder_id = ? and access_point_id = ? and (log_notification_id != 24) order by transaction_id is not null, "
    "transaction_id = ? desc limit 1";

// Columns are read by position, so this must stay in step with the select lists of both page
// queries. It stops at the first column that fails to convert.
Status ScanEventRowInto(const std::vector<conn::Value>& row, const std::vector<conn::ColumnInfo>& columns,
                        EventLog& e) {
  // The column name is looked up with a bounds check because only the row's size is verified
  // below; a shorter column list gives an empty name.
  auto fail = [&](int index, const Status& cause) {
    return ScanError(index, index < static_cast<int>(columns.size()) ? columns[index].name : "", cause);
  };
  // The reads below index 0 to 5 unchecked and rely on this.
  if (row.size() != 6)
    return Status::Error(StrFormat("sql: expected 6 destination arguments in Scan, not %zu", row.size()));
  if (Status s = ReadText(row[0], e.LogId); !s.ok()) return fail(0, s);
  Result<int64_t> type = ToInt64(row[1], "int");
  if (!type.ok()) return fail(1, type.status());
  e.EventType = *type;
  ReadNullableText(row[2], e.KeyholderId);
  ReadNullableText(row[3], e.LockId);
  Result<int64_t> time = ToInt64(row[4], "int64");
  if (!time.ok()) return fail(4, time.status());
  e.Time = *time;
  ReadNullableText(row[5], e.TransactionId);
  return Status();
}

Result<EventLog> ScanEventRow(const std::vector<conn::Value>& row,
                              const std::vector<conn::ColumnInfo>& columns) {
  EventLog e;
  Status s = ScanEventRowInto(row, columns, e);
  if (!s.ok()) return s;
  return e;
}

size_t VornStore::EventParams(std::array<conn::Param, 6>& params, int64_t start, int64_t end,
                              const std::optional<PagePosition>& after, int64_t limit) {
  size_t n = 0;
  params[n++] = conn::Param::Int(start);
  params[n++] = conn::Param::Int(end);
  if (after) {
    conn::Param time = after->time_text.kind == conn::ValueKind::kNull ? conn::Param::Int(after->time)
                                                                        : conn::Param::FromValue(after->time_text);
    params[n++] = time;
    params[n++] = std::move(time);
    params[n++] = conn::Param::FromValue(after->id);
  }
  params[n++] = conn::Param::Int(limit);
  return n;
}

Status VornStore::SendEvents(int64_t start, int64_t end, const PagePosition& after, int64_t limit) {
  // From here on this page's statements go behind replies: those it needs
  // are prepared now where nothing is owed yet (the first page).
  RegisterForPage();
  // More than one page: the lookups may go on a connection of their own
  // (SendRead). The page queries stay on the first, beside the
  // transactions: the lookups alone keep the server's thread on the second
  // about as busy as the updates and page queries keep the first's.
  more_pages_ = true;
  std::array<conn::Param, 6> params;
  size_t n = EventParams(params, start, end, after, limit);
  Status sent = db_.SendAhead(kNextPageQuery, std::span<const conn::Param>(params.data(), n));
  reads_.Sent(db_, sent);
  return sent;
}

Result<std::vector<Page>> VornStore::ReadEvents(int64_t page_size) {
  Result<std::unique_ptr<conn::Rows>> rows = ReadReadReply();
  if (!rows.ok()) return rows.status();
  return ScanPages(**rows, page_size);
}

Status VornStore::SendRead(std::string_view sql, std::span<const conn::Param> params, bool once) {
  // A pass of more than one page with rows to look up: a second connection
  // opens meanwhile (none for one page, or for pages with nothing open).
  if (more_pages_) reads_.Widen(ReadStatements());
  conn::Db& on = reads_.Next();
  Status sent = on.SendAhead(sql, params, once);
  reads_.Sent(on, sent);
  return sent;
}

Result<std::unique_ptr<conn::Rows>> VornStore::ReadReadReply() {
  conn::Db& on = reads_.Owing();
  Result<std::unique_ptr<conn::Rows>> rows = on.ReadQueryReply();
  if (!rows.ok()) return reads_.Took(on, rows.status());
  return rows;
}

std::vector<std::string> VornStore::ReadStatements() const {
  std::vector<std::string> reads;
  if (!shape_ || !shape_->unusable.empty()) reads.emplace_back(kScheduleQuery);
  for (const std::string& sql : lookup_statements_)
    if (sql.size() <= StatementBudget()) reads.push_back(sql);
  return reads;
}

Result<Page> VornStore::GetEvents(int64_t start, int64_t end, const std::optional<PagePosition>& after,
                                  int64_t limit) {
  std::array<conn::Param, 6> params;
  size_t n = EventParams(params, start, end, after, limit);
  Result<std::unique_ptr<conn::Rows>> rows =
      db_.Query(after ? kNextPageQuery : kFirstPageQuery, std::span<const conn::Param>(params.data(), n));
  if (!rows.ok()) {
    out_.Write("Failed query events " + rows.status().message() + "\n");
    return rows.status();
  }
  Result<std::vector<Page>> pages = ScanPages(**rows, limit);
  if (!pages.ok()) {
    out_.Write("Error executing event query " + pages.status().message() + "\n");
    return pages.status();
  }
  if (pages->empty()) return Page();
  // Before the page's statements go ahead of their replies.
  ReadShapes();
  return std::move(pages->front());
}

Result<std::vector<Page>> VornStore::ScanPages(conn::Rows& rows, int64_t page_size) {
  std::vector<Page> pages;
  const size_t size = static_cast<size_t>(page_size > 0 ? page_size : 1);
  // A text time (not a decimal one) binds back as text.
  const std::vector<conn::ColumnInfo>& columns = rows.Columns();
  bool decimal_time = columns.size() > 4 && (columns[4].type == MYSQL_TYPE_DECIMAL ||
                                              columns[4].type == MYSQL_TYPE_NEWDECIMAL);
  PagePosition last;
  open_in_page_ = 0;
  while (rows.Next()) {
    // A page full: its last position is the row before this one's.
    if (pages.empty() || pages.back().rows.size() >= size) {
      if (!pages.empty()) pages.back().last = std::move(last);
      pages.emplace_back().rows.reserve(std::min<size_t>(size, 1000));
    }
    const std::vector<conn::Value>& row = rows.Row();
    EventLog& e = pages.back().rows.emplace_back();
    Status s = ScanEventRowInto(row, columns, e);
    if (!s.ok()) {
      rows.Close();
      return s;
    }
    last.time = e.Time;
    last.id = row[0];
    if (row[4].kind == conn::ValueKind::kBytes && !decimal_time) last.time_text = row[4];
    else last.time_text = conn::Value::Null();
    id_kind_ = row[0].kind;
    if (row[2].kind != conn::ValueKind::kNull) keyholder_kind_ = row[2].kind;
    if (row[3].kind != conn::ValueKind::kNull) lock_kind_ = row[3].kind;
    if (!e.TransactionId && e.KeyholderId && e.LockId) ++open_in_page_;
  }
  if (!pages.empty()) pages.back().last = std::move(last);
  // A fetch that failed part-way is a failed page, not a short one that
  // would end the pass as if the window were done.
  Status err = rows.Err();
  rows.Close();
  if (!err.ok()) return err;
  // The window's last page: its statements of many rows go once.
  if (pages.empty() || pages.back().rows.size() < size) last_page_read_ = true;
  return pages;
}

VornStore::VornStore(conn::Db& db, Sink& out, Sink* err) : db_(db), out_(out), reads_(db, err) {
  db_.ForThePass();
}

const std::vector<std::string>& PassSetUpQueries() {
  static const std::vector<std::string> queries = {kLookupColumnsQuery, kLogIdColumnQuery};
  return queries;
}

Ended VornStore::EndTransaction(bool commit) { return db_.EndTransaction(commit); }

bool VornStore::CommitAhead() { return db_.SendCommit(); }

Ended VornStore::ReadCommit() { return db_.ReadCommit(); }

void VornStore::Backoff(int attempt) {
  Env& env = Env::Default();
  env.SleepMs(BackoffMs(attempt, env.Random()));
}

void VornStore::RegisterForPage() {
  db_.RegisterAheadStatement(kNextPageQuery);
  if (!shape_ && db_.owed() == 0) ReadShapes();
  if (open_in_page_ == 0) return;
  // Pages overlap from here on, so nothing more is prepared on this
  // connection: a size of lookups a later page needs would go as text,
  // which the server parses anew for every page, or padded into a larger
  // size, whose spare rows it still builds (either made a steady pass
  // about 1.1x as long). Every size of lookups is prepared now; of
  // updates, which a steady pass never sends, only the page's own.
  auto within_budget = [&](const std::string& sql) {
    if (sql.size() <= StatementBudget()) db_.RegisterAheadStatement(sql);
  };
  for (const std::string& sql : lookup_statements_) within_budget(sql);
  size_t which = SlotIndex(std::min(open_in_page_, kLookupSlots[std::size(kLookupSlots) - 1]));
  if (which < update_statements_.size()) within_budget(update_statements_[which]);
}

Status VornStore::SendSchedule(int64_t time, const std::string& lockId,
                               const std::string& keyholderId) {
  std::array<conn::Param, 4> params = {conn::Param::Int(time), conn::Param::Int(time), conn::Param::Text(lockId),
                                       conn::Param::Text(keyholderId)};
  return SendRead(kScheduleQuery, params);
}

Result<std::string> VornStore::ReadSchedule() {
  Result<std::unique_ptr<conn::Rows>> rows = ReadReadReply();
  if (!rows.ok()) return rows.status();
  std::string id;
  if ((*rows)->Next()) {
    Result<std::string> text = ToText((*rows)->Row()[0]);
    if (text.ok()) id = std::move(*text);
    // Read on to the end marker (already buffered with "limit 1"): the
    // next reply follows it.
    while ((*rows)->Next()) {
    }
  }
  Status err = (*rows)->Err();
  (*rows)->Close();
  if (!err.ok()) return err;
  return id;
}

conn::Param VornStore::AsArrived(const std::string& text, conn::ValueKind kind) {
  // The digits were written from the integer itself, so they read back
  // exactly.
  conn::Param param = conn::Param::Text(text);
  if (kind == conn::ValueKind::kInt) {
    if (Result<int64_t> n = ParseInt64(text); n.ok()) param = conn::Param::Int(*n);
  } else if (kind == conn::ValueKind::kUint) {
    errno = 0;
    char* end = nullptr;
    unsigned long long n = std::strtoull(text.c_str(), &end, 10);
    if (errno == 0 && !text.empty() && text[0] != '-' && *end == '\0') param = conn::Param::Uint(n);
  }
  return param;
}

void VornStore::NamedRowParams(std::vector<conn::Param>& params, const EventLog& row) const {
  params.push_back(IdParam(row.LogId));
  // The time as an integer compares with any column it was read from as a
  // whole number: equal exactly where the page read the same time.
  params.push_back(conn::Param::Int(row.Time));
  params.push_back(AsArrived(row.KeyholderId.value_or(""), keyholder_kind_));
  params.push_back(AsArrived(row.LockId.value_or(""), lock_kind_));
}

Status VornStore::SendUpdate(const EventLog& row, const std::string& transactionId) {
  if (ById()) return db_.SendAhead(kUpdateLogStatement, {conn::Param::Text(transactionId), IdParam(row.LogId)});
  named_params_.clear();
  named_params_.push_back(conn::Param::Text(transactionId));
  NamedRowParams(named_params_, row);
  return db_.SendAhead(kUpdateNamedRowStatement, named_params_);
}

Result<Store::ReadBack> VornStore::CurrentLink(const EventLog& row, const std::string& transactionId, int origin) {
  std::vector<conn::Param> params;
  if (ById()) {
    params.push_back(IdParam(row.LogId));
  } else {
    NamedRowParams(params, row);
    params.push_back(conn::Param::Text(transactionId));
  }
  ReadBack back;
  Result<std::unique_ptr<conn::Rows>> rows =
      db_.QuerySeeing(origin, back.seen, ById() ? kCurrentLinkQuery : kCurrentNamedLinkQuery, params);
  if (!rows.ok()) return rows.status();
  while ((*rows)->Next()) ReadNullableText((*rows)->Row()[0], back.link);
  Status err = (*rows)->Err();
  (*rows)->Close();
  if (!err.ok()) return err;
  return back;
}

// Zero affected rows means the guard matched nothing: the row was already linked or is gone. That
// is a false result, not an error.
Result<bool> VornStore::ReadUpdate() {
  Result<int64_t> affected = db_.ReadExecReply();
  if (!affected.ok()) return affected.status();
  return *affected > 0;
}

}  // namespace tavrick::vorn
