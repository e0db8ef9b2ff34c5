/*
 * Holds a fixed table of collations and answers lookups on it by exact, case-sensitive name. Each
 * entry's character set is cut from its name at compile time; FindCollation scans the table, and
 * ResolveCollation turns a miss into an error. A separate list of names marks the collations that
 * rule out client-side interpolation. The table never changes at run time, so pointers into it
 * stay valid for the whole program.
 */
#include "dsn/collations.h"

namespace tavrick::dsn {
namespace {

// Every name starts with its character set's name up to the first "_";
// "binary" is both.
constexpr Collation C(std::string_view name, uint8_t id, bool charset_default = false) {
  // For "latin1_swedish_ci" find gives 6, so the set is "latin1". "binary" has no "_": find gives
  // npos and substr keeps the whole name. The entry's views point into the string passed in, which
  // must therefore outlive it, as a literal does.
  return Collation{name, id, name.substr(0, name.find('_')), charset_default};
}
constexpr bool kDefault = true;

// Rows stand in ascending id order for the reader; lookups go by name and do not rely on it. A new
// row must keep names and ids unique and leave each character set with exactly one kDefault. The
// id must fit one byte: 256 would wrap to 0 on its way into C.
constexpr Collation kCollations[] = {
    C("big5_chinese_ci", 1, kDefault),
    C("latin2_czech_cs", 2),
    C("dec8_swedish_ci", 3, kDefault),
    C("cp850_general_ci", 4, kDefault),
    C("latin1_german1_ci", 5),
    C("hp8_english_ci", 6, kDefault),
    C("koi8r_general_ci", 7, kDefault),
    C("latin1_swedish_ci", 8, kDefault),
    C("latin2_general_ci", 9, kDefault),
    C("swe7_swedish_ci", 10, kDefault),
    C("ascii_general_ci", 11, kDefault),
    C("ujis_japanese_ci", 12, kDefault),
    C("sjis_japanese_ci", 13, kDefault),
    C("cp1251_bulgarian_ci", 14),
    C("latin1_danish_ci", 15),
    C("hebrew_general_ci", 16, kDefault),
    C("tis620_thai_ci", 18, kDefault),
    C("euckr_korean_ci", 19, kDefault),
    C("latin7_estonian_cs", 20),
    C("latin2_hungarian_ci", 21),
    C("koi8u_general_ci", 22, kDefault),
    C("cp1251_ukrainian_ci", 23),
    C("gb2312_chinese_ci", 24, kDefault),
    C("greek_general_ci", 25, kDefault),
    C("cp1250_general_ci", 26, kDefault),
    C("latin2_croatian_ci", 27),
    C("gbk_chinese_ci", 28, kDefault),
    C("cp1257_lithuanian_ci", 29),
    C("latin5_turkish_ci", 30, kDefault),
    C("latin1_german2_ci", 31),
    C("armscii8_general_ci", 32, kDefault),
    C("utf8_general_ci", 33, kDefault),
    C("cp1250_czech_cs", 34),
    C("cp866_general_ci", 36, kDefault),
    C("keybcs2_general_ci", 37, kDefault),
    C("macce_general_ci", 38, kDefault),
    C("macroman_general_ci", 39, kDefault),
    C("cp852_general_ci", 40, kDefault),
    C("latin7_general_ci", 41, kDefault),
    C("latin7_general_cs", 42),
    C("macce_bin", 43),
    C("cp1250_croatian_ci", 44),
    C("utf8mb4_general_ci", 45, kDefault),
    C("utf8mb4_bin", 46),
    C("latin1_bin", 47),
    C("latin1_general_ci", 48),
    C("latin1_general_cs", 49),
    C("cp1251_bin", 50),
    C("cp1251_general_ci", 51, kDefault),
    C("cp1251_general_cs", 52),
    C("macroman_bin", 53),
    C("cp1256_general_ci", 57, kDefault),
    C("cp1257_bin", 58),
    C("cp1257_general_ci", 59, kDefault),
    C("binary", 63, kDefault),
    C("armscii8_bin", 64),
    C("ascii_bin", 65),
    C("cp1250_bin", 66),
    C("cp1256_bin", 67),
    C("cp866_bin", 68),
    C("dec8_bin", 69),
    C("greek_bin", 70),
    C("hebrew_bin", 71),
    C("hp8_bin", 72),
    C("keybcs2_bin", 73),
    C("koi8r_bin", 74),
    C("koi8u_bin", 75),
    C("utf8_tolower_ci", 76),
    C("latin2_bin", 77),
    C("latin5_bin", 78),
    C("latin7_bin", 79),
    C("cp850_bin", 80),
    C("cp852_bin", 81),
    C("swe7_bin", 82),
    C("utf8_bin", 83),
    C("big5_bin", 84),
    C("euckr_bin", 85),
    C("gb2312_bin", 86),
    C("gbk_bin", 87),
    C("sjis_bin", 88),
    C("tis620_bin", 89),
    C("ujis_bin", 91),
    C("geostd8_general_ci", 92, kDefault),
    C("geostd8_bin", 93),
    C("latin1_spanish_ci", 94),
    C("cp932_japanese_ci", 95, kDefault),
    C("cp932_bin", 96),
    C("eucjpms_japanese_ci", 97, kDefault),
    C("eucjpms_bin", 98),
    C("cp1250_polish_ci", 99),
    C("utf8_unicode_ci", 192),
    C("utf8_icelandic_ci", 193),
    C("utf8_latvian_ci", 194),
    C("utf8_romanian_ci", 195),
    C("utf8_slovenian_ci", 196),
    C("utf8_polish_ci", 197),
    C("utf8_estonian_ci", 198),
    C("utf8_spanish_ci", 199),
    C("utf8_swedish_ci", 200),
    C("utf8_turkish_ci", 201),
    C("utf8_czech_ci", 202),
    C("utf8_danish_ci", 203),
    C("utf8_lithuanian_ci", 204),
    C("utf8_slovak_ci", 205),
    C("utf8_spanish2_ci", 206),
    C("utf8_roman_ci", 207),
    C("utf8_persian_ci", 208),
    C("utf8_esperanto_ci", 209),
    C("utf8_hungarian_ci", 210),
    C("utf8_sinhala_ci", 211),
    C("utf8_german2_ci", 212),
    C("utf8_croatian_ci", 213),
    C("utf8_unicode_520_ci", 214),
    C("utf8_vietnamese_ci", 215),
    C("utf8_general_mysql500_ci", 223),
    C("utf8mb4_unicode_ci", 224),
    C("utf8mb4_icelandic_ci", 225),
    C("utf8mb4_latvian_ci", 226),
    C("utf8mb4_romanian_ci", 227),
    C("utf8mb4_slovenian_ci", 228),
    C("utf8mb4_polish_ci", 229),
    C("utf8mb4_estonian_ci", 230),
    C("utf8mb4_spanish_ci", 231),
    C("utf8mb4_swedish_ci", 232),
    C("utf8mb4_turkish_ci", 233),
    C("utf8mb4_czech_ci", 234),
    C("utf8mb4_danish_ci", 235),
    C("utf8mb4_lithuanian_ci", 236),
    C("utf8mb4_slovak_ci", 237),
    C("utf8mb4_spanish2_ci", 238),
    C("utf8mb4_roman_ci", 239),
    C("utf8mb4_persian_ci", 240),
    C("utf8mb4_esperanto_ci", 241),
    C("utf8mb4_hungarian_ci", 242),
    C("utf8mb4_sinhala_ci", 243),
    C("utf8mb4_german2_ci", 244),
    C("utf8mb4_croatian_ci", 245),
    C("utf8mb4_unicode_520_ci", 246),
    C("utf8mb4_vietnamese_ci", 247),
    C("gb18030_chinese_ci", 248, kDefault),
    C("gb18030_bin", 249),
    C("gb18030_unicode_520_ci", 250),
    C("utf8mb4_0900_ai_ci", 255),
};

// Matched by whole collation name, not by character set, so a further collation of one of these
// sets is covered only once it is listed here. Nothing ties these strings to the table at compile
// time, and a misspelt one would simply never match.
constexpr std::string_view kUnsafeForInterpolation[] = {
    "big5_chinese_ci", "sjis_japanese_ci",  "gbk_chinese_ci", "big5_bin",
    "gb2312_bin",      "gbk_bin",           "sjis_bin",       "cp932_japanese_ci",
    "cp932_bin",       "gb18030_chinese_ci", "gb18030_bin",   "gb18030_unicode_520_ci",
};

}  // namespace

// The span views the static table itself, so a caller may keep it.
std::span<const Collation> Collations() { return kCollations; }

const Collation* FindCollation(std::string_view name) {
  for (const Collation& c : kCollations) {
    // This is the address of the table entry, not of a copy, so the loop must take c by reference;
    // the caller never frees it.
    if (c.name == name) return &c;
  }
  return nullptr;
}

Result<const Collation*> ResolveCollation(std::string_view name) {
  const Collation* c = FindCollation(name);
  // The message leaves out the name, so a caller that wants to show it must add it.
  if (c == nullptr) return Status::Error("unknown collation");
  return c;
}

// A name that is in neither the list nor the table gets false too, and so does "GBK_BIN", as case
// counts. False therefore does not prove that the collation exists; ResolveCollation answers that.
bool IsUnsafeForInterpolation(std::string_view name) {
  for (std::string_view unsafe : kUnsafeForInterpolation) {
    if (unsafe == name) return true;
  }
  return false;
}

}  // namespace tavrick::dsn
