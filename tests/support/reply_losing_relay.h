// A TCP relay in front of a real server that loses one reply: the first
// time a client sends the statement given (as a plain-text query, e.g.
// "COMMIT", or to be prepared), the relay passes it on, waits for the server's reply, drops it
// and closes both ends. The server has then carried the statement out, and
// the client cannot know. Given several statements, it does so for each in
// turn, the next one armed once the one before it was cut. Every other
// byte, and every connection after the last cut, is relayed as it is.
// Plain connections only: it reads the client's packets to find the
// statement.
//
// Or, given AtCommand{k}, the same at the k-th command the client sends on
// its first connection, whatever it is (0: never; the relay then only counts
// them): the server's next bytes are dropped and both ends closed.
//
// Given several servers, it is a roundrobin balancer: each new connection
// goes to the next of them in turn, the first to the first.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrick::testing {

class ReplyLosingRelay {
 public:
  ReplyLosingRelay(int server_port, std::string statement)
      : server_ports_{server_port}, statements_{std::move(statement)} {}
  ReplyLosingRelay(int server_port, std::vector<std::string> statements)
      : server_ports_{server_port}, statements_(std::move(statements)) {}
  ReplyLosingRelay(std::vector<int> server_ports, std::vector<std::string> statements)
      : server_ports_(std::move(server_ports)), statements_(std::move(statements)) {}
  struct AtCommand {
    int k;
  };
  ReplyLosingRelay(int server_port, AtCommand at) : server_ports_{server_port}, cut_at_(at.k) {}
  ~ReplyLosingRelay();
  ReplyLosingRelay(const ReplyLosingRelay&) = delete;
  ReplyLosingRelay& operator=(const ReplyLosingRelay&) = delete;

  // Once the last reply is dropped, refuses every connection: a server
  // gone for good right after it carried the statement out.
  void RefuseAfterTheLastCut() { refuse_after_cut_ = true; }
  // Runs on the relay's thread when a statement that is to lose its reply
  // is seen, before it is passed on: the relay waits for it.
  void BeforeTheStatement(std::function<void()> run) { before_ = std::move(run); }
  // Listens on 127.0.0.1, on a port of the kernel's choosing.
  bool Start();
  int port() const { return port_; }
  // Whether every reply has been dropped.
  bool cut() const { return cut_at_ >= 0 ? cuts_ > 0 : cuts_ == statements_.size(); }
  // Commands the client sent on its first connection (AtCommand).
  int commands() const { return commands_; }
  // Times the client spoke on its first connection after the server had,
  // having read some of what the server said (AtCommand): its waits on the
  // network, the login's included, at most. A client that sends again
  // before it reads (a batch written in several calls, the server quick to
  // answer its first part) has not waited.
  int turns() const { return turns_; }
  // Statements it prepared there (AtCommand).
  int prepares() const { return prepares_; }
  // The texts of the queries it sent there as text (AtCommand), each cut
  // to its first 64 bytes.
  std::vector<std::string> texts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return texts_;
  }

 private:
  struct Pair {
    int client = -1, server = -1;
    std::string unread;  // the client's bytes not yet split into packets
    bool armed = false;  // the statement went: drop what the server says next
    bool first = false;  // the first connection (AtCommand)
    bool server_spoke = false;  // since the client last did
    long to_client = 0;  // bytes relayed to the client since it last spoke
    unsigned client_port = 0;
  };
  // Whether the client has read none of what was relayed to it since it
  // last spoke (the kernel's count of its socket's unread bytes).
  bool Unread(const Pair& p) const;
  // Splits what the client sent into packets: arms the pair at the
  // statement, or at the command, that is to lose its reply.
  void Watch(Pair& p, const char* data, size_t n);
  void Serve();
  void Accept();
  // Relays what `from` has; false once the pair is done.
  bool FromClient(Pair& p);
  bool FromServer(Pair& p);
  void Close(Pair& p);

  std::vector<int> server_ports_;
  size_t next_server_ = 0;
  std::vector<std::string> statements_;
  std::function<void()> before_;
  bool refuse_after_cut_ = false;
  int listen_fd_ = -1;
  int port_ = 0;
  std::vector<Pair> pairs_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> cuts_{0};
  int cut_at_ = -1;  // AtCommand's k
  std::atomic<int> commands_{0};
  std::atomic<int> turns_{0};
  std::atomic<int> prepares_{0};
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
  bool accepted_ = false;
};

}  // namespace tavrick::testing
