// A scripted fake database server inside the test process, for greetings,
// errors and broken results a real server will not produce.
//
//   FakeServer server;
//   server.Connection().SendPacket(wire::GreetingPayload()).Read()
//         .SendPacket(wire::OkPayload()).Hold();
//   ASSERT_TRUE(server.Start());
//   ... connect to 127.0.0.1:server.port() ...
//   server.WaitDone(std::chrono::seconds(5));
//   server.received(0).packets[0]  // the login packet's payload
//
// Each Connection() script serves one accepted connection, in order. The
// server thread reads and writes with short polls, so the destructor stops
// it within about a tenth of a second whatever the script is doing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrick::testing {

class FakeServer {
 public:
  using Millis = std::chrono::milliseconds;

  class Script {
   public:
    // Sends bytes exactly as given (any framing, or none).
    Script& Send(std::string bytes);
    // Frames a payload with the next sequence id: one more than the last
    // packet read or sent (0 at the start).
    Script& SendPacket(std::string payload);
    Script& SendPacket(std::string payload, uint8_t seq);
    Script& SendPackets(const std::vector<std::string>& payloads);
    // Reads one packet from the client (kept in received()); ends the
    // script when none arrives within `timeout`.
    Script& Read(Millis timeout = Millis(10000));
    Script& Sleep(Millis duration);
    // Closes with a FIN, or with a RST (Reset). Ends the script.
    Script& Close();
    Script& Reset();
    // Keeps the connection open, reading whatever comes, until the client
    // closes it, `timeout` passes or the server stops. Ends the script.
    Script& Hold(Millis timeout = Millis(60000));

   private:
    friend class FakeServer;
    enum class Kind { kSend, kSendPacket, kRead, kSleep, kClose, kReset, kHold };
    struct Step {
      Kind kind;
      std::string bytes;
      int seq = -1;  // -1: the next one
      Millis time{0};
    };
    std::vector<Step> steps_;
  };

  // What one connection's client sent.
  struct Received {
    std::string raw;                   // every byte, in order
    std::vector<std::string> packets;  // payloads of the Read steps
    std::vector<uint8_t> seqs;         // and their sequence ids
    bool client_closed = false;        // the client closed its end
    std::string error;                 // why the script stopped early
  };

  FakeServer() = default;
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Adds the script for the next connection. A script that ends without
  // Reset or Hold closes as Close does. Once every script has run, the port
  // refuses further connections.
  Script& Connection();

  // Listens on 127.0.0.1, on a port of the kernel's choosing.
  bool Start();
  int port() const { return port_; }
  // True once every script has run; false after `timeout`.
  bool WaitDone(Millis timeout);
  // How many connections were accepted so far.
  int accepted() const { return accepted_; }
  // A copy of connection `i`'s record (empty before it was accepted).
  Received received(size_t i) const;

 private:
  void Serve();
  void Play(int fd, const Script& script, size_t index);
  // Waits for `events` on fd until `deadline`; false on timeout or stop.
  bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline);
  bool SendAll(int fd, const std::string& bytes);
  // Reads what is available into the record; false at end of stream or on
  // error.
  bool ReadSome(int fd, size_t index);

  std::deque<Script> scripts_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::vector<Received> received_;
};

}  // namespace tavrick::testing
