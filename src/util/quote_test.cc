/*
 * Pins the exact quoted text for named and hex escapes, printable and non-printable characters,
 * and malformed UTF-8, then probes IsPrintable around range edges. In the malformed rows each
 * rejected byte must come out as its own \x escape, with valid neighbours untouched.
 */
#include "util/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrick {
namespace {

// The texts are std::string, not char pointers, so that an input can hold a NUL byte.
struct QuoteCase {
  const char* what;
  std::string in;
  std::string want;
};

TEST(QuoteTest, EscapesWhatWouldNotShowAsItself) {
  using namespace std::string_literals;
  // The NUL is added as a char because a plain literal would be cut off at it. The last row splits
  // its literal since the A would otherwise be read as a further hex digit; there E2 fails for
  // want of a third continuation byte, 82 cannot start a character, and decoding picks up again at
  // A.
  const QuoteCase cases[] = {
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls", "\x01\x1b"s + '\0', R"("\x01\x1b\x00")"},
      {"delete", "\x7f", R"("\u007f")"},
      {"non-ASCII letter", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"combining mark alone", "\xcc\x81", "\"\xcc\x81\""},
      {"replacement character itself", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"C1 control", "\xc2\x85", R"("\u0085")"},
      {"no-break space", "\xc2\xa0", R"("\u00a0")"},
      {"em space", "\xe2\x80\x83", R"("\u2003")"},
      {"zero width space", "\xe2\x80\x8b", R"("\u200b")"},
      {"unassigned", "\xcd\xb8", R"("\u0378")"},
      {"emoji above U+FFFF", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"private use above U+FFFF", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"last code point", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"byte never in UTF-8", "\xff", R"("\xff")"},
      {"lone continuation byte", "a\x80z", R"("a\x80z")"},
      {"overlong two bytes", "\xc0\xaf", R"("\xc0\xaf")"},
      {"overlong three bytes", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", R"("\xf0\x8f\xbf\xbf")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"truncated two at end", "a\xc3", R"("a\xc3")"},
      {"truncated three at end", "\xe2\x82", R"("\xe2\x82")"},
      {"truncated four at end", "\xf0\x9f\x98", R"("\xf0\x9f\x98")"},
      {"truncated then valid", "\xe2\x82" "A\xc3\xa9", "\"\\xe2\\x82A\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.what;
}

// IsPrintable takes any number, not just decoded characters, so 0x110000, one past the last code
// point, must give false as well.
TEST(QuoteTest, PrintableTableEdges) {
  EXPECT_FALSE(IsPrintable(0x1F));
  EXPECT_TRUE(IsPrintable(0x20));
  EXPECT_TRUE(IsPrintable(0x7E));
  EXPECT_FALSE(IsPrintable(0x7F));
  EXPECT_TRUE(IsPrintable(0x4E00));   // first of a First/Last range
  EXPECT_TRUE(IsPrintable(0x9FFF));   // last of it
  EXPECT_TRUE(IsPrintable(0xAC01));   // inside the Hangul range
  EXPECT_FALSE(IsPrintable(0xE000));  // private use range
  EXPECT_FALSE(IsPrintable(0x3000));  // ideographic space
  EXPECT_FALSE(IsPrintable(0x110000));
}

}  // namespace
}  // namespace tavrick
