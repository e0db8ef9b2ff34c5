#include "conn/prepared_rows.h"

#include <cstring>

#include "conn/field_types.h"
#include "conn/session.h"
#include "conn/time_value.h"
#include "util/format.h"

namespace tavrick::conn {
ColumnInfo ColumnFor(const MYSQL_FIELD& field, const DsnConfig& config) {
  ColumnInfo c;
  c.name = field.name ? field.name : "";
  if (config.columnsWithAlias && field.table && field.table[0]) c.name = std::string(field.table) + "." + c.name;
  c.type = field.type;
  c.is_unsigned = field.flags & UNSIGNED_FLAG;
  return c;
}

Result<std::unique_ptr<Rows>> PreparedRows::Start(Session& session, MYSQL_STMT* stmt,
                                                  const DsnConfig& config) {
  std::unique_ptr<PreparedRows> rows(new PreparedRows(session, stmt));
  rows->loc_ = config.loc;
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  if (!meta) {
    rows->done_ = true;  // no result set
    return std::unique_ptr<Rows>(std::move(rows));
  }
  unsigned n = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  rows->columns_.reserve(n);
  for (unsigned i = 0; i < n; ++i) rows->columns_.push_back(ColumnFor(fields[i], config));
  mysql_free_result(meta);

  rows->slots_.resize(n);
  rows->binds_.resize(n);
  rows->ints_.resize(n);
  rows->doubles_.resize(n);
  rows->times_.resize(n);
  rows->buffers_.resize(n);
  rows->lengths_.resize(n);
  rows->nulls_.resize(n);
  rows->errors_.resize(n);
  rows->row_.resize(n);
  for (unsigned i = 0; i < n; ++i) {
    MYSQL_BIND& b = rows->binds_[i];
    std::memset(&b, 0, sizeof b);
    int t = rows->columns_[i].type;
    if (IsIntegerType(t)) {
      rows->slots_[i] = Slot::kInt;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &rows->ints_[i];
      b.is_unsigned = rows->columns_[i].is_unsigned;
    } else if (t == MYSQL_TYPE_FLOAT || t == MYSQL_TYPE_DOUBLE) {
      rows->slots_[i] = Slot::kDouble;
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &rows->doubles_[i];
    } else if (IsTemporalType(t) && config.parseTime) {
      rows->slots_[i] = Slot::kTime;
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &rows->times_[i];
    } else {
      // Text, decimal, blob, and dates without parseTime: the bytes as sent.
      rows->slots_[i] = Slot::kBytes;
      rows->buffers_[i].resize(64);
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = rows->buffers_[i].data();
      b.buffer_length = rows->buffers_[i].size();
    }
    b.length = &rows->lengths_[i];
    b.is_null = &rows->nulls_[i];
    b.error = &rows->errors_[i];
  }
  if (mysql_stmt_bind_result(stmt, rows->binds_.data()) != 0)
    return Status::Error(mysql_stmt_error(stmt));
  return std::unique_ptr<Rows>(std::move(rows));
}

bool PreparedRows::Next() {
  if (done_ || closed_) return false;
  int rc = mysql_stmt_fetch(stmt_);
  if (rc == MYSQL_NO_DATA) {
    done_ = true;
    return false;
  }
  if (rc == 1) {
    done_ = true;
    unsigned code = mysql_stmt_errno(stmt_);
    // A fetch that fails leaves its error on the connection.
    if (code == 0) {
      MYSQL* m = session_.mysql();
      err_ = session_.Failure(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
    } else {
      err_ = session_.Failure(code, mysql_stmt_sqlstate(stmt_), mysql_stmt_error(stmt_));
    }
    if (err_.ok()) err_ = Status::Error("fetch failed");
    return false;
  }
  for (size_t i = 0; i < row_.size(); ++i) {
    Value& v = row_[i];
    if (nulls_[i]) {
      v = Value::Null();
      continue;
    }
    switch (slots_[i]) {
      case Slot::kInt:
        if (columns_[i].is_unsigned) v = Value::Uint(static_cast<uint64_t>(ints_[i]));
        else v = Value::Int(ints_[i]);
        break;
      case Slot::kDouble:
        v = Value{};
        v.kind = ValueKind::kFloat;
        v.f = doubles_[i];
        break;
      case Slot::kTime:
        v = Value::Bytes(TimeValueText(times_[i], loc_));
        v.kind = ValueKind::kTime;
        break;
      case Slot::kBytes: {
        std::string& buf = buffers_[i];
        if (lengths_[i] > buf.size()) {
          // Longer than the buffer: fetch the whole column again.
          buf.resize(lengths_[i]);
          binds_[i].buffer = buf.data();
          binds_[i].buffer_length = buf.size();
          if (mysql_stmt_fetch_column(stmt_, &binds_[i], static_cast<unsigned>(i), 0) != 0) {
            err_ = Status::Error(mysql_stmt_error(stmt_));
            done_ = true;
            return false;
          }
        }
        v = Value::Bytes(std::string(buf.data(), lengths_[i]));
        break;
      }
    }
  }
  // Rebind any buffer that grew so later rows use it.
  if (rc == MYSQL_DATA_TRUNCATED) mysql_stmt_bind_result(stmt_, binds_.data());
  return true;
}

void PreparedRows::Close() {
  if (closed_) return;
  closed_ = true;
  if (!done_ && !session_.broken()) mysql_stmt_reset(stmt_);  // drains unread rows
  mysql_stmt_free_result(stmt_);
}

}  // namespace tavrick::conn
