#include "util/sink.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <string>
#include <thread>

#include "util/status.h"

namespace tavrick {
namespace {

TEST(FdSinkTest, WritesWholeMessageThenFailsForGoodOnAClosedPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FdSink sink(fds[1]);
  sink.Write("Found 3 events\n");
  EXPECT_FALSE(sink.failed());
  char buf[64] = {};
  ASSERT_EQ(read(fds[0], buf, sizeof buf), 15);
  EXPECT_STREQ(buf, "Found 3 events\n");
  close(fds[0]);
  // The reader is gone: the write fails with EPIPE (SIGPIPE is ignored by the
  // client library) and the sink remembers it.
  signal(SIGPIPE, SIG_IGN);
  sink.Write("lost\n");
  EXPECT_TRUE(sink.failed());
  EXPECT_EQ(sink.error(), EPIPE);
  close(fds[1]);
}

// After a failure nothing more is written, even where the stream would
// take it again: no line may appear after a lost one. A file over the
// size limit fails with EFBIG and takes writes again once the limit is
// raised.
TEST(FdSinkTest, WritesNothingAfterTheFirstFailure) {
  char path[] = "/tmp/tavrick-sink-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small{10, old.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  FdSink sink(fd);
  sink.Write("more than ten bytes\n");
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  EXPECT_TRUE(sink.failed());
  EXPECT_EQ(sink.error(), EFBIG);
  sink.Write("later\n");
  EXPECT_EQ(lseek(fd, 0, SEEK_END), 10);  // nothing came after the failure
  EXPECT_EQ(sink.error(), EFBIG);         // the first errno stays
  close(fd);
}

// A full non-blocking pipe is a slow reader, not a failure: the line waits
// for room and arrives whole.
TEST(FdSinkTest, AFullNonBlockingPipeWaitsForItsReader) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  int capacity = fcntl(fds[1], F_GETPIPE_SZ);
  std::string fill(static_cast<size_t>(capacity), 'x');
  ASSERT_EQ(write(fds[1], fill.data(), fill.size()), capacity);
  std::string got;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char buf[8192];
    pollfd in{fds[0], POLLIN, 0};
    while (got.size() < fill.size() + 5 && poll(&in, 1, 5000) > 0) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
  });
  FdSink sink(fds[1]);
  sink.Write("full\n");
  reader.join();
  EXPECT_FALSE(sink.failed());
  EXPECT_EQ(got, fill + "full\n");
  close(fds[0]);
  close(fds[1]);
}

TEST(FdSinkTest, FullDeviceFailsWithNoSpace) {
  int fd = open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  FdSink sink(fd);
  sink.Write("Find events older than 1680h0m0s\n");
  EXPECT_TRUE(sink.failed());
  EXPECT_EQ(sink.error(), ENOSPC);
  close(fd);
}

TEST(StringSinkTest, FailAfterKeepsTheFirstWritesOnly) {
  StringSink sink;
  sink.Write("a\n");
  sink.FailAfter(1, EPIPE);
  sink.Write("b\n");
  EXPECT_FALSE(sink.failed());
  sink.Write("c\n");
  sink.Write("d\n");
  EXPECT_TRUE(sink.failed());
  EXPECT_EQ(sink.error(), EPIPE);
  EXPECT_EQ(sink.text(), "a\nb\n");
}

TEST(StatusTest, WrapKeepsInnerMessageAndSuccess) {
  EXPECT_EQ(Status().ToString(), "<nil>");
  EXPECT_TRUE(Status().Wrap("outer: ").ok());
  EXPECT_EQ(Status::Error("inner").Wrap("outer: ").message(), "outer: inner");
}

}  // namespace
}  // namespace tavrick
