#include "reconcile/depth.h"

#include <algorithm>

namespace tavrick {
namespace {

// The clock counts whole milliseconds: a page that reads in less counts as
// this much.
constexpr double kLeastPageMs = 0.25;

}  // namespace

void Depth::RoundTrip(int64_t ms) {
  if (round_trip_ms_ < 0 || ms < round_trip_ms_) round_trip_ms_ = std::max<int64_t>(ms, 0);
  Retune();
}

void Depth::Worked(int64_t ms, int64_t waited_ms) {
  // Waiting beyond a round trip is the server's time.
  int64_t network = std::min(waited_ms, std::max<int64_t>(round_trip_ms_, 0));
  own_ms_[pages_++ % kPagesMeasured] = std::max<int64_t>(ms - network, 0);
  Retune();
}

void Depth::Retune() {
  if (floor_ <= 1 || round_trip_ms_ < 0 || pages_ == 0) return;
  std::array<int64_t, kPagesMeasured> last = own_ms_;
  size_t n = std::min(pages_, kPagesMeasured);
  // The upper median: of two, the longer.
  std::nth_element(last.begin(), last.begin() + n / 2, last.begin() + n);
  double page_ms = std::max(static_cast<double>(last[n / 2]), kLeastPageMs);
  double fit = 2 * static_cast<double>(round_trip_ms_) / page_ms;
  per_query_ = fit >= static_cast<double>(kMostPagesPerQuery) ? kMostPagesPerQuery
                                                               : std::max<size_t>(1, static_cast<size_t>(fit));
  at_once_ = std::max(floor_, 2 * per_query_);
}

}  // namespace tavrick
