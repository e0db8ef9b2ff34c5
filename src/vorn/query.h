// The store on the Vorn database, on the connection handle: the page query
// (the next page's sent ahead like any other statement), the lookups and
// guarded updates one a row or many rows to a statement where the tables'
// column types allow, with bound parameters, sent ahead of their replies.
#pragma once

#include <array>
#include <optional>
#include <random>
#include <span>

#include "conn/db.h"
#include "conn/read_route.h"
#include "util/sink.h"
#include "vorn/page_lookup.h"
#include "vorn/page_update.h"
#include "vorn/store.h"

namespace tavrick::vorn {

// The statement texts.
extern const char* const kFirstPageQuery;
extern const char* const kNextPageQuery;
extern const char* const kScheduleQuery;
extern const char* const kUpdateLogStatement;
extern const char* const kCurrentLinkQuery;
// The same where the log's id is not a key of its own.
extern const char* const kUpdateNamedRowStatement;
extern const char* const kCurrentNamedLinkQuery;

class VornStore : public Store {
 public:
  // `out` receives the page query's failure lines. With `err`, the reads
  // outside any transaction go on a second connection where one can be had
  // (conn/read_route.h), and `err` says once when none could.
  VornStore(conn::Db& db, Sink& out, Sink* err = nullptr);

  Result<Page> GetEvents(int64_t start, int64_t end, const std::optional<PagePosition>& after,
                         int64_t limit) override;
  Status SendSchedule(int64_t time, const std::string& lockId,
                      const std::string& keyholderId) override;
  Result<std::string> ReadSchedule() override;
  Status SendUpdate(const EventLog& row, const std::string& transactionId) override;
  Result<bool> ReadUpdate() override;
  size_t Owed() const override { return db_.owed() + reads_.owed_apart(); }
  bool RoomFor(size_t bytes) const override { return db_.RoomFor(bytes); }
  bool RoomForRead(size_t bytes) override { return reads_.Next().RoomFor(bytes); }
  // At the pass's end, before the run's own lines on standard error.
  void Finish() { reads_.Finish(); }
  // Whether the reads go on a second connection now (for tests).
  bool ReadsApart() const { return reads_.apart(); }
  Result<ReadBack> CurrentLink(const EventLog& row, const std::string& transactionId, int origin) override;
  int DoubtOrigin() override { return db_.ReplyConnection(); }
  bool Transactional() override;
  void BeginTransaction() override { db_.BeginTransaction(); }
  bool TransactionStands() const override { return db_.TransactionStands(); }
  Ended EndTransaction(bool commit) override;
  bool CommitAhead() override;
  Ended ReadCommit() override;
  void Backoff(int attempt) override;
  // Page lookups (page_lookups.cc).
  size_t LookupsInOne(std::span<const Lookup> rows) override;
  Status SendLookups(std::span<const Lookup> rows) override;
  Answers ReadLookups(size_t sent) override;
  Status SendEvents(int64_t start, int64_t end, const PagePosition& after, int64_t limit) override;
  Result<std::vector<Page>> ReadEvents(int64_t page_size) override;
  // Page updates (vorn/page_updates.cc).
  bool UpdatesInOne(std::span<const Link> rows) override;
  Status SendUpdates(std::span<const Link> rows) override;
  Updated ReadUpdates() override;

 private:
  // The page query's parameters.
  static size_t EventParams(std::array<conn::Param, 6>& params, int64_t start, int64_t end,
                            const std::optional<PagePosition>& after, int64_t limit);
  // Reads the page query's rows as pages of `page_size`; writes nothing.
  Result<std::vector<Page>> ScanPages(conn::Rows& rows, int64_t page_size);
  // Reads the column types the lookups and updates are written for, once,
  // while nothing is owed.
  void ReadShapes();
  // Reads the schedule's column types.
  void ReadLookupShape();
  // Registers the statements the pages from the one read last on will send
  // behind other replies: the next page's query, every size of lookups
  // (when that page had any) and its updates' size.
  void RegisterForPage();
  // The lookups that pages send behind other replies, for the second
  // connection to prepare.
  std::vector<std::string> ReadStatements() const;
  // A lookup sent ahead where the route says; a read's reply, from the
  // connection its statement went on.
  Status SendRead(std::string_view sql, std::span<const conn::Param> params, bool once = false);
  Result<std::unique_ptr<conn::Rows>> ReadReadReply();
  // Says once per run why page lookups went one row at a time.
  void SayOnce(const std::string& why);
  // Reads how the log's id column compares, and its engine, once, while
  // nothing is owed.
  void ReadUpdateShape();
  void ReadLogShape(PageUpdateShape& shape);
  // Whether each row's update names it by id alone.
  bool ById() const { return update_shape_ && update_shape_->unique_id; }
  // The slots the page's statement named as linked.
  Status ReadLinkedSlots(std::vector<size_t>& named);
  // The parameters that name the row as the page read it.
  void NamedRowParams(std::vector<conn::Param>& params, const EventLog& row) const;
  // The most bytes one such statement may carry on the held connection.
  size_t StatementBudget() const;
  // A log id bound in the type its column arrived in.
  conn::Param IdParam(const std::string& logId) const { return AsArrived(logId, id_kind_); }
  // A value's text bound in the type its column arrived in.
  static conn::Param AsArrived(const std::string& text, conn::ValueKind kind);

  conn::Db& db_;
  Sink& out_;
  conn::ReadRoute reads_;
  // How the log's id column arrived, so an update binds the id in that type:
  // some servers compare a text id with an integer column as floating point,
  // which can match other rows once ids pass 2^53.
  conn::ValueKind id_kind_ = conn::ValueKind::kBytes;
  // The same for the keyholder and the lock, which name a row whose id is
  // not a key of its own.
  conn::ValueKind keyholder_kind_ = conn::ValueKind::kBytes;
  conn::ValueKind lock_kind_ = conn::ValueKind::kBytes;
  std::vector<conn::Param> named_params_;  // reused: one update a row
  // How the page's lookups are written, once read; and their statements,
  // one a size of kLookupSlots.
  std::optional<PageLookupShape> shape_;
  std::vector<std::string> lookup_statements_;
  std::vector<conn::Param> lookup_params_;  // reused: a statement has 3001
  // What one statement of lookups may carry at most: the server takes no
  // packet over its max_allowed_packet (half of it here: escaping may
  // double a value), and a statement of 1 MiB already costs the server far
  // more than the round trip it saves.
  size_t lookup_budget_ = 1 << 20;
  bool said_ = false;
  // The same for a page's updates.
  std::optional<PageUpdateShape> update_shape_;
  std::vector<std::string> update_statements_;
  size_t updates_sent_ = 0;  // the rows of the last such statement
  std::vector<conn::Param> update_params_;
  // The rows of the page read last that are to be looked up; whether the
  // window's last page was read.
  size_t open_in_page_ = 0;
  bool last_page_read_ = false;
  bool more_pages_ = false;  // a page after the first was asked for
};

// The catalogue reads a pass makes once, asked behind the login
// (conn::Db::Connect's `pass`).
const std::vector<std::string>& PassSetUpQueries();

// Reads one row of the page query into an EventLog, or the scan error.
Result<EventLog> ScanEventRow(const std::vector<conn::Value>& row,
                              const std::vector<conn::ColumnInfo>& columns);
// The same into `e`; on an error `e` is left part-filled.
Status ScanEventRowInto(const std::vector<conn::Value>& row, const std::vector<conn::ColumnInfo>& columns,
                        EventLog& e);

}  // namespace tavrick::vorn
