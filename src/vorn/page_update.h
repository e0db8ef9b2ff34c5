// The guarded updates of a page's rows as one statement: the rows' ids and
// transactions as a table, joined to the log by its id, each open row
// linked to its own transaction.
//
// It stands for the updates of one row at a time only where it links
// exactly the rows those would link: the log's id column is a key of its
// own (no two rows share an id, as the column compares them), and each id
// compares with it as a parameter would. A locking read of the same rows
// goes right before it, in the same batch: it names the rows still open
// and holds them, and the update then links exactly those, so that a row
// linked meanwhile (or gone) is skipped rather than failing it, and each
// row's triggers run once. Its row count must agree with the read.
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

// The locking read of a page's rows, in its transaction right before the
// update (`slots` rows, one of kLookupSlots): it locks them and names, by
// slot, those still open. Its parameters: the log id for each slot, the
// page's number (for the gate), then the number of slots used. It answers
// one row: how many are open, and their slots in order (NULL for none).
std::string PageOpenRowsStatement(const PageUpdateShape& shape, size_t slots);

// The update of those rows. Its parameters: the log id and the transaction
// id for each slot, then the number of slots used, then the page's number.
std::string PageUpdateStatement(const PageUpdateShape& shape, size_t slots);

// The query that reads what LogIdColumn holds and the connection's
// character sets (the engine last).
extern const char* const kLogIdColumnQuery;

}  // namespace tavrick::vorn
