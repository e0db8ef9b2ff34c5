// One row of vorn_access_point_log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavrick::vorn {

struct EventLog {
  std::string LogId;                         // access_point_log_id
  int64_t EventType = 0;                     // log_notification_id
  std::optional<std::string> KeyholderId;    // keyholder_id
  std::optional<std::string> LockId;         // access_point_id
  int64_t Time = 0;                          // key_log_time, Unix seconds
  std::optional<std::string> TransactionId;  // transaction_id
};

}  // namespace tavrick::vorn
