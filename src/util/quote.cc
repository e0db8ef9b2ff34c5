#include "util/quote.h"

#include <cstdint>

#include "util/format.h"

namespace tavrick {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Non-printable code points above ASCII, in ascending order: controls (Cc),
// separators other than U+0020 (Z*), format characters (Cf) and private use
// (Co).
constexpr Range kNonPrintable[] = {
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool IsPrintable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  if ((c & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE, U+xFFFF
  for (const Range& r : kNonPrintable) {
    if (c < r.first) return true;
    if (c <= r.last) return false;
  }
  return true;
}

// Decodes one UTF-8 sequence at the start of `s`. Returns its length, or 0
// when the sequence is invalid (overlong, surrogate, above U+10FFFF or cut).
size_t DecodeUtf8(std::string_view s, char32_t& out) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t lead = b(0);
  size_t len;
  char32_t min;
  if (lead < 0x80) {
    out = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2, min = 0x80, out = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3, min = 0x800, out = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4, min = 0x10000, out = lead & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    out = (out << 6) | (b(i) & 0x3F);
  }
  if (out < min || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    char32_t c;
    size_t len = DecodeUtf8(text, c);
    if (len == 0) {
      out += StrFormat("\\x%02x", static_cast<uint8_t>(text[0]));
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
          out += StrFormat("\\x%02x", static_cast<unsigned>(c));
        } else if (IsPrintable(c)) {
          out.append(text.substr(0, len));
        } else if (c <= 0xFFFF) {
          out += StrFormat("\\u%04x", static_cast<unsigned>(c));
        } else {
          out += StrFormat("\\U%08x", static_cast<unsigned>(c));
        }
    }
    text.remove_prefix(len);
  }
  out += '"';
  return out;
}

}  // namespace tavrick
