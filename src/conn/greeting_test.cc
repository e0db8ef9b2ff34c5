#include "conn/greeting.h"

#include <gtest/gtest.h>

namespace tavrick::conn {
namespace {

std::string Le2(uint32_t v) { return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)}; }

// A protocol-10 greeting with the given capabilities and login method.
std::string Greeting10(uint32_t caps, const std::string& plugin) {
  std::string p;
  p += '\x0a';
  p += std::string("10.11.0-fake") + '\0';
  p += std::string("\x01\x00\x00\x00", 4);   // connection id
  p += "abcdefgh";                            // scramble, first part
  p += '\0';                                  // filler
  p += Le2(caps & 0xffff);
  p += '\x2d';                                // charset
  p += Le2(2);                                // status
  p += Le2(caps >> 16);
  p += '\x15';                                // scramble length 21
  p += std::string(10, '\0');
  p += std::string("ijklmnopqrst") + '\0';    // scramble, second part (13)
  p += plugin + '\0';
  return p;
}

TEST(GreetingTest, ReadsCapabilitiesAndLoginMethod) {
  Result<Greeting> g = ParseGreeting(Greeting10(kCapProtocol41 | kCapSsl | 0x80000, "caching_sha2_password"));
  ASSERT_TRUE(g.ok()) << g.status().message();
  EXPECT_EQ(g->protocol, 10);
  EXPECT_EQ(g->server_version, "10.11.0-fake");
  EXPECT_TRUE(g->capabilities & kCapSsl);
  EXPECT_EQ(g->auth_plugin, "caching_sha2_password");

  g = ParseGreeting(Greeting10(kCapProtocol41, "ignored without the plugin flag"));
  ASSERT_TRUE(g.ok());
  EXPECT_FALSE(g->capabilities & kCapSsl);
  EXPECT_EQ(g->auth_plugin, "");
}

TEST(GreetingTest, Refusals) {
  struct Case {
    std::string payload;
    const char* want;
  } cases[] = {
      {std::string("\x09" "8.0\0", 5) + "rest", "unsupported protocol version 9. Version 10 or higher is required"},
      {Greeting10(0x80000, "mysql_native_password"), "MySQL server does not support required protocol 41+"},
      {std::string("\x0a" "5.0\0\x01\x00", 7), "MySQL server does not support required protocol 41+"},
      {std::string("\xff\x10\x04Too many connections", 23), "Error 1040: Too many connections"},
      {std::string("\xff\x15\x04#28000Access denied", 23), "Error 1045 (28000): Access denied"},
      {"", "malformed greeting packet"},
  };
  for (const auto& c : cases) {
    Result<Greeting> g = ParseGreeting(c.payload);
    ASSERT_FALSE(g.ok()) << c.want;
    EXPECT_EQ(g.status().message(), c.want);
  }
}

TEST(GreetingTest, EndpointsFromNetworkAndAddress) {
  Result<Endpoint> ep = EndpointFor("tcp", "[::1]:3307");
  ASSERT_TRUE(ep.ok());
  EXPECT_EQ(ep->host, "::1");
  EXPECT_EQ(ep->port, 3307u);
  ep = EndpointFor("unix", "/run/mysqld/mysqld.sock");
  ASSERT_TRUE(ep.ok());
  EXPECT_TRUE(ep->unix_socket);
  EXPECT_EQ(ep->path, "/run/mysqld/mysqld.sock");
  EXPECT_FALSE(EndpointFor("tcp", "host:").ok());
  EXPECT_FALSE(EndpointFor("tcp", "host:99999").ok());
  EXPECT_FALSE(EndpointFor("udp", "host:1").ok());
}

}  // namespace
}  // namespace tavrick::conn
