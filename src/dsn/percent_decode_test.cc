/*
 * Runs PercentDecode over two tables: inputs with the bytes they decode to, and malformed escapes
 * with the exact error text.
 */
#include "dsn/percent_decode.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrick::dsn {
namespace {

TEST(PercentDecodeTest, DecodesEscapesAndPlus) {
  // Both fields are std::string, which keeps its length, so the "%00x" case can expect a NUL byte
  // followed by x.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"TRADITIONAL", "TRADITIONAL"},
      {"Europe%2FBerlin", "Europe/Berlin"},
      {"%2f%2F", "//"},
      {"a+b%2Bc", "a b+c"},
      {"%25zz", "%zz"},  // a decoded "%" is not read again
      {"%00x", std::string("\0x", 2)},
      {"%C2%B5", "\xc2\xb5"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = PercentDecode(c.in);
    ASSERT_TRUE(got.ok()) << c.in;
    EXPECT_EQ(*got, c.out) << c.in;
  }
}

TEST(PercentDecodeTest, RefusesBadEscapesNamingThem) {
  // The message quotes at most three characters from the bad "%": "%4g1" gives "%4g", while "ab%4"
  // gives "%4" because the text ends there.
  struct Case {
    std::string in, error;
  } cases[] = {
      {"%zz", R"(invalid URL escape "%zz")"},
      {"ab%4", R"(invalid URL escape "%4")"},
      {"%", R"(invalid URL escape "%")"},
      {"%4g1", R"(invalid URL escape "%4g")"},
      {"ok%2Fthen%x1", R"(invalid URL escape "%x1")"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = PercentDecode(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.status().message(), c.error);
  }
}

}  // namespace
}  // namespace tavrick::dsn
