// Groups of a page's updates whose commit the tool never saw confirmed (a
// COMMIT or an update whose reply was lost): whether a later answer proved
// the group was never committed.
#pragma once

#include <cstddef>
#include <vector>

#include "reconcile/row_to_link.h"

namespace tavrick {

class Doubts {
 public:
  int New() {
    disproved_.push_back(false);
    kept_.push_back(false);
    return static_cast<int>(disproved_.size()) - 1;
  }
  // Part of the group is known kept (rows gone meanwhile): no update since
  // disproves the rest.
  void KeptInPart(int doubt) { kept_[static_cast<size_t>(doubt)] = true; }
  // The row's update linked it: no earlier update of its group was
  // committed.
  void Disprove(RowToLink& row) {
    if (row.doubt >= 0 && !kept_[static_cast<size_t>(row.doubt)]) disproved_[static_cast<size_t>(row.doubt)] = true;
    row.doubt = -1;
  }
  // Whether the row is still in doubt, to be read back.
  bool Open(const RowToLink& row) const {
    return row.state != RowToLink::State::kLinked && row.doubt >= 0 && !disproved_[static_cast<size_t>(row.doubt)];
  }

 private:
  std::vector<bool> disproved_;
  std::vector<bool> kept_;
};

}  // namespace tavrick
