// Output streams. Every message is one write to its stream, so lines from
// the tool, the logger and the client's diagnostics keep their order.
#pragma once

#include <string>
#include <string_view>

namespace tavrick {

// A stream that can fail: once a write fails, the sink stays failed, keeps
// the first failure's errno and writes nothing more. The progress lines are
// the only record of what a run changed, so the run checks failed() after
// writing and stops rather than go on unrecorded.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view text) = 0;
  // True once a write failed.
  virtual bool failed() const { return false; }
  // The errno of the first failed write; 0 while none failed.
  virtual int error() const { return 0; }
};

// Writes straight to a file descriptor with one write(2) per message
// (repeated only for a partial write or EINTR, and after waiting for room
// when a non-blocking stream is full). Any other error (EPIPE, ENOSPC,
// EIO...), or a write that takes no byte, fails the sink.
class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view text) override;
  bool failed() const override { return error_ != 0; }
  int error() const override { return error_; }

 private:
  int fd_;
  int error_ = 0;
};

// Collects everything written, for tests; FailAfter makes it fail like a
// stream whose reader went away.
class StringSink : public Sink {
 public:
  void Write(std::string_view text) override;
  // The first `writes` writes from now on succeed; every later one fails
  // with `errnum` and is not kept.
  void FailAfter(int writes, int errnum);
  bool failed() const override { return error_ != 0; }
  int error() const override { return error_; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  int writes_left_ = -1;  // -1: never fails
  int fail_errno_ = 0;
  int error_ = 0;
};

struct Streams {
  Sink& out;
  Sink& err;
};

// The process's standard output and error.
Streams StdStreams();

}  // namespace tavrick
