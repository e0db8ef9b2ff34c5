// Output streams. Every message is one write to its stream, so lines from
// the tool, the logger and the client's diagnostics keep their order.
#pragma once

#include <string>
#include <string_view>

namespace tavrick {

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view text) = 0;
  // Whether a write has failed: what was written since may be lost.
  virtual bool failed() const { return false; }
};

// Writes straight to a file descriptor with one write(2) per message
// (repeated only for a partial write). Errors such as EPIPE are ignored:
// progress output must never stop the pass.
class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view text) override;

 private:
  int fd_;
};

// Collects everything written, for tests.
class StringSink : public Sink {
 public:
  void Write(std::string_view text) override { text_.append(text); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

struct Streams {
  Sink& out;
  Sink& err;
};

// The process's standard output and error.
Streams StdStreams();

}  // namespace tavrick
