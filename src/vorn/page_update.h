// The guarded updates of a page's rows as one statement: the rows' ids and
// transactions as a table, joined to the log by its id, each open row
// linked to its own transaction.
//
// It stands for the updates of one row at a time only where it links
// exactly the rows those would link: the log's id column is a key of its
// own (no two rows share an id, as the column compares them), and each id
// compares with it as a parameter would. It links the rows still open and
// skips the others (linked meanwhile, or gone) rather than failing, and
// names the rows it linked: a read right behind it, in the same batch,
// tells which, and its row count must agree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrick::vorn {

// How the log's id compares in the statement.
enum class LogIdCompare {
  kUnsupported,  // the page's updates go one row at a time
  kSigned,       // integer columns: the id as a number
  kUnsigned,
  kBinary,       // byte by byte
  kText,         // in the column's collation, the id in the connection's
                 // character set
};

struct PageUpdateShape {
  // The log's engine undoes a failed statement and an unfinished
  // transaction: false for one that cannot (MyISAM, Aria, MEMORY, ...), a
  // view, or an engine that could not be read.
  bool transactional = false;
  // No two rows share an id (as the column compares them): an update by id
  // names one row. Otherwise each row is named by all the page read of it.
  bool unique_id = false;
  LogIdCompare id = LogIdCompare::kUnsupported;
  std::string collation;  // for kText
  std::string charset;    // the connection's
  // Why the page's updates go one row at a time; empty when they need not.
  std::string unusable;
};

// The catalogue's facts about the log's id column, and the log's engine.
struct LogIdColumn {
  std::string data_type, column_type, charset, collation;
  bool own_key = false;  // a unique index on the column alone, whole
  std::string engine;    // empty for a view
};

// Whether a table of `engine` is known to roll back.
bool RollsBack(std::string_view engine);

PageUpdateShape UpdateShapeFrom(const LogIdColumn& column, std::string_view client_charset,
                                std::string_view connection_charset);

// Whether a row's update compares and writes in the statement as it does
// alone.
bool FitsPageUpdate(const PageUpdateShape& shape, std::string_view log_id, std::string_view transaction);

// The statement for `slots` rows (one of kLookupSlots). Its parameters: the
// log id and the transaction id for each slot, then the number of slots
// used. It names the slots of the rows it linked in a user variable, which
// kClearLinkedStatement clears before it and kLinkedQuery reads behind it
// (one row: the slots, comma-separated, or NULL for none).
std::string PageUpdateStatement(const PageUpdateShape& shape, size_t slots);
extern const char* const kClearLinkedStatement;
extern const char* const kLinkedQuery;

// The query that reads what LogIdColumn holds and the connection's
// character sets (the engine last).
extern const char* const kLogIdColumnQuery;

}  // namespace tavrick::vorn
