#include "util/sink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "util/status.h"

namespace tavrick {
namespace {

TEST(FdSinkTest, WritesWholeMessageAndSurvivesClosedPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FdSink sink(fds[1]);
  sink.Write("Found 3 events\n");
  char buf[64] = {};
  ASSERT_EQ(read(fds[0], buf, sizeof buf), 15);
  EXPECT_STREQ(buf, "Found 3 events\n");
  close(fds[0]);
  // The reader is gone: the write fails with EPIPE (SIGPIPE is ignored by the
  // client library) and must not stop the caller.
  signal(SIGPIPE, SIG_IGN);
  sink.Write("lost\n");
  close(fds[1]);
}

TEST(StatusTest, WrapKeepsInnerMessageAndSuccess) {
  EXPECT_EQ(Status().ToString(), "<nil>");
  EXPECT_TRUE(Status().Wrap("outer: ").ok());
  EXPECT_EQ(Status::Error("inner").Wrap("outer: ").message(), "outer: inner");
}

}  // namespace
}  // namespace tavrick
