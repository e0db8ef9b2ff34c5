// A port on 127.0.0.1 that takes connections and never says a word: the
// kernel completes each TCP handshake, nobody accepts or answers, so a
// client waits there for a server's greeting until it gives up.
#pragma once

namespace tavrick::testing {

class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tavrick::testing
