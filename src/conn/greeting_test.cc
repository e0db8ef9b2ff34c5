/*
 * Checks the greeting parser and the address splitting on hand-built bytes, with no socket
 * involved. Two tables drive the parser tests: payloads that must be accepted, and refusals with
 * their exact message and code. Greeting10 builds greetings with the extended part, while shorter
 * or malformed payloads are spelled out in the tables.
 */
#include "conn/greeting.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tavrick::conn {
namespace {

using namespace std::string_literals;

// Low byte first, as the parser reads it: 0x0200 becomes 00 02.
std::string Le16(uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }

// A protocol 10 greeting: version, connection id, scramble, capabilities in
// two halves, and the login method when the upper half names one.
std::string Greeting10(const std::string& version, uint32_t caps, const std::string& plugin) {
  // The s suffix keeps embedded NULs, at which a plain literal would be cut. The length byte 0x15
  // is 21: 8 seed bytes, 12 more and the closing NUL.
  return "\x0a"s + version + '\0' + "\x07\0\0\0"s + "abcdefgh" + '\0' + Le16(caps & 0xffff) +
         "\x2d" + Le16(2) + Le16(caps >> 16) + "\x15" + std::string(10, '\0') +
         "ijklmnopqrst" + '\0' + plugin + '\0';
}

// 0x80000 lies in the upper half, so it survives only if the parser joins both halves; it also
// makes the parser read the method name.
constexpr uint32_t kCaps = kCapProtocol41 | kCapSsl | 0x80000;

// The second case carries a method name without the flag, so the name must be dropped. The third
// has exactly the 15 bytes required after the version, 13 of filling and 2 of capabilities.
TEST(ParseGreetingTest, ReadsAcceptedGreetings) {
  struct Case {
    const char* what;
    std::string payload;
    std::string version;
    uint32_t caps;
    std::string plugin;
  } cases[] = {
      {"full", Greeting10("10.11.6-MariaDB", kCaps, "mysql_native_password"), "10.11.6-MariaDB",
       kCaps, "mysql_native_password"},
      {"no plugin flag", Greeting10("8.0", kCapProtocol41, "ignored"), "8.0", kCapProtocol41, ""},
      {"without the extended part", "\x0a" "5.7\0"s + std::string(13, 'x') + Le16(kCapProtocol41),
       "5.7", kCapProtocol41, ""},
  };
  for (const Case& c : cases) {
    Result<Greeting> g = ParseGreeting(c.payload);
    ASSERT_TRUE(g.ok()) << c.what << ": " << g.status().message();
    EXPECT_EQ(g->protocol, 10) << c.what;
    EXPECT_EQ(g->server_version, c.version) << c.what;
    EXPECT_EQ(g->capabilities, c.caps) << c.what;
    EXPECT_EQ(g->auth_plugin, c.plugin) << c.what;
  }
}

// Server errors keep their number as the code, while the parser's own refusals have code 0. Some
// literals are split, as in "\x09" "4.0", so that the digits after an escape are not read as part
// of it.
TEST(ParseGreetingTest, RefusesWithTheServersWordsWhole) {
  struct Case {
    std::string payload;
    std::string message;
    int code;
  } cases[] = {
      {"\xff\x15\x04#28000Access denied"s, "Error 1045 (28000): Access denied", 1045},
      {"\xff\x10\x04Too many connections"s, "Error 1040: Too many connections", 1040},
      {"\xff\x10\x04#280"s, "Error 1040: #280", 1040},  // too short for a state
      // Found by fuzzing: NUL bytes in the server's text cut the message short.
      {"\xff\x54\x01\0"s, "Error 340: \0"s, 340},
      {"\xff\x15\x04#28\0" "00bad\0tail"s, "Error 1045 (28\0" "00): bad\0tail"s, 1045},
      {"\xff\x15"s, "malformed error packet", 0},
      {"", "malformed greeting packet", 0},
      {"\x09" "4.0\0"s, "unsupported protocol version 9. Version 10 or higher is required", 0},
      {Greeting10("5.0", kCapSsl, ""), "MySQL server does not support required protocol 41+", 0},
      {"\x0a" "5.0\0short"s, "MySQL server does not support required protocol 41+", 0},
  };
  for (const Case& c : cases) {
    Result<Greeting> g = ParseGreeting(c.payload);
    ASSERT_FALSE(g.ok()) << c.message;
    // Both sides are std::string, so text after a NUL is compared too.
    EXPECT_EQ(g.status().message(), c.message);
    EXPECT_EQ(g.status().code(), c.code) << c.message;
  }
}

TEST(EndpointTest, FromNetworkAndAddress) {
  Result<Endpoint> ep = EndpointFor("tcp", "[::1]:3307");
  ASSERT_TRUE(ep.ok());
  EXPECT_EQ(ep->host, "::1");
  EXPECT_EQ(ep->port, 3307u);
  ep = EndpointFor("unix", "/run/mysqld/mysqld.sock");
  ASSERT_TRUE(ep.ok());
  EXPECT_TRUE(ep->unix_socket);
  EXPECT_EQ(ep->path, "/run/mysqld/mysqld.sock");
  // An empty port, a port above 65535 and an unknown network each fail at a different check.
  EXPECT_FALSE(EndpointFor("tcp", "host:").ok());
  EXPECT_FALSE(EndpointFor("tcp", "host:99999").ok());
  EXPECT_FALSE(EndpointFor("udp", "host:1").ok());
}

}  // namespace
}  // namespace tavrick::conn
