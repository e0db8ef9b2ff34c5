#include "util/sink.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

namespace tavrick {

void FdSink::Write(std::string_view text) {
  if (error_ != 0) return;
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking stream (one shared with a parent that set it so) is
      // full: a slow reader is no failure, so wait for it as a blocking
      // write would.
      pollfd ready{fd_, POLLOUT, 0};
      if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
    }
    if (n <= 0) {
      // A regular file or device that takes nothing would loop for ever.
      error_ = n < 0 && errno != 0 ? errno : EIO;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void StringSink::Write(std::string_view text) {
  if (error_ != 0) return;
  if (writes_left_ == 0) {
    error_ = fail_errno_;
    return;
  }
  if (writes_left_ > 0) --writes_left_;
  text_.append(text);
}

void StringSink::FailAfter(int writes, int errnum) {
  writes_left_ = writes;
  fail_errno_ = errnum;
}

Streams StdStreams() {
  static FdSink out(1);
  static FdSink err(2);
  return Streams{out, err};
}

}  // namespace tavrick
