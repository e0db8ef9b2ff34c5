/*
 * Turns arbitrary bytes into one double-quoted, escaped text. Quote walks the input front to back:
 * DecodeUtf8 yields the next character and its length, then IsPrintable decides between copying
 * its bytes and writing an escape. Nothing is kept between calls.
 */
#include "util/quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace tavrick {
namespace {

struct CodeRange {
  char32_t first;
  char32_t last;
};

// Must stay sorted and free of overlaps, since IsPrintable bisects it and tests a single range.
constexpr CodeRange kPrintable[] = {
#include "util/printable_table.inc"
};

void AppendHex(std::string& out, uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Highest digit first, zero-padded: 0x7f with 4 digits gives 007f.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

size_t DecodeUtf8(std::string_view s, char32_t& out) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // The size test comes first, so a truncated sequence is never read past its end.
  if (s.size() < len || byte(1) < lo || byte(1) > hi) return 0;
  // Drops the length bits of the lead byte. E2 82 AC starts as 0x2, then becomes 0x82 and 0x20AC.
  char32_t c = b0 & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    if (i > 1 && (byte(i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(i) & 0x3F);
  }
  out = c;
  return len;
}

bool IsPrintable(char32_t c) {
  // Finds the first range starting after c; only the one before it can hold c.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), c,
                             [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != std::begin(kPrintable) && c <= std::prev(it)->last;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    char32_t c;
    size_t len = DecodeUtf8(text, c);
    // On 0, c is unset, so the switch must be skipped. Dropping one byte resynchronises: E2 82 41
    // gives \xe2\x82A.
    if (len == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20) {
          out += "\\x";
          AppendHex(out, c, 2);
        } else if (IsPrintable(c)) {
          out.append(text.substr(0, len));
        } else if (c < 0x10000) {
          out += "\\u";
          AppendHex(out, c, 4);
        } else {
          out += "\\U";
          AppendHex(out, c, 8);
        }
    }
    text.remove_prefix(len);
  }
  out += '"';
  return out;
}

}  // namespace tavrick
