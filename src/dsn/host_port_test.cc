/*
 * Checks splitting through a table of accepted and refused addresses, and joining through one
 * plain and one IPv6 host. For refused addresses the table pins only that the split fails, not
 * which message it gives.
 */
#include "dsn/host_port.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrick::dsn {
namespace {

TEST(HostPortTest, SplitsOnlyWellFormedAddresses) {
  struct Case {
    std::string addr;
    bool splits;
    std::string host, port;
  } cases[] = {
      {"10.0.0.5:3307", true, "10.0.0.5", "3307"},
      {"db.example:3306", true, "db.example", "3306"},
      {"[::1]:3306", true, "::1", "3306"},
      {"[fe80::1%eth0]:3306", true, "fe80::1%eth0", "3306"},
      {"host:", true, "host", ""},
      {":3306", true, "", "3306"},
      {"host", false, "", ""},
      {"::1", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1", false, "", ""},
      {"[::1]x:3306", false, "", ""},
      {"[::1]:33:06", false, "", ""},
      {"a[b:3306", false, "", ""},
      {"a]b:3306", false, "", ""},
      {"[a]]:3306", false, "", ""},
  };
  for (const Case& c : cases) {
    Result<HostPort> got = SplitHostPort(c.addr);
    // Has to end the test on a mismatch, since the lines below read the HostPort, which a failed
    // result does not hold.
    ASSERT_EQ(got.ok(), c.splits) << c.addr;
    if (!c.splits) continue;
    EXPECT_EQ(got->host, c.host) << c.addr;
    EXPECT_EQ(got->port, c.port) << c.addr;
  }
}

TEST(HostPortTest, JoinBracketsIpv6Hosts) {
  EXPECT_EQ(JoinHostPort("10.0.0.5", "3306"), "10.0.0.5:3306");
  EXPECT_EQ(JoinHostPort("::1", "3306"), "[::1]:3306");
}

}  // namespace
}  // namespace tavrick::dsn
