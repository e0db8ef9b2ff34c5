// A TCP relay in front of a real server that loses one reply: the first
// time a client sends the statement given (as a plain-text query, e.g.
// "COMMIT"), the relay passes it on, waits for the server's reply, drops it
// and closes both ends. The server has then carried the statement out, and
// the client cannot know. Every other byte, and every connection after that
// one, is relayed as it is. Plain connections only: it reads the client's
// packets to find the statement.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tavrick::testing {

class ReplyLosingRelay {
 public:
  ReplyLosingRelay(int server_port, std::string statement)
      : server_port_(server_port), statement_(std::move(statement)) {}
  ~ReplyLosingRelay();
  ReplyLosingRelay(const ReplyLosingRelay&) = delete;
  ReplyLosingRelay& operator=(const ReplyLosingRelay&) = delete;

  // Listens on 127.0.0.1, on a port of the kernel's choosing.
  bool Start();
  int port() const { return port_; }
  // Whether the reply has been dropped.
  bool cut() const { return cut_; }

 private:
  struct Pair {
    int client = -1, server = -1;
    std::string unread;  // the client's bytes not yet split into packets
    bool armed = false;  // the statement went: drop what the server says next
  };
  void Serve();
  void Accept();
  // Relays what `from` has; false once the pair is done.
  bool FromClient(Pair& p);
  bool FromServer(Pair& p);
  void Close(Pair& p);

  int server_port_;
  std::string statement_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::vector<Pair> pairs_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
};

}  // namespace tavrick::testing
