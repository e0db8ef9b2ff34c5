// What a stop that cannot wait needs of the connection handle, shared with
// the thread that watches the stop's time bound. Reading a reply blocks in
// the client library; once the bound passes, that thread shuts the held
// connection's socket down, so that a read or write waiting there returns
// as a lost connection, and from then on the handle sends nothing that
// could change a row. The handle then ends that session on the server from
// a new connection, as any session given up on, and the pass writes its
// lines on its own thread.
#pragma once

#include <atomic>
#include <mutex>

namespace tavrick::conn {

class StopGuard {
 public:
  // The handle's thread: the socket of the connection it now holds, and
  // its letting go of it (before the socket is closed, so that the number
  // never names another file).
  void Hold(int fd);
  void Release();
  // True once the bound passed.
  bool BoundPassed() const { return passed_.load(); }

  // The watching thread, once the bound passed.
  void PassBound();

  // Another handle's guard, passed with this one (at once if this one
  // passed already); nullptr lets it go, before it is destroyed.
  void Also(StopGuard* other);

 private:
  std::mutex mu_;
  int fd_ = -1;  // guarded by mu_
  StopGuard* other_ = nullptr;  // guarded by mu_
  std::atomic<bool> passed_{false};
};

}  // namespace tavrick::conn
