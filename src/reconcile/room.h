// The size of a statement, as the room on the wire counts it.
#pragma once

#include <cstddef>

namespace tavrick {

// What a statement takes beyond the values it carries, for Store::RoomFor.
inline constexpr size_t kStatementBytes = 64;

}  // namespace tavrick
