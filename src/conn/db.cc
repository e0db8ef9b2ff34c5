#include "conn/db.h"

#include "conn/errors.h"

namespace tavrick::conn {

Result<std::unique_ptr<Db>> Db::Connect(std::string_view user, std::string_view password,
                                        std::string_view url, Sink& err) {
  Result<dsn::DsnConfig> config = dsn::ReadDataSource(user, password, url);
  if (!config.ok()) return config.status();
  std::unique_ptr<Db> db(new Db(std::move(*config), err));
  Result<Session*> first = db->Acquire(true);
  if (!first.ok()) return first.status();
  return db;
}

void Db::DropSession() {
  if (!session_) return;
  lost_ += session_->pending();
  session_.reset();
}

Result<Session*> Db::Acquire(bool fresh) {
  if (session_ && !fresh) {
    // A connection with replies pending is in use, not idle: its socket
    // holds their data, which the probe would take for a fault.
    if (!session_->broken() && session_->pending() > 0) return session_.get();
    Status alive = session_->broken() ? InvalidConnection()
                   : config_.checkConnLiveness ? session_->CheckLiveness()
                                               : Status();
    if (alive.ok()) return session_.get();
    if (!session_->broken()) TAVRICK_DIAG(diag_, "closing bad idle connection: " + alive.message());
  }
  DropSession();
  Result<std::unique_ptr<Session>> s = Session::Open(config_, diag_);
  if (!s.ok()) return s.status();
  if (!autocommit_) {
    Status off = (*s)->SetAutocommit(false);
    if (!off.ok()) return off;
  }
  ++opened_;
  session_ = std::move(*s);
  return session_.get();
}

Result<std::unique_ptr<Rows>> Db::Query(std::string_view sql, std::span<const Param> params) {
  std::unique_ptr<Rows> rows;
  Status s = Retry([&](Session& session) {
    Result<std::unique_ptr<Rows>> r = session.Query(sql, params);
    if (!r.ok()) return r.status();
    rows = std::move(*r);
    return Status();
  });
  if (!s.ok()) return s;
  return rows;
}

Result<int64_t> Db::Exec(std::string_view sql, std::span<const Param> params) {
  int64_t affected = 0;
  Status s = Retry([&](Session& session) {
    Result<int64_t> r = session.Exec(sql, params);
    if (!r.ok()) return r.status();
    affected = *r;
    return Status();
  });
  if (!s.ok()) return s;
  return affected;
}

Status Db::AddAheadStatement(std::string_view sql) {
  for (const std::string& text : ahead_statements_)
    if (text == sql) return Status();
  ahead_statements_.emplace_back(sql);
  if (!session_ || session_->broken() || session_->pending() > 0) return Status();
  return session_->Prepare(sql);
}

Status Db::SendAhead(std::string_view sql, std::span<const Param> params) {
  return Retry([&](Session& session) {
    if (session.pending() == 0) {
      for (const std::string& text : ahead_statements_) {
        Status s = session.Prepare(text);
        if (!s.ok()) return s;
      }
    }
    return session.SendAhead(sql, params);
  });
}

Result<std::unique_ptr<Rows>> Db::ReadQueryReply() {
  if (lost_ > 0) {
    --lost_;
    return InvalidConnection();
  }
  if (!session_) return Status::Error("no reply is pending");
  return session_->ReadQueryReply();
}

Result<int64_t> Db::ReadExecReply() {
  if (lost_ > 0) {
    --lost_;
    return InvalidConnection();
  }
  if (!session_) return Status::Error("no reply is pending");
  return session_->ReadExecReply();
}

Status Db::SetAutocommit(bool on) {
  autocommit_ = on;
  if (!session_ || session_->broken()) return Status();
  return session_->SetAutocommit(on);
}

void Db::Begin() {
  Result<Session*> session = Acquire(false);
  transaction_connection_ = session.ok() ? opened_ : -1;
}

Status Db::Commit() {
  if (!TransactionAlive()) return InvalidConnection();
  Status s = session_->Commit();
  if (session_->broken()) DropSession();
  return s;
}

Status Db::Rollback() {
  if (!session_ || session_->broken()) return Status();
  Status s = session_->Rollback();
  if (session_->broken()) DropSession();
  return s;
}

Status Db::Ping() {
  return Retry([](Session& session) { return session.Ping(); });
}

}  // namespace tavrick::conn
