#include "util/sink.h"

#include <errno.h>
#include <unistd.h>

namespace tavrick {

void FdSink::Write(std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

Streams StdStreams() {
  static FdSink out(1);
  static FdSink err(2);
  return Streams{out, err};
}

}  // namespace tavrick
