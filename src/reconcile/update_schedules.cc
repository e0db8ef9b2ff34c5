/*
 * Both entry points drive a temporary Pump that lives for one call only.
 */
#include "reconcile/update_schedules.h"

#include "reconcile/pump.h"

namespace tavrick {

void updateSchedules(vorn::Store& store, Sink& out, int64_t start, int64_t end, PassFailures& failures) {
  Pump(store, out, failures, start, end).Run();
}

bool handleEvents(vorn::Store& store, Sink& out, const std::vector<vorn::EventLog>& page,
                  PassFailures& failures) {
  vorn::Page rows;
  // The caller's page is const, so the pump is handed a copy.
  rows.rows = page;
  return Pump(store, out, failures, 0, 0, 1).RunPage(std::move(rows));
}

}  // namespace tavrick
