/*
 * Composes the CREATE TABLE statements by pasting the column types of the options into fixed table
 * layouts. Each type is used twice where the column is indexed: in the column definition and in
 * KeyPart, which adapts the index to it. Nothing is run or checked here, so a bad type shows only
 * when the server gets the statement.
 */
#include "support/vorn_schema.h"

#include <algorithm>
#include <cctype>

namespace tavrick::testing {
namespace {

// A column in an index: TEXT and BLOB columns can only be indexed by a prefix.
std::string KeyPart(const std::string& column, const std::string& type) {
  std::string upper = type;
  // Makes "mediumtext" match like "MEDIUMTEXT". The unsigned char parameter matters, because
  // toupper is undefined for negative values.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  bool needs_prefix = upper.find("TEXT") != std::string::npos ||
                      upper.find("BLOB") != std::string::npos;
  // user_id as MEDIUMTEXT becomes user_id(64), as VARCHAR(64) it stays user_id. In a primary key,
  // two texts with the same first 64 characters then count as duplicates.
  return needs_prefix ? column + "(64)" : column;
}

}  // namespace

// transaction_id has a separate option for each table, so the types may differ between them. No
// foreign keys are declared, so rows may name transactions that do not exist.
std::vector<std::string> VornSchemaStatements(const VornSchemaOptions& o) {
  const std::string& opts = o.table_options;
  return {
      "CREATE TABLE vorn_access_point_log ("
      "access_point_log_id " + o.access_point_log_id + " NOT NULL, "
      "log_notification_id " + o.log_notification_id + " NULL, "
      "keyholder_id " + o.keyholder_id + " NULL, "
      "access_point_id " + o.log_access_point_id + " NULL, "
      "key_log_time " + o.key_log_time + " NULL, "
      "transaction_id " + o.log_transaction_id + " NULL, "
      "PRIMARY KEY (" + KeyPart("access_point_log_id", o.access_point_log_id) + "), "
      "KEY (" + KeyPart("key_log_time", o.key_log_time) + ")) " + opts,

      "CREATE TABLE vorn_transaction ("
      "transaction_id " + o.transaction_id + " NOT NULL, "
      "transaction_date_start " + o.transaction_date_start + " NULL, "
      "transaction_date_end " + o.transaction_date_end + " NULL, "
      "PRIMARY KEY (" + KeyPart("transaction_id", o.transaction_id) + ")) " + opts,

      "CREATE TABLE vorn_transaction_schedule ("
      "id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, "
      "transaction_id " + o.schedule_transaction_id + " NULL, "
      "access_point_id " + o.schedule_access_point_id + " NULL, "
      "user_id " + o.user_id + " NULL, "
      "KEY (" + KeyPart("access_point_id", o.schedule_access_point_id) + ", " +
          KeyPart("user_id", o.user_id) + "), "
      "KEY (" + KeyPart("transaction_id", o.schedule_transaction_id) + ")) " + opts,
  };
}

}  // namespace tavrick::testing
