#include "conn/wire.h"

#include <algorithm>

#include "conn/errors.h"

namespace tavrick::conn {

void Wire::Owe(const Reply& reply) {
  owed_.push_back(reply);
  if (reply.kind != Kind::kCaller) ++own_;
}

Session* Wire::Take(Session* held, int held_connection, Reply& reply, Status& failure) {
  PruneRetired();
  reply = owed_.front();
  owed_.pop_front();
  if (reply.kind != Kind::kCaller) --own_;
  if (!reply.unsent.ok()) {
    failure = reply.unsent;
    return nullptr;
  }
  if (held && reply.connection == held_connection) return held;
  for (Retired& r : retired_)
    if (r.connection == reply.connection && !r.session->broken()) return r.session.get();
  failure = Unanswered();
  return nullptr;
}

void Wire::Retire(int connection, std::unique_ptr<Session> session) {
  retired_.push_back(Retired{connection, std::move(session)});
}

void Wire::PruneRetired() {
  std::erase_if(retired_, [](const Retired& r) { return r.session->pending() == 0 || r.session->broken(); });
}

bool Wire::RoomFor(const Session* held, size_t bytes) const {
  if (owed() == 0) return true;
  if (owed() >= kInFlight) return false;
  if (!held || held->broken() || held->pending() == 0) return true;
  // What a statement takes in the socket is more than its bytes: the
  // kernel counts its buffers whole. Half the buffer leaves room for that.
  constexpr size_t kOverhead = 1024;
  return held->UnreadByServer() + 2 * bytes + kOverhead <= held->SendBuffer() / 2;
}

}  // namespace tavrick::conn
