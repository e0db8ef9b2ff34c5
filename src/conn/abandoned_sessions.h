// Sessions the tool gave up on while the server may still be running their
// statements (a reply that timed out or could not be read, statements sent
// ahead behind it, an open transaction). The server learns of a client gone
// only when it next reads or writes, so such a session goes on: it runs the
// statements already sent, commits what autocommit commits, and holds its
// transaction's locks meanwhile. They are ended from the next connection,
// before anything that could meet their locks or effects, so that what the
// tool reads afterwards is final.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "conn/diag.h"
#include "conn/server_instance.h"
#include "util/status.h"

namespace tavrick::conn {

class Session;

class AbandonedSessions {
 public:
  explicit AbandonedSessions(Diag& diag) : diag_(diag) {}

  // `id` is the server's id of the session, `server` where it was opened,
  // `connection` the handle's number for it; `gave_up`: the tool stopped
  // waiting for a reply there, rather than the connection being closed
  // under it.
  void Add(uint64_t id, const std::optional<ServerInstance>& server, int connection, bool gave_up);
  bool empty() const { return abandoned_.empty(); }

  // Ends them on the server from `session` (nothing pending there), which
  // reached `server` as `user`, and waits until they are gone. Only a
  // session certainly the tool's own is ended: on the same server process
  // and still listed under the tool's account. What cannot be ended is
  // said once per run, and the tool goes on without. BadConnection() when
  // `session` broke; the sessions are then kept for the next connection.
  Status End(Session& session, const std::optional<ServerInstance>& server, const std::string& user);
  // No new connection could be opened to end them from (`why`); they are
  // kept for the next one.
  void NoConnection(const std::string& why);
  // Whether a connection to `server` sees everything connection
  // `connection` may have committed, and nothing sent there can take
  // effect any more: its session was ended (or found gone) from a
  // connection to the same server process, or that server restarted since.
  // False for a connection never given up on with work pending, and where
  // either server is unknown.
  bool SeenFrom(int connection, const std::optional<ServerInstance>& server) const;
  // Sessions that could not be ended so far, and why the last could not.
  size_t unended() const { return unended_; }
  const std::string& last_unended() const { return last_unended_; }

 private:
  struct Abandoned {
    uint64_t id;
    std::optional<ServerInstance> server;
    int connection;
    bool gave_up;
  };
  // Ends one; false when `session` broke. `ended`: it is certainly gone.
  bool EndOne(Session& session, const Abandoned& abandoned, const std::string& user, bool& ended);
  void CannotEnd(uint64_t id, const std::string& why);

  Diag& diag_;
  std::vector<Abandoned> abandoned_;
  // Every session given up on this run, by connection: where, and whether
  // it is certainly gone.
  struct Past {
    int connection;
    std::optional<ServerInstance> server;
    bool ended = false;
  };
  std::vector<Past> past_;
  bool said_ = false;
  size_t unended_ = 0;
  std::string last_unended_;
};

}  // namespace tavrick::conn
