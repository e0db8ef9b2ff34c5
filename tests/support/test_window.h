// The time window the end-to-end tests run the pass over:
// 2023-06-01 00:00:00 .. 23:59:59 UTC, and the same written as the tool reads
// its -start and -end (UTC+02:00).
#pragma once

#include <cstdint>

namespace tavrick::testing {

inline constexpr int64_t kStart = 1685577600;
inline constexpr int64_t kEnd = 1685663999;
inline constexpr const char* kStartText = "2023-06-01 02:00:00";
inline constexpr const char* kEndText = "2023-06-02 01:59:59";

}  // namespace tavrick::testing
