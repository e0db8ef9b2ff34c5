#include "conn/stop_guard.h"

#include <sys/socket.h>

namespace tavrick::conn {

void StopGuard::Hold(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  fd_ = fd;
}

void StopGuard::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  fd_ = -1;
}

void StopGuard::PassBound() {
  std::lock_guard<std::mutex> lock(mu_);
  // Set before the shutdown, under the lock: a connection held after this
  // sees it before it sends anything.
  passed_.store(true);
  // Both ways: a write that waits for room returns too. The server's
  // session goes on until it is ended from another connection.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (other_) other_->PassBound();
}

void StopGuard::Also(StopGuard* other) {
  std::lock_guard<std::mutex> lock(mu_);
  other_ = other;
  if (other_ && passed_.load()) other_->PassBound();
}

}  // namespace tavrick::conn
