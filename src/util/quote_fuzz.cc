// The %q form. Checked on every input: the output is a quoted, valid UTF-8
// text without control bytes; undoing its escapes gives back the input; and
// plain printable ASCII is only wrapped in quotes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "util/quote.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The code point at the front of a valid UTF-8 sequence, written out from the
// encoding rules on its own: shortest form, no surrogates, at most U+10FFFF.
std::optional<char32_t> NextUtf8(std::string_view& s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  size_t len = b(0) < 0x80 ? 1 : (b(0) >> 5) == 0x6 ? 2 : (b(0) >> 4) == 0xE ? 3 : (b(0) >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || s.size() < len) return std::nullopt;
  char32_t c = len == 1 ? b(0) : b(0) & (0xFF >> (len + 1));
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b(i) & 0x3F);
  }
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kSmallest[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  s.remove_prefix(len);
  return c;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

uint32_t Hex(std::string_view& s, size_t digits) {
  Check(s.size() >= digits);
  uint32_t v = 0;
  for (size_t i = 0; i < digits; ++i) {
    const char h = s[i];
    Check((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f'));  // lower case only
    v = v * 16 + static_cast<uint32_t>(h <= '9' ? h - '0' : h - 'a' + 10);
  }
  s.remove_prefix(digits);
  return v;
}

// A code point that may stand in a \u or \U escape: a non-printable
// character other than the controls below 0x20 (those have their own forms).
void CheckEscapedCodePoint(uint32_t c) {
  Check(c >= 0x7F && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF) && !tavrick::IsPrintable(c));
}

// Undoes the escapes of a quoted text's inside; `in` is the text quoted, to
// check that a \x escape of a high byte stands where UTF-8 really breaks.
std::string Unquote(std::string_view s, std::string_view in) {
  std::string out;
  while (!s.empty()) {
    const char c = s[0];
    s.remove_prefix(1);
    Check(c != '"');  // a quote inside is always escaped
    if (c != '\\') {
      out += c;
      continue;
    }
    Check(!s.empty());
    const char e = s[0];
    s.remove_prefix(1);
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x': {
        const uint32_t b = Hex(s, 2);
        if (b < 0x80) {
          Check(b < 0x20 && std::string_view("\a\b\f\n\r\t\v").find(static_cast<char>(b)) ==
                                std::string_view::npos);
        } else {
          std::string_view at = in.substr(std::min(out.size(), in.size()));
          Check(at.empty() || !NextUtf8(at).has_value());
        }
        out += static_cast<char>(b);
        break;
      }
      case 'u': {
        const uint32_t code = Hex(s, 4);
        CheckEscapedCodePoint(code);
        AppendUtf8(out, code);
        break;
      }
      case 'U': {
        const uint32_t code = Hex(s, 8);
        Check(code > 0xFFFF);
        CheckEscapedCodePoint(code);
        AppendUtf8(out, code);
        break;
      }
      default: Check(false);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string q = tavrick::Quote(in);

  Check(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  std::string_view rest = q;
  while (!rest.empty()) {
    std::optional<char32_t> c = NextUtf8(rest);
    Check(c.has_value());
    Check(*c >= 0x20 && *c != 0x7F);
    Check(*c < 0x80 || tavrick::IsPrintable(*c));
  }

  Check(Unquote(std::string_view(q).substr(1, q.size() - 2), in) == in);

  bool plain = true;
  for (char c : in) plain = plain && c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
  if (plain) Check(q == "\"" + std::string(in) + "\"");
  return 0;
}
