#include "conn/db.h"

#include "conn/errors.h"
#include "env/env.h"
#include "timefmt/duration.h"

namespace tavrick::conn {

Result<std::unique_ptr<Db>> Db::Connect(std::string_view user, std::string_view password,
                                        std::string_view url, Sink& err, const std::vector<std::string>* pass) {
  Result<dsn::DsnConfig> config = dsn::ReadDataSource(user, password, url);
  if (!config.ok()) return config.status();
  std::unique_ptr<Db> db(new Db(std::move(*config), err));
  if (pass) {
    db->pass_ = true;
    db->pass_queries_ = *pass;
  }
  Result<Session*> first = db->Acquire(true);
  // Lost while it was set up for the pass, after its ping: the pass's
  // statements would go on the next connection, and so does its set-up.
  for (int again = 0; again < 2 && !first.ok() && first.status().code() == kBadConnection && db->opened_ > 0; ++again)
    first = db->Acquire(true);
  if (!first.ok()) return first.status();
  return db;
}

Db::~Db() { stop_.Release(); }

std::unique_ptr<Db> Db::Twin(Sink& err) const {
  std::unique_ptr<Db> twin(new Db(config_, err));
  twin->pass_ = true;
  twin->only_on_ = instance_;
  constexpr int64_t kConnectNs = 5'000'000'000;
  if (twin->config_.timeoutNs <= 0 || twin->config_.timeoutNs > kConnectNs) twin->config_.timeoutNs = kConnectNs;
  return twin;
}

Status Db::OpenAlone() {
  Result<Session*> session = Acquire(true);
  if (!session.ok()) return session.status();
  Status prepared = PrepareAheadStatements(**session);
  if (!prepared.ok()) DropSession();
  return prepared;
}

void Db::Retire() {
  // Ended from the next connection as any session given up on with work
  // pending, should the server not have ended it already.
  abandoned_.Add(session_->thread_id(), instance_, opened_, session_->gave_up());
  stop_.Release();
  wire_.Retire(opened_, std::move(session_));
  instance_.reset();
}

void Db::DropSession() {
  // The replies it still owed stay in owed_ and read as lost.
  // One at work when the stop's bound passed was seen at work a moment
  // ago: not listed, it runs under another account's name rather than gone.
  if (session_ && (session_->pending() > 0 || session_->lost_reply() ||
                   (tx_.open() && tx_.on(opened_))))
    abandoned_.Add(session_->thread_id(), instance_, opened_, session_->gave_up() || stop_.BoundPassed());
  stop_.Release();
  session_.reset();
  instance_.reset();
}

Result<Session*> Db::Acquire(bool fresh) {
  wire_.PruneRetired();
  // A connection with replies pending is in use, not idle: its socket holds
  // their data, which the probe would take for a fault. Closed by the server
  // meanwhile (an idle timeout while the output blocked), it takes nothing
  // more: what is sent now would reach no live server, and goes on a new one.
  if (session_ && !fresh && !session_->broken() && session_->pending() > 0) {
    if (!session_->PeerClosed()) return session_.get();
    TAVRICK_DIAG(diag_, "closing bad connection: the server closed it; the replies it sent first are still read");
    Retire();
  }
  if (session_ && !fresh) {
    Status alive = session_->broken() ? InvalidConnection()
                   : config_.checkConnLiveness ? session_->CheckLiveness()
                                               : Status();
    if (alive.ok()) alive = ReadyForThePass();
    if (alive.ok()) return session_.get();
    if (!session_->broken()) TAVRICK_DIAG(diag_, "closing bad idle connection: " + alive.message());
  }
  DropSession();
  // The pass's queries are the run's, asked once.
  static const std::vector<std::string> kNone;
  const std::vector<std::string>* pass = !pass_ ? nullptr : opened_ == 0 ? &pass_queries_ : &kNone;
  Result<std::unique_ptr<Session>> s = Open(pass);
  if (!s.ok()) {
    abandoned_.NoConnection(s.status().message());
    // The first connection's failure is the run's, as the server gave it.
    return opened_ > 0 ? NoConnection(s.status()) : s.status();
  }
  ++opened_;
  session_ = std::move(*s);
  session_->WatchedBy(&stop_);
  stop_.Hold(session_->socket());
  ready_ = false;
  if (pass == &pass_queries_)
    for (const std::string& sql : pass_queries_)
      if (std::unique_ptr<KeptRows> rows = session_->TakeKept(sql)) kept_.emplace_back(sql, std::move(rows));
  Status ready = ReadyForThePass();
  // Before anything else goes on it: a session given up on may still hold
  // locks or be about to commit.
  if (ready.ok() && !abandoned_.empty()) ready = abandoned_.End(*session_, instance_, config_.user);
  // A twin's reads seen by another server would be the wrong server's.
  if (ready.ok() && only_on_ &&
      !(instance_ && instance_->host == only_on_->host && instance_->port == only_on_->port &&
        instance_->started >= only_on_->started))
    ready = NoConnection(Status::Error("it reached another server than the first connection"));
  if (!ready.ok()) {
    // Only the set-up's own statements ran here: nothing to end, and
    // nothing of the caller's went out, so it may go on another connection.
    bool broke = session_->broken();
    stop_.Release();
    session_.reset();
    instance_.reset();
    return broke ? BadConnection() : ready;
  }
  return session_.get();
}

Result<std::unique_ptr<Session>> Db::Open(const std::vector<std::string>* pass) {
  // Past a stop's bound, with the bound's own timeouts.
  const dsn::DsnConfig& config = stop_ended_ ? stop_config_ : config_;
  // A twin's opening may be cut short from another thread (its guard).
  StopGuard* cut = only_on_ ? &stop_ : nullptr;
  Result<std::unique_ptr<Session>> s = Session::Open(config, diag_, pass, cut);
  // A server that restarts or fails over is away for seconds: the pass
  // waits for it rather than failing every row left.
  // Once the wait is spent, each later statement tries once.
  bool waited = false;
  // A twin does not wait: the first handle takes its reads meanwhile.
  while (!s.ok() && opened_ > 0 && !only_on_) {
    if (!reconnect_.waiting())
      TAVRICK_DIAG(diag_, "no connection (" + s.status().message() + "); trying again for up to " +
                              std::to_string(kReconnectForMs / 1000) + "s");
    if (!reconnect_.BeforeNextAttempt()) {
      if (waited)
        TAVRICK_DIAG(diag_, "still no connection after " + FormatDuration(reconnect_.waited_ms() * 1000000) +
                                (Env::Default().StopRequested() ? " (asked to stop)" : "") + ": " +
                                s.status().message());
      break;
    }
    waited = true;
    s = Session::Open(config, diag_, pass, cut);
  }
  if (s.ok() && reconnect_.waiting()) {
    TAVRICK_DIAG(diag_, "connected again after " + FormatDuration(reconnect_.waited_ms() * 1000000));
    reconnect_.Reset();
  }
  return s;
}

Status Db::ReadyForThePass() {
  // Only once statements were registered: a connection that is only
  // checked runs nothing beyond the login.
  if (ready_ || (!pass_ && ahead_statements_.empty())) return Status();
  // Autocommit on, whatever the data source or the server set: outside the
  // page's transaction nothing may hold a lock or a snapshot while the tool
  // waits on its output.
  if (!session_->autocommit()) {
    Status on = session_->SetAutocommit(true);
    if (!on.ok()) return on;
  }
  // Known before anything is in flight here, so that this session can be
  // ended from the next one should the tool give up on it; read at once
  // with the ping where the connection was set up for the pass.
  if (session_->set_up_for_pass()) {
    instance_ = session_->instance();
  } else {
    Result<std::optional<ServerInstance>> instance = ReadServerInstance(*session_);
    if (!instance.ok()) return instance.status();
    instance_ = *instance;
  }
  ready_ = true;
  return Status();
}

Status Db::PrepareAheadStatements(Session& session) {
  // Before anything is pending: a statement sent ahead cannot be prepared
  // behind other replies. A failure is remembered and reported by the send
  // of that statement; one that broke the connection is reported now.
  if (session.pending() > 0) return Status();
  for (const std::string& text : ahead_statements_) {
    Status s = session.Prepare(text);
    if (!s.ok() && session.broken()) return s;
  }
  return Status();
}

Result<std::unique_ptr<Rows>> Db::Query(std::string_view sql, std::span<const Param> params) {
  // Asked behind the login already: nothing goes out.
  if (params.empty())
    for (auto it = kept_.begin(); it != kept_.end(); ++it)
      if (it->first == sql) {
        std::unique_ptr<Rows> rows = std::move(it->second);
        kept_.erase(it);
        return rows;
      }
  bool seen = false;
  return QuerySeeing(-1, seen, sql, params);
}

Result<std::unique_ptr<Rows>> Db::QuerySeeing(int origin, bool& seen, std::string_view sql,
                                              std::span<const Param> params) {
  // A reply read ahead would otherwise stand before this statement's.
  ReadOwnReplies();
  std::unique_ptr<Rows> rows;
  Status s = Guarded(true, [&](Session& session) {
    // Where it runs, after the sessions given up on were ended there.
    seen = (origin == opened_ && !session.broken()) || abandoned_.SeenFrom(origin, instance_);
    Result<std::unique_ptr<Rows>> r = session.Query(sql, params);
    if (!r.ok()) return r.status();
    rows = std::move(*r);
    return Status();
  });
  if (!s.ok()) return s;
  return rows;
}

Result<int64_t> Db::Exec(std::string_view sql, std::span<const Param> params) {
  ReadOwnReplies();
  int64_t affected = 0;
  Status s = Guarded(false, [&](Session& session) {
    Result<int64_t> r = session.Exec(sql, params);
    if (!r.ok()) return r.status();
    affected = *r;
    return Status();
  });
  if (!s.ok()) return s;
  return affected;
}

void Db::RegisterAheadStatement(std::string_view sql) {
  for (const std::string& text : ahead_statements_)
    if (text == sql) return;
  // Prepared where it is sent (SendOn): the held connection's set-up for
  // the pass need not run again.
  ahead_statements_.emplace_back(sql);
}

Status Db::StopGate(bool read) {
  if (!stop_.BoundPassed()) return Status();
  EndForStop();
  if (!read) return Stopped();
  return stop_doubt_.empty() ? Status() : StoppedInDoubt(stop_doubt_);
}

void Db::EndForStop() {
  if (stop_ended_) return;
  stop_ended_ = true;
  // The stop cannot wait on a server that does not answer.
  constexpr int64_t kWaitNs = 5'000'000'000;
  stop_config_ = config_;
  for (int64_t* ns : {&stop_config_.timeoutNs, &stop_config_.readTimeoutNs, &stop_config_.writeTimeoutNs})
    if (*ns <= 0 || *ns > kWaitNs) *ns = kWaitNs;
  // Its socket was shut down at the bound; the server's session may still
  // be at work on what was sent, a transaction open.
  DropSession();
  if (abandoned_.empty()) return;
  size_t unended = abandoned_.unended();
  Result<Session*> ending = Acquire(true);
  if (abandoned_.unended() > unended) stop_doubt_ = abandoned_.last_unended();
  else if (!abandoned_.empty()) stop_doubt_ = ending.ok() ? "not ended" : ending.status().message();
}

Status Db::AfterStop(Status s) const {
  return stop_.BoundPassed() && MayHaveRun(s) ? LostToTheStop(s) : s;
}

Status Db::Ping() {
  return Retry([](Session& session) { return session.Ping(); });
}

}  // namespace tavrick::conn
