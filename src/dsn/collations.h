// MySQL's connection collations with the ids the login announces.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "util/status.h"

namespace tavrick::dsn {

struct Collation {
  std::string_view name;
  uint8_t id;
  std::string_view charset;
  // The collation that naming the character set alone selects at login
  // (utf8mb4 -> utf8mb4_general_ci, latin1 -> latin1_swedish_ci).
  bool charset_default;
};

inline constexpr std::string_view kDefaultCollation = "utf8mb4_general_ci";

// Every collation a login can announce: MySQL's collations whose id fits the
// login packet's one byte, less those of ucs2, utf16, utf16le and utf32,
// which a server refuses as a client character set.
std::span<const Collation> Collations();

// The entry of that exact name, or nullptr.
const Collation* FindCollation(std::string_view name);

// FindCollation for the connect step: an unknown name is its error.
Result<const Collation*> ResolveCollation(std::string_view name);

// Collations of character sets whose multi-byte characters can hold the
// byte of "\", so values cannot safely be escaped and written into a
// statement text by the client.
bool IsUnsafeForInterpolation(std::string_view name);

}  // namespace tavrick::dsn
