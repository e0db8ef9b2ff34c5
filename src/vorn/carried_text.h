// How values ride in a statement of many rows (a page's lookups, a page's
// updates): as parameters of a table value constructor, whose column types a
// prepared statement fixes before any value is known. A text is cast to a
// text of a set length and then to binary (so that the server's caches
// compare it byte by byte); the casts change no byte of a value that is
// valid in the connection's character set and no longer than
// kCarriedBytes, and any other value goes in a statement of its own. An
// integer is cast through text (see CarriedInteger). Also the few facts of
// the server's catalogue that decide how such a statement is written.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tavrick::vorn {

inline constexpr size_t kCarriedBytes = 100;

// A name from the server's catalogue as the tool compares it: lower case.
std::string LowerName(std::string_view name);
inline bool OneOf(std::string_view s, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

// The server's name for a character set, lower case ("utf8" is "utf8mb3").
std::string ServerCharsetName(std::string_view name);
// Whether the tool can carry text in this connection character set.
bool CarriesCharset(std::string_view charset);
// A name made of letters, digits and underscores only, as a statement may
// carry it.
bool PlainSqlName(std::string_view name);
// Whether `value` rides unchanged in `charset`.
bool Carried(std::string_view charset, std::string_view value);

// The expression of one such parameter.
std::string CarriedParam(std::string_view charset);
// The expression of an integer parameter there. A bare cast of a parameter
// is typed when the statement is prepared, before any value is known, as
// an INT: every value beyond 32 bits would be clipped to its limit (a
// time after 2038 read as 2147483647). Through text of a set length it is
// typed as a BIGINT and keeps every value.
std::string CarriedInteger(bool is_unsigned = false);
// A carried value `expr` back as text in `charset`, in `collation` when one
// is given: it then compares as a parameter of the connection would with a
// column of that collation.
std::string AsText(std::string_view expr, std::string_view charset, std::string_view collation = {});

}  // namespace tavrick::vorn
