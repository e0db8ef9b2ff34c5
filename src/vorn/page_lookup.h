// The lookups of many log rows as one statement: the one-row lookup as a
// correlated subquery over a table of the rows' values, one result row per
// log row, in the order sent.
//
// A value compared inside the subquery is a column of the derived table, not
// a parameter, and the server may compare the two differently: it converts a
// parameter into the schedule column's character set and collation, and a
// constant string into an integer column's type. The statement is therefore
// written for the schedule's column types (read once per run), and only
// rows whose ids compare alike either way go in it; any other row, and
// every row where the columns are of other types, is looked up alone.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/carried_text.h"

namespace tavrick::vorn {

// How an id column of the schedule compares with an id sent as text.
enum class IdCompare {
  kUnsupported,  // looked up one row at a time
  kInteger,      // as numbers: ids with few enough digits to be exact
  kBinary,       // byte by byte
  kText,         // in the column's collation, the id in the connection's
                 // character set
};

// One column of the schedule or the transaction table as the server's
// catalogue describes it.
struct ColumnType {
  std::string table, column, data_type, charset, collation;
};

struct PageLookupShape {
  IdCompare lock = IdCompare::kUnsupported;       // access_point_id
  IdCompare keyholder = IdCompare::kUnsupported;  // user_id
  std::string lock_collation, keyholder_collation;  // for kText
  std::string charset;  // the connection's, for kText
  // Why the page's lookups go one row at a time; empty when they need not.
  std::string unusable;
};

// Decides from the catalogue's rows for the four columns the lookup
// compares and the connection's character sets.
PageLookupShape LookupShapeFrom(const std::vector<ColumnType>& columns, std::string_view client_charset,
                                std::string_view connection_charset);

// Whether a row with these ids compares in the statement as it does alone.
bool FitsPageLookup(const PageLookupShape& shape, std::string_view lock, std::string_view keyholder);

// The statements of many rows (lookups and updates alike) are prepared for
// three sizes only, each a round trip on every new connection; a smaller
// set of rows fills the rest with values that the statement leaves out,
// which costs the server about a microsecond a slot (256: a pass whose
// pages have a few hundred open rows, as a steady one, no longer pays for
// 1000).
inline constexpr size_t kLookupSlots[] = {128, 256, 1000};
// A slot's share of such a statement beyond its values: its part of the
// text, or its parameters' types and lengths, and escaping that may double
// a value.
inline constexpr size_t kSlotBytes = 96;
// The index in kLookupSlots of the size that `rows` rows are sent in.
size_t SlotIndex(size_t rows);

// The statement for `slots` rows. Its parameters: time, lock id and keyholder
// id for each slot, then the number of slots used.
std::string PageLookupStatement(const PageLookupShape& shape, size_t slots);

// The query that reads the four columns' types, the connection's character
// sets and the largest packet the server takes.
extern const char* const kLookupColumnsQuery;

}  // namespace tavrick::vorn
