/*
 * Listens on a loopback port that the kernel picks, as the zeroed address asks for port 0, and
 * leaves connections in the backlog.
 */
#include "support/silent_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrick::testing {

SilentPort::SilentPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return;
  // Set last, so a failed step above leaves it 0 and ok() false.
  port_ = ntohs(a.sin_port);
}

SilentPort::~SilentPort() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace tavrick::testing
