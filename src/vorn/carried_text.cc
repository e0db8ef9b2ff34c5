/*
 * Decides which texts can share a many-row statement and builds the SQL expressions that carry
 * them. Carried tests a value against the cast that CarriedParam writes, and AsText turns the
 * resulting binary back into text. Character set names must already be in the form
 * ServerCharsetName returns, as "utf8" itself matches nothing here.
 */
#include "vorn/carried_text.h"

#include <algorithm>
#include <cctype>

#include "util/quote.h"

namespace tavrick::vorn {

std::string LowerName(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

std::string ServerCharsetName(std::string_view name) {
  std::string lower = LowerName(name);
  return lower == "utf8" ? "utf8mb3" : lower;
}

bool CarriesCharset(std::string_view charset) {
  return charset == "utf8mb4" || charset == "utf8mb3" || charset == "latin1";
}

bool PlainSqlName(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

bool Carried(std::string_view charset, std::string_view value) {
  // The limit counts bytes but the cast counts characters; a character takes at least one byte, so
  // 100 bytes always fit char(100).
  if (value.size() > kCarriedBytes || !CarriesCharset(charset)) return false;
  if (charset == "latin1") return true;
  // Valid there as the server would take it: a cast replaces what is not.
  size_t most = charset == "utf8mb4" ? 4 : 3;
  // A four-byte character fails under utf8mb3, where most is 3; an empty value passes.
  while (!value.empty()) {
    char32_t c;
    size_t len = DecodeUtf8(value, c);
    if (len == 0 || len > most) return false;
    value.remove_prefix(len);
  }
  return true;
}

std::string CarriedParam(std::string_view charset) {
  return "convert(cast(? as char(" + std::to_string(kCarriedBytes) + ") character set " + std::string(charset) +
         ") using binary)";
}

std::string CarriedInteger(bool is_unsigned) {
  // Twenty characters fit both extremes: 18446744073709551615 has 20 digits, -9223372036854775808
  // a sign and 19.
  return is_unsigned ? "cast(cast(? as char(20)) as unsigned)" : "cast(cast(? as char(20)) as signed)";
}

std::string AsText(std::string_view expr, std::string_view charset, std::string_view collation) {
  std::string s = "cast(";
  s.append(expr).append(" as char character set ").append(charset).append(")");
  if (!collation.empty()) s.append(" collate ").append(collation);
  return s;
}

}  // namespace tavrick::vorn
