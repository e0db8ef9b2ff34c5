// A second connection handle (Db::Twin), opened on a thread of its own:
// its connect, login, set-up and prepares take several round trips, which
// the pass spends working on its first handle instead. Nothing else is
// shared with that thread: the handle's diagnostic lines are kept until the
// opening is taken, then written in their order.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "conn/db.h"
#include "util/sink.h"
#include "util/status.h"

namespace tavrick::conn {

class SecondConnection {
 public:
  // Starts opening first.Twin(), with `statements` registered there (the
  // reads it will carry), its stop's bound passed with the first's.
  SecondConnection(Db& first, Sink& err, const std::vector<std::string>& statements);
  // Cuts an opening short (its socket shut down) and waits for its thread;
  // the lines of an opening cut short are dropped.
  ~SecondConnection();
  SecondConnection(const SecondConnection&) = delete;
  SecondConnection& operator=(const SecondConnection&) = delete;

  // Whether the opening is over; does not wait.
  bool Opened() const { return done_.load(std::memory_order_acquire); }
  // Once Opened: how it went, its thread joined and its lines written.
  const Status& Outcome();
  Db& db() { return *db_; }

 private:
  // Keeps lines while the thread writes them, then passes them on.
  class KeptLines : public Sink {
   public:
    explicit KeptLines(Sink& to) : to_(to) {}
    void Write(std::string_view text) override;
    void PassOn();

   private:
    Sink& to_;
    bool passing_ = false;
    std::vector<std::string> kept_;
  };
  void Join();

  Db& first_;
  KeptLines lines_;
  std::unique_ptr<Db> db_;  // its diagnostics go to lines_
  Status outcome_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace tavrick::conn
