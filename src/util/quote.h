// The %q form of a text: double-quoted, with escapes for what would not
// print safely.
#pragma once

#include <string>
#include <string_view>

namespace tavrick {

// `"` and `\` get a backslash; \a \b \f \n \r \t \v stand for their bytes;
// other bytes below 32 and bytes that are not part of valid UTF-8 become
// \xhh. Non-printable characters above that become \uhhhh (\Uhhhhhhhh above
// U+FFFF): DEL, the C1 controls, spaces other than U+0020, line and paragraph
// separators, format characters, private-use characters and the
// noncharacters U+xFFFE/U+xFFFF. Everything else prints as it is; code
// points that Unicode leaves unassigned are not told apart from assigned
// ones.
std::string Quote(std::string_view text);

}  // namespace tavrick
