// The three tables of the access-control database, with column types that a
// test may change (hostile-data tests store times as DATETIME or TEXT, ids
// as BIGINT UNSIGNED, ...).
#pragma once

#include <string>
#include <vector>

namespace tavrick::testing {

struct VornSchemaOptions {
  // vorn_access_point_log
  std::string access_point_log_id = "BIGINT";
  std::string log_notification_id = "INT";
  std::string keyholder_id = "VARCHAR(64)";
  std::string log_access_point_id = "VARCHAR(64)";
  std::string key_log_time = "BIGINT";
  std::string log_transaction_id = "VARCHAR(64)";
  // vorn_transaction
  std::string transaction_id = "VARCHAR(64)";
  std::string transaction_date_start = "BIGINT";
  std::string transaction_date_end = "BIGINT";
  // vorn_transaction_schedule
  std::string schedule_transaction_id = "VARCHAR(64)";
  std::string schedule_access_point_id = "VARCHAR(64)";
  std::string user_id = "VARCHAR(64)";
  // Appended to every CREATE TABLE.
  std::string table_options = "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
};

// The CREATE TABLE statements, in order.
std::vector<std::string> VornSchemaStatements(const VornSchemaOptions& options = {});

}  // namespace tavrick::testing
