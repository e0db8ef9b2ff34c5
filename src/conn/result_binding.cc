/*
 * Binds a statement's result columns to typed buffers and converts each fetched row into values.
 * Bind runs after the execution and before the first fetch, and calls Build when the columns are
 * not set up; the library then writes into the buffers on each fetch, and ReadRow turns them into
 * row_, which the next row overwrites.
 */
#include "conn/result_binding.h"

#include <cstring>

#include "conn/field_types.h"
#include "conn/time_value.h"
#include "util/quote.h"

namespace tavrick::conn {

ColumnInfo ColumnFor(const MYSQL_FIELD& field, const dsn::DsnConfig& config) {
  ColumnInfo c;
  c.name = field.name ? field.name : "";
  // Column id of table t becomes t.id; an expression has no table and keeps its plain name.
  if (config.columnsWithAlias && field.table && field.table[0]) c.name = std::string(field.table) + "." + c.name;
  c.type = field.type;
  c.decimals = field.decimals;
  c.is_unsigned = field.flags & UNSIGNED_FLAG;
  return c;
}

Status ResultBinding::Bind(MYSQL_STMT* stmt, const dsn::DsnConfig& config) {
  // A different column count, say 3 where 2 were set up, forces a rebuild even without Invalidate.
  if (!ready_ || mysql_stmt_field_count(stmt) != columns_.size()) Build(stmt, config);
  // Bound again on every execution: cheap, and it does not depend on what
  // the library keeps of a binding between executions.
  if (!columns_.empty() && mysql_stmt_bind_result(stmt, binds_.data()) != 0)
    return Status::Error(mysql_stmt_error(stmt));
  return Status();
}

void ResultBinding::Build(MYSQL_STMT* stmt, const dsn::DsnConfig& config) {
  // Set before the metadata is looked at, so a statement without a result set also counts as set
  // up, with zero columns.
  ready_ = true;
  // Kept because ReadRow gets no config.
  loc_ = config.loc;
  columns_.clear();
  row_.clear();
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  if (!meta) return;  // no result set
  unsigned n = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  columns_.reserve(n);
  for (unsigned i = 0; i < n; ++i) columns_.push_back(ColumnFor(fields[i], config));
  // ColumnFor copied the names into strings, so nothing in columns_ points into the metadata.
  mysql_free_result(meta);

  slots_.assign(n, Slot::kBytes);
  binds_.assign(n, MYSQL_BIND{});
  ints_.assign(n, 0);
  doubles_.assign(n, 0);
  times_.assign(n, MYSQL_TIME{});
  buffers_.assign(n, std::string());
  lengths_.assign(n, 0);
  nulls_.assign(n, 0);
  errors_.assign(n, 0);
  row_.assign(n, Value{});
  // The binds take addresses of elements in the vectors sized above, so none of those vectors may
  // be resized before the next Build.
  for (unsigned i = 0; i < n; ++i) {
    MYSQL_BIND& b = binds_[i];
    std::memset(&b, 0, sizeof b);
    int t = columns_[i].type;
    if (IsIntegerType(t)) {
      slots_[i] = Slot::kInt;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints_[i];
      b.is_unsigned = columns_[i].is_unsigned;
    } else if (t == MYSQL_TYPE_FLOAT || t == MYSQL_TYPE_DOUBLE) {
      slots_[i] = Slot::kDouble;
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &doubles_[i];
    } else if (IsTemporalType(t) && config.parseTime) {
      slots_[i] = Slot::kTime;
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &times_[i];
    } else {
      // Text, decimal, blob, and dates without parseTime: the bytes as sent.
      slots_[i] = Slot::kBytes;
      // Only a starting size: ReadRow enlarges it when a longer value arrives.
      buffers_[i].resize(64);
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = buffers_[i].data();
      b.buffer_length = buffers_[i].size();
    }
    b.length = &lengths_[i];
    b.is_null = &nulls_[i];
    b.error = &errors_[i];
  }
}

// Truncation is expected for a kBytes value longer than its buffer, which is fetched again; for a
// number or a time it is an error. On an error row_ may be partly converted.
Status ResultBinding::ReadRow(MYSQL_STMT* stmt, int rc) {
  bool grown = false;
  for (size_t i = 0; i < row_.size(); ++i) {
    Value& v = row_[i];
    // Only the kind and bytes are reset; the numeric fields may still hold an earlier row's value,
    // so readers must check the kind first.
    if (nulls_[i]) {
      v.kind = ValueKind::kNull;
      v.bytes.clear();
      continue;
    }
    switch (slots_[i]) {
      case Slot::kInt:
        if (columns_[i].is_unsigned) {
          v.kind = ValueKind::kUint;
          // The cast restores the unsigned value: 18446744073709551615 sits in the signed buffer
          // as -1.
          v.u = static_cast<uint64_t>(ints_[i]);
        } else {
          v.kind = ValueKind::kInt;
          v.i = ints_[i];
        }
        break;
      case Slot::kDouble:
        v.kind = ValueKind::kFloat;
        v.f = doubles_[i];
        break;
      case Slot::kTime:
        v.kind = ValueKind::kTime;
        v.bytes = TimeValueText(times_[i], loc_);
        break;
      case Slot::kBytes: {
        std::string& buf = buffers_[i];
        // With a 64-byte buffer and a 100-byte value, lengths_ holds 100: the buffer grows to 100
        // and the column is read again from offset 0.
        if (lengths_[i] > buf.size()) {
          // Longer than the buffer: fetch the whole column again.
          buf.resize(lengths_[i]);
          binds_[i].buffer = buf.data();
          binds_[i].buffer_length = buf.size();
          grown = true;
          if (mysql_stmt_fetch_column(stmt, &binds_[i], static_cast<unsigned>(i), 0) != 0)
            return Status::Error(mysql_stmt_error(stmt));
        }
        v.kind = ValueKind::kBytes;
        // Copies by length, so zero bytes inside the value survive.
        v.bytes.assign(buf.data(), lengths_[i]);
        break;
      }
    }
    // A number that did not fit its buffer would be read wrong: the column
    // no longer has the type it was bound for.
    if (rc == MYSQL_DATA_TRUNCATED && errors_[i] && slots_[i] != Slot::kBytes)
      return Status::Error("column " + Quote(columns_[i].name) + " changed type during the statement's use");
  }
  // Later rows use the grown buffers.
  if (grown && mysql_stmt_bind_result(stmt, binds_.data()) != 0) return Status::Error(mysql_stmt_error(stmt));
  return Status();
}

}  // namespace tavrick::conn
