// A query sent ahead whose reply the handle reads and keeps for later.
#include "conn/db.h"
#include "conn/kept_rows.h"

namespace tavrick::conn {

Status Db::SendParked(std::string_view sql, std::span<const Param> params) {
  // At most one query is parked at a time, whether it still waits to be sent, is owed its reply,
  // or has a kept result not yet taken.
  if (parked_owed_ || parked_ || waiting_) return Status::Error("a query is already read ahead");
  if (in_transaction_ && !committing_) {
    // The text and values are copied because the caller's views need not outlive this call, and
    // the send happens later, in SendWaitingParked.
    waiting_sql_.assign(sql);
    waiting_params_.assign(params.begin(), params.end());
    waiting_ = true;
    return Status();
  }
  Statement* statement = nullptr;
  Status sent = Guarded(false, [&](Session& session) { return SendOn(session, sql, params, statement); });
  if (!sent.ok()) return sent;
  owed_.push_back(Owed{0, statement, opened_, Status(), true, true});
  ++internal_owed_;
  parked_owed_ = true;
  return Status();
}

void Db::SendWaitingParked() {
  if (!waiting_) return;
  waiting_ = false;
  Result<Statement*> sent = session_->SendAhead(waiting_sql_, waiting_params_);
  if (!sent.ok()) return;
  owed_.push_back(Owed{0, *sent, opened_, Status(), true, true});
  ++internal_owed_;
  parked_owed_ = true;
}

void Db::KeepParked(Session* session, const Owed& owed, const Status& failure) {
  parked_owed_ = false;
  // Without a session there is no reply to read, so the failure itself becomes the result that
  // TakeParked hands over.
  if (!session) {
    parked_ = std::make_unique<Result<std::unique_ptr<Rows>>>(failure);
    return;
  }
  Result<std::unique_ptr<Rows>> rows = session->ReadQueryReply(owed.statement);
  parked_whole_ = false;
  if (rows.ok()) {
    std::unique_ptr<KeptRows> kept = KeptRows::ReadWhole(**rows);
    // True only when the rows were read through to an ending without an error.
    parked_whole_ = kept->ending().ok();
    rows = std::unique_ptr<Rows>(std::move(kept));
  }
  AfterRead(session);
  parked_ = std::make_unique<Result<std::unique_ptr<Rows>>>(std::move(rows));
}

Result<std::unique_ptr<Rows>> Db::TakeParked() {
  if (parked_owed_) {
    // Replies come back in the order sent, so the caller must first read its own.
    if (owed() > 0) return Status::Error("replies are pending before the query read ahead");
    ReadInternalReplies();
  }
  if (!parked_) return Status::Error("no query was read ahead");
  // Moving the result out empties parked_, which lets SendParked accept another query.
  std::unique_ptr<Result<std::unique_ptr<Rows>>> taken = std::move(parked_);
  return std::move(*taken);
}

}  // namespace tavrick::conn
