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
  // `origin`: the connection it may have been committed on
  // (Store::DoubtOrigin), where alone it can be settled.
  int New(int origin) {
    disproved_.push_back(false);
    kept_.push_back(false);
    origins_.push_back(origin);
    return static_cast<int>(disproved_.size()) - 1;
  }
  int Origin(const RowToLink& row) const { return origins_[static_cast<size_t>(row.doubt)]; }
  // Part of the group is known kept (rows gone meanwhile): no update since
  // disproves the rest.
  void KeptInPart(int doubt) { kept_[static_cast<size_t>(doubt)] = true; }
  // The row's update linked it, and that was committed: no earlier update
  // of its group was. (An answer inside a transaction not committed yet
  // proves nothing: on a node of a cluster that has not applied the group
  // yet, the row is open still, and the transaction then loses to it.)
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
  std::vector<int> origins_;
};

}  // namespace tavrick
