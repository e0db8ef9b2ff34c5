// SHA-1, for the native password login's scramble (not for anything that
// needs a strong hash).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tavrick {

using Sha1Digest = std::array<uint8_t, 20>;

Sha1Digest Sha1(std::string_view data);

}  // namespace tavrick
