/*
 * Pins the collation table from two sides: sample names must give their known ids, character sets
 * and default flags, and the table as a whole must hold no duplicates and one default per set. The
 * names barred from interpolation are looked up in the table as well, because the two are kept
 * separately.
 */
#include "dsn/collations.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace tavrick::dsn {
namespace {

TEST(CollationsTest, KnownNamesCarryMysqlIds) {
  struct Case {
    std::string name;
    int id;
    std::string charset;
    bool charset_default;
  } cases[] = {
      {"utf8mb4_general_ci", 45, "utf8mb4", true},   {"utf8mb4_bin", 46, "utf8mb4", false},
      {"latin1_swedish_ci", 8, "latin1", true},      {"latin2_czech_cs", 2, "latin2", false},
      {"utf8_general_ci", 33, "utf8", true},         {"utf8_bin", 83, "utf8", false},
      {"utf8mb4_unicode_ci", 224, "utf8mb4", false}, {"utf8mb4_0900_ai_ci", 255, "utf8mb4", false},
      {"gb18030_chinese_ci", 248, "gb18030", true},  {"binary", 63, "binary", true},
  };
  for (const Case& c : cases) {
    const Collation* got = FindCollation(c.name);
    // Ends the test on a missing name, as the next lines dereference the pointer.
    ASSERT_NE(got, nullptr) << c.name;
    EXPECT_EQ(got->id, c.id) << c.name;
    EXPECT_EQ(got->charset, c.charset) << c.name;
    EXPECT_EQ(got->charset_default, c.charset_default) << c.name;
  }
  // The default is declared as a plain string; this shows that it names a table entry.
  EXPECT_EQ(FindCollation(kDefaultCollation)->id, 45);
}

TEST(CollationsTest, UnknownNamesAreRefusedAtConnect) {
  // Names are matched exactly; character sets that cannot serve a client
  // and ids above one byte are not in the table.
  for (std::string name : {"", "UTF8MB4_GENERAL_CI", "utf8mb4", "ucs2_general_ci", "utf16_bin",
                           "utf8mb4_0900_bin", "nonsense"}) {
    EXPECT_EQ(FindCollation(name), nullptr) << name;
    Result<const Collation*> got = ResolveCollation(name);
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_EQ(got.status().message(), "unknown collation");
  }
  ASSERT_TRUE(ResolveCollation("latin1_bin").ok());
}

TEST(CollationsTest, TableIsConsistent) {
  // An exact count, so a row added or lost by accident fails here; a deliberate change must update
  // it.
  EXPECT_EQ(Collations().size(), 143u);
  std::set<std::string_view> names;
  std::set<int> ids;
  std::map<std::string_view, int> defaults;  // charset -> number of defaults
  for (const Collation& c : Collations()) {
    EXPECT_TRUE(names.insert(c.name).second) << "duplicate name " << c.name;
    // int{} prints the id as a number; a uint8_t would print as a character.
    EXPECT_TRUE(ids.insert(c.id).second) << "duplicate id " << int{c.id};
    // Adding 0 still creates the set's entry, so a set without a default ends at 0 and fails below
    // instead of going unseen.
    defaults[c.charset] += c.charset_default ? 1 : 0;
  }
  for (const auto& [charset, count] : defaults) {
    EXPECT_EQ(count, 1) << charset << " needs exactly one default collation";
  }
}

TEST(CollationsTest, UnsafeCollationsAreTheMultiByteOnesHoldingBackslash) {
  for (std::string name : {"big5_chinese_ci", "sjis_japanese_ci", "gbk_chinese_ci", "big5_bin",
                           "gb2312_bin", "gbk_bin", "sjis_bin", "cp932_japanese_ci", "cp932_bin",
                           "gb18030_chinese_ci", "gb18030_bin", "gb18030_unicode_520_ci"}) {
    EXPECT_TRUE(IsUnsafeForInterpolation(name)) << name;
    EXPECT_NE(FindCollation(name), nullptr) << name;
  }
  // "gb2312_chinese_ci" is expected to give false although "gb2312_bin" gives true, since names
  // decide and not sets; "BIG5_BIN" shows that case counts.
  for (std::string name : {"utf8mb4_general_ci", "gb2312_chinese_ci", "latin1_bin", "BIG5_BIN"}) {
    EXPECT_FALSE(IsUnsafeForInterpolation(name)) << name;
  }
}

}  // namespace
}  // namespace tavrick::dsn
