/*
 * Parses the kernel's socket table afresh at each call, one record per complete row.
 */
#include "support/tcp_table.h"

#include <fstream>
#include <sstream>

namespace tavrick::testing {

std::vector<TcpSocket> TcpSockets() {
  std::vector<TcpSocket> sockets;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  // The first line holds the column titles.
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    // Addresses as HEX:PORT; the queues as TX:RX, both in hex.
    if (local.size() < 5 || remote.size() < 5 || queues.size() < 17) continue;
    // An address ending in :1F90 gives port 8080. The queues are eight hex digits, a colon and
    // eight more, so RX starts at position 9: 00000000:0000000A gives 10 unread bytes.
    sockets.push_back(TcpSocket{static_cast<unsigned>(std::stoul(local.substr(local.size() - 4), nullptr, 16)),
                                static_cast<unsigned>(std::stoul(remote.substr(remote.size() - 4), nullptr, 16)),
                                std::stol(queues.substr(9), nullptr, 16), inode});
  }
  return sockets;
}

}  // namespace tavrick::testing
