// The %q form of a text: double quotes around it, with every byte that
// would not show as itself on a terminal written as an escape.
#pragma once

#include <string>
#include <string_view>

namespace tavrick {

// Quotes any bytes: " and \ get a backslash; \a \b \f \n \r \t \v; \xNN for
// other bytes below 0x20 and for each byte that is not part of valid UTF-8;
// \uNNNN or \UNNNNNNNN for other non-printable characters (DEL is \u007f).
// Printable characters, non-ASCII ones included, stay as they are.
std::string Quote(std::string_view text);

// Whether a code point is a letter, mark, number, punctuation or symbol, or
// the ASCII space.
bool IsPrintable(char32_t c);

// Decodes one character at the front of `s` (not empty). Returns its length,
// or 0 when the front byte does not start a valid UTF-8 sequence: overlong
// forms, surrogates, values above U+10FFFF and truncated sequences are all
// invalid.
size_t DecodeUtf8(std::string_view s, char32_t& out);

}  // namespace tavrick
