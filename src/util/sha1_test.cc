/*
 * Compares digests, written as lower-case hex, with known values.
 */
#include "util/sha1.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrick {
namespace {

std::string Hex(const Sha1Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) s += {digits[b >> 4], digits[b & 15]};
  return s;
}

// Standard vectors, and lengths around the padding's block boundary.
TEST(Sha1Test, KnownDigests) {
  // The sizes cover each padding path: 55 bytes still fit one block, the 56-byte text spills into
  // a second, 64 leaves an empty rest and a block of pure padding, and 1000 gives 15 full blocks
  // and a rest of 40.
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {std::string(1000, 'a'), "291e9a6c66994949b57ba5e650361e98fc36b1ba"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(Sha1(c.input)), c.digest) << c.input.size();
}

}  // namespace
}  // namespace tavrick
