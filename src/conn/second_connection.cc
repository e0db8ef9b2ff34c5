#include "conn/second_connection.h"

#include <mysql.h>

#include "util/stop_request.h"

namespace tavrick::conn {

void SecondConnection::KeptLines::Write(std::string_view text) {
  if (passing_) to_.Write(text);
  else kept_.emplace_back(text);
}

void SecondConnection::KeptLines::PassOn() {
  passing_ = true;
  for (const std::string& line : kept_) to_.Write(line);
  kept_.clear();
}

SecondConnection::SecondConnection(Db& first, Sink& err, const std::vector<std::string>& statements)
    : first_(first), lines_(err), db_(first.Twin(lines_)) {
  for (const std::string& sql : statements) db_->RegisterAheadStatement(sql);
  first_.stop_guard().Also(&db_->stop_guard());
  thread_ = ThreadAwayFromStopSignals([this] {
    outcome_ = db_->OpenAlone();
    // The client library's state for this thread.
    mysql_thread_end();
    done_.store(true, std::memory_order_release);
  });
}

SecondConnection::~SecondConnection() {
  first_.stop_guard().Also(nullptr);
  if (thread_.joinable() && !Opened()) {
    // Cut short: it was never used, and what its cut opening would say
    // (a greeting that broke off) is no news to anyone.
    db_->stop_guard().PassBound();
    thread_.join();
  }
  Join();
  db_.reset();
}

void SecondConnection::Join() {
  if (!thread_.joinable()) return;
  thread_.join();
  lines_.PassOn();
}

const Status& SecondConnection::Outcome() {
  Join();
  return outcome_;
}

}  // namespace tavrick::conn
