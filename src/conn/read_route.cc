/*
 * Splits reads between two connections and pairs each reply with its handle. Next picks the
 * handle, Sent queues it, Owing dequeues it and Took judges the outcome. The queue keeps replies
 * in send order even when the route switches handles in between.
 */
#include "conn/read_route.h"

#include "conn/errors.h"
#include "conn/fault.h"

namespace tavrick::conn {

void ReadRoute::Widen(const std::vector<std::string>& statements) {
  if (!err_ || second_ || given_up_) return;
  // Without the first's identity there is no telling which server the
  // second reached.
  if (!first_.instance()) {
    GiveUp("the server did not say which it is");
    return;
  }
  second_ = std::make_unique<SecondConnection>(first_, *err_, statements);
}

Db& ReadRoute::Next() {
  // Outcome joins the opening thread, so Opened is checked first to keep a read from waiting.
  if (second_ && !apart_ && !given_up_ && second_->Opened()) {
    const Status& opened = second_->Outcome();
    if (first_.stop_guard().BoundPassed()) {
      // Stopping: the first ends what it has at work; nothing starts here.
      given_up_ = true;
    } else if (!opened.ok()) {
      GiveUp(opened.message());
    } else if (!first_.instance() || second_->db().instance() != first_.instance()) {
      GiveUp("it reached another server than the first connection");
    } else {
      apart_ = true;
    }
  }
  return apart_ ? second_->db() : first_;
}

void ReadRoute::Sent(Db& db, const Status& sent) {
  // Queued even when the send failed, so each Sent pairs with one Owing.
  owing_.push_back(&db);
  if (IsSecond(db) && NoNewConnection(sent)) GiveUp(sent.message());
}

Db& ReadRoute::Owing() {
  if (owing_.empty()) return first_;
  Db* db = owing_.front();
  owing_.pop_front();
  return *db;
}

Status ReadRoute::Took(Db& db, Status outcome) {
  if (!IsSecond(db) || !NoNewConnection(outcome)) return outcome;
  GiveUp(outcome.message());
  return BadConnection();
}

void ReadRoute::GiveUp(const std::string& why) {
  if (given_up_) return;
  given_up_ = true;
  // second_ stays alive: owing_ may still point at its handle, and Took must still recognise it.
  apart_ = false;
  if (err_)
    err_->Write("tavrick-unifier: no second connection for the reads (" + why +
                "); the pass goes on with one connection\n");
}

}  // namespace tavrick::conn
