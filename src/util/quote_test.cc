#include "util/quote.h"

#include <gtest/gtest.h>

namespace tavrick {
namespace {

TEST(QuoteTest, EscapesWhatWouldNotPrint) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"30x", R"("30x")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b", 2), R"("\x00\x1b")"},
      {"\x7f", R"("\u007f")"},
      {"5\xc2\xb5s \xce\xbcs \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"5\xc2\xb5s \xce\xbcs \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xc2\x85|\xc2\xa0|\xe2\x80\x8b|\xef\xbb\xbf", R"("\u0085|\u00a0|\u200b|\ufeff")"},
      {"\xf3\xa0\x80\x81|\xf4\x8f\xbf\xbf", R"("\U000e0001|\U0010ffff")"},
      // Invalid UTF-8: a stray continuation byte, an overlong form, a
      // surrogate, a cut sequence; each bad byte on its own.
      {"\x80", R"("\x80")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"a\xe2\x82", R"("a\xe2\x82")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace tavrick
