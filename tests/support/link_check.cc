/*
 * Compares the log table after a run with a snapshot taken before it and reports each change that
 * breaks the rules. The constructor sets up an update trigger and then reads the snapshot; Check
 * combines that snapshot, the current rows, the covering pairs found by the server and the
 * trigger's records. If any setup statement fails, ok_ stays false and Check returns a single
 * violation instead of comparing.
 */
#include "support/link_check.h"

#include "util/quote.h"

namespace tavrick::testing {
namespace {

// Rows are compared by index and named from this list, so its order must match the select lists of
// both the snapshot and Check.
const char* const kColumns[] = {"access_point_log_id", "log_notification_id", "keyholder_id",
                                "access_point_id",     "key_log_time",        "transaction_id"};
constexpr size_t kTransactionColumn = 5;

}  // namespace

std::string Printable(const std::optional<std::string>& value) {
  return value ? Quote(*value) : "NULL";
}

LinkChecker::LinkChecker(TestDb& db, int64_t start, int64_t end) : db_(db), start_(start), end_(end) {
  if (!db.ok()) return;
  // InnoDB, so that a rolled-back update takes its record with it.
  // A later checker on the same table starts counting afresh.
  if (!db.Exec("CREATE TABLE IF NOT EXISTS link_check_updates (seq BIGINT AUTO_INCREMENT PRIMARY KEY, "
               "log_id VARBINARY(512), old_tx VARBINARY(512), new_tx VARBINARY(512)) ENGINE=InnoDB") ||
      !db.Exec("DELETE FROM link_check_updates") ||
      !db.Exec("CREATE OR REPLACE TRIGGER link_check_record AFTER UPDATE ON vorn_access_point_log FOR EACH ROW "
               "INSERT INTO link_check_updates (log_id, old_tx, new_tx) VALUES "
               "(NEW.access_point_log_id, OLD.transaction_id, NEW.transaction_id)"))
    return;
  // Both ends belong to the window: with 100 and 200, rows at exactly 100 and 200 are in it.
  std::string window = "key_log_time >= " + std::to_string(start) + " AND key_log_time <= " + std::to_string(end);
  // A NULL time or notification id can make the whole condition NULL; COALESCE turns that into 0,
  // so such a row counts as not open.
  for (const Row& row : db.Query(
           "SELECT access_point_log_id, log_notification_id, keyholder_id, access_point_id, key_log_time, "
           "transaction_id, COALESCE(keyholder_id IS NOT NULL AND access_point_id IS NOT NULL AND "
           "transaction_id IS NULL AND log_notification_id != 24 AND " + window + ", 0) "
           "FROM vorn_access_point_log")) {
    Before b;
    // The seventh column is the open flag. It is kept apart because the table has no such column
    // to compare later.
    b.columns.assign(row.begin(), row.begin() + 6);
    b.open_in_window = row[6] == "1";
    before_[row[0].value_or("")] = std::move(b);
  }
  ok_ = true;
}

LinkReport LinkChecker::Check() {
  LinkReport report;
  if (!ok_) {
    report.violations.push_back("no snapshot was taken");
    return report;
  }
  // Every (row, transaction) pair where the transaction covers the row.
  std::set<std::pair<std::string, std::string>> covers;
  // Rows with at least one covering transaction, so that an open row can be looked up without
  // knowing which transaction it should have got.
  std::set<std::string> coverable;
  for (const Row& row : db_.Query(
           "SELECT l.access_point_log_id, t.transaction_id FROM vorn_access_point_log l "
           "JOIN vorn_transaction_schedule s ON s.access_point_id = l.access_point_id AND s.user_id = l.keyholder_id "
           "JOIN vorn_transaction t ON t.transaction_id = s.transaction_id "
           "WHERE t.transaction_date_start <= l.key_log_time AND t.transaction_date_end >= l.key_log_time")) {
    if (!row[0] || !row[1]) continue;
    covers.insert({*row[0], *row[1]});
    coverable.insert(*row[0]);
  }

  std::set<std::string> seen;
  for (const Row& row : db_.Query("SELECT access_point_log_id, log_notification_id, keyholder_id, "
                                  "access_point_id, key_log_time, transaction_id FROM vorn_access_point_log")) {
    const std::string id = row[0].value_or("");
    const std::string name = "row " + Quote(id);
    seen.insert(id);
    const std::optional<std::string>& tx = row[kTransactionColumn];
    auto it = before_.find(id);
    // An added row has no earlier state to compare with, so just its transaction is checked: none
    // at all, or one that covers it.
    if (it == before_.end()) {
      report.added[id] = tx;
      if (tx && !covers.count({id, *tx}))
        report.violations.push_back(name + " (added) holds " + Printable(tx) + ", which does not cover it");
      continue;
    }
    const Before& b = it->second;
    for (size_t i = 0; i < 6; ++i) {
      // The transaction has its own rules below. For the others, NULL equals NULL but differs from
      // an empty string.
      if (i == kTransactionColumn || row[i] == b.columns[i]) continue;
      report.violations.push_back(name + ": " + kColumns[i] + " changed from " + Printable(b.columns[i]) +
                                  " to " + Printable(row[i]));
    }
    const std::optional<std::string>& old_tx = b.columns[kTransactionColumn];
    // A row outside the window or already linked must keep its transaction; even a change to one
    // that covers it is a violation.
    if (!b.open_in_window) {
      if (tx != old_tx)
        report.violations.push_back(name + " was not open in the window, but its transaction_id changed from " +
                                    Printable(old_tx) + " to " + Printable(tx));
      continue;
    }
    if (!tx) {
      // An open row that no transaction covers is rightly left open and is not reported.
      if (coverable.count(id)) report.missed.insert(id);
      continue;
    }
    if (!covers.count({id, *tx}))
      report.violations.push_back(name + " was linked to " + Printable(tx) + ", which does not cover it");
    // A row with a wrong transaction is entered here too, beside its violation, so links shows
    // what the table really holds.
    report.linked.insert(id);
    report.links[id] = *tx;
  }
  for (const auto& [id, b] : before_)
    if (!seen.count(id)) report.violations.push_back("row " + Quote(id) + " is gone");

  // The table shows just the last value, so a repeated update is visible only in the trigger's
  // records. GROUP_CONCAT skips NULLs: an update to NULL is counted but missing from the list.
  for (const Row& row : db_.Query("SELECT log_id, COUNT(*), GROUP_CONCAT(HEX(new_tx)) FROM link_check_updates "
                                  "GROUP BY log_id HAVING COUNT(*) > 1"))
    report.violations.push_back("row " + Printable(row[0]) + " was updated " + row[1].value_or("?") +
                                " times (to hex " + row[2].value_or("") + ")");
  return report;
}

}  // namespace tavrick::testing
