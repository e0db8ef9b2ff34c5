// How many statements may be on their way at once, and of what size.
#pragma once

#include <cstddef>

#include "vorn/store.h"

namespace tavrick {

// Statements in flight on the connection at most (fewer where their bytes
// would not fit in the socket: see Store::RoomFor). A page's updates, up to
// one a row, all go before the first reply is read: with its lookups in one
// statement, a page then waits on one round trip for its updates, not two
// (at 32 a pass 1 ms away took 1.5 times its time on loopback).
inline constexpr size_t kInFlight = 1024;
// What a statement takes beyond the values it carries, for Store::RoomFor.
inline constexpr size_t kStatementBytes = 64;

// Whether a statement of `bytes` may go now: always while nothing is owed.
inline bool MaySend(const vorn::Store& store, size_t bytes) {
  return store.Owed() == 0 || (store.Owed() < kInFlight && store.RoomFor(bytes));
}

}  // namespace tavrick
