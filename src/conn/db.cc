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

Result<Session*> Db::Acquire(bool fresh) {
  if (session_ && !fresh) {
    Status alive = session_->broken() ? InvalidConnection()
                   : config_.checkConnLiveness ? session_->CheckLiveness()
                                               : Status();
    if (alive.ok()) return session_.get();
    if (!session_->broken()) TAVRICK_DIAG(diag_, "closing bad idle connection: " + alive.message());
    session_.reset();
  }
  session_.reset();
  Result<std::unique_ptr<Session>> s = Session::Open(config_, diag_);
  if (!s.ok()) return s.status();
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

Status Db::Ping() {
  return Retry([](Session& session) { return session.Ping(); });
}

}  // namespace tavrick::conn
