// The kernel's table of IPv4 TCP sockets (/proc/net/tcp), for tests that
// must know what a socket of another process, or of the other end, holds
// unread.
#pragma once

#include <string>
#include <vector>

namespace tavrick::testing {

struct TcpSocket {
  unsigned local_port = 0, remote_port = 0;
  long unread = 0;  // bytes received that its owner has not read yet
  std::string inode;
};

std::vector<TcpSocket> TcpSockets();

}  // namespace tavrick::testing
