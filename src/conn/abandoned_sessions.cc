#include "conn/abandoned_sessions.h"

#include <chrono>
#include <thread>

#include "conn/errors.h"
#include "conn/session.h"

namespace tavrick::conn {
namespace {

// A user without the PROCESS privilege sees only its own sessions here,
// which is all the tool asks about.
const char* const kSessionUserQuery = "SELECT USER FROM information_schema.PROCESSLIST WHERE ID = ?";
// How long an ended session may take to roll back and go: a page's
// transaction is undone in well under a second.
constexpr auto kGoneWithin = std::chrono::seconds(5);
constexpr auto kPoll = std::chrono::milliseconds(10);

// The account the session runs under now; empty when it is not listed (gone,
// or running under another account's name, as in a trigger of another
// definer, which the tool's account can neither see nor end).
Result<std::optional<std::string>> ListedUser(Session& session, uint64_t id) {
  const Param params[] = {Param::Uint(id)};
  Result<std::unique_ptr<Rows>> rows = session.Query(kSessionUserQuery, params);
  if (!rows.ok()) return rows.status();
  std::optional<std::string> user;
  if ((*rows)->Next() && !(*rows)->Row().empty()) user = (*rows)->Row()[0].bytes;
  Status err = (*rows)->Err();
  (*rows)->Close();
  if (session.broken()) return InvalidConnection();
  if (!err.ok()) return err;
  return user;
}

}  // namespace

void AbandonedSessions::Add(uint64_t id, const std::optional<ServerInstance>& server, int connection,
                            bool gave_up) {
  abandoned_.push_back(Abandoned{id, server, connection, gave_up});
  past_.push_back(Past{connection, server});
}

bool AbandonedSessions::SeenFrom(int connection, const std::optional<ServerInstance>& server) const {
  if (!server) return false;
  for (const Past& past : past_) {
    if (past.connection != connection) continue;
    if (!past.server) return false;
    // The same address, started later: the process that ran it is gone,
    // and what it committed is on disk.
    bool restarted = past.server->host == server->host && past.server->port == server->port &&
                     past.server->started < server->started;
    return restarted || (past.ended && *past.server == *server);
  }
  return false;
}

Status AbandonedSessions::End(Session& session, const std::optional<ServerInstance>& server,
                              const std::string& user) {
  while (!abandoned_.empty()) {
    const Abandoned& abandoned = abandoned_.front();
    if (!abandoned.server || !server || *abandoned.server != *server) {
      CannotEnd(abandoned.id, "the new connection may have reached another server");
    } else {
      bool ended = false;
      // Nothing of the caller's went out: it may go on another connection.
      if (!EndOne(session, abandoned, user, ended)) return BadConnection();
      if (ended)
        for (Past& past : past_)
          if (past.connection == abandoned.connection) past.ended = true;
    }
    abandoned_.erase(abandoned_.begin());
  }
  return Status();
}

void AbandonedSessions::NoConnection(const std::string& why) {
  if (!abandoned_.empty()) CannotEnd(abandoned_.front().id, "no new connection: " + why);
}

bool AbandonedSessions::EndOne(Session& session, const Abandoned& abandoned, const std::string& user,
                               bool& ended) {
  Result<std::optional<std::string>> listed = ListedUser(session, abandoned.id);
  if (session.broken()) return false;
  if (!listed.ok()) {
    CannotEnd(abandoned.id, listed.status().message());
    return true;
  }
  if (!*listed) {
    // A session whose statement outlasted the read timeout a moment ago is
    // seldom gone already: more likely it runs under another account's
    // name, which the tool can neither see nor end.
    if (abandoned.gave_up)
      CannotEnd(abandoned.id, "not listed under the tool's account: ended, or running as another account, "
                              "as in a trigger that account defined");
    else
      ended = true;
    return true;
  }
  if (**listed != user) {
    CannotEnd(abandoned.id, "the id now names a session of another account");
    return true;
  }
  Status killed = session.RunNow("KILL CONNECTION " + std::to_string(abandoned.id));
  if (session.broken()) return false;
  // 1094: unknown thread, gone meanwhile.
  if (!killed.ok() && killed.code() != 1094) {
    CannotEnd(abandoned.id, killed.message());
    return true;
  }
  // KILL only marks the session: it stops at its next check, then rolls
  // back. Its effects are final once it is no longer listed.
  auto deadline = std::chrono::steady_clock::now() + kGoneWithin;
  for (;;) {
    listed = ListedUser(session, abandoned.id);
    if (session.broken()) return false;
    if (listed.ok() && !*listed) {
      ended = true;
      return true;
    }
    if (!listed.ok() || std::chrono::steady_clock::now() >= deadline) {
      CannotEnd(abandoned.id, listed.ok() ? "still running after KILL" : listed.status().message());
      return true;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

void AbandonedSessions::CannotEnd(uint64_t id, const std::string& why) {
  ++unended_;
  last_unended_ = why;
  if (said_) return;
  said_ = true;
  TAVRICK_DIAG(diag_, "connection " + std::to_string(id) +
                          " was given up with statements in flight and could not be ended on the server (" + why +
                          "): they may still take effect");
}

}  // namespace tavrick::conn
