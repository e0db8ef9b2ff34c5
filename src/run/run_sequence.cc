/*
 * Connects to the database, prints the look-back, then either reports what the pass would lack or
 * works out a time window and runs the pass over it. Results go to standard output and summaries
 * of failures to standard error, while the return value carries the exit status. RunSequence
 * returns 0 when the look-back line cannot be written, so its status has to go through EndRun,
 * which turns it into 1.
 */
#include "run/run_sequence.h"

#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "conn/db.h"
#include "reconcile/update_schedules.h"
#include "run/stop_watch.h"
#include "timefmt/duration.h"
#include "timefmt/explicit_time.h"
#include "timefmt/local_zone.h"
#include "vorn/install_check.h"
#include "vorn/query.h"

namespace tavrick {

// A look-back of 1500000000 ns is 1 s, so a run at 1000 starts at 999. A negative look-back puts
// the start after the end.
Window LookBackWindow(int64_t now_unix, int64_t look_back_ns) {
  int64_t back = look_back_ns / 1000000000;  // |back| < 2^34: no overflow below
  return Window{now_unix - back, now_unix};
}

int EndRun(Streams streams, int status) {
  // Failed output overrides any status, even a 2 for an unreadable time.
  if (!streams.out.failed()) return status;
  // Standard error may be gone too: there is nowhere left to say so.
  streams.err.Write(std::string("tavrick-unifier: cannot write to standard output: ") +
                    std::strerror(streams.out.error()) + "\n");
  return 1;
}

int ConnectionFailed(Streams streams, const Status& failure) {
  const std::string& message = failure.message();
  streams.out.Write("Error [" + message + "]\n");
  // Stamped when written: connecting may have taken a while.
  streams.err.Write(FormatLogStamp(static_cast<int64_t>(std::time(nullptr))) + " " + message + "\n");
  return 1;
}

int RunSequence(const Config& config, bool check, Streams streams, int64_t now_unix) {
  // The set-up queries are handed over only when a pass will follow.
  Result<std::unique_ptr<conn::Db>> db =
      conn::Db::Connect(config.dbUsername, config.dbPassword, config.dbUrl, streams.err,
                        check ? nullptr : &vorn::PassSetUpQueries());
  if (!db.ok()) return ConnectionFailed(streams, db.status());
  streams.out.Write("Find events older than " + FormatDuration(config.lookBack) + "\n");
  // Unwritable output ends the run here; EndRun reports it.
  if (streams.out.failed()) return 0;
  if (check) {
    // After the look-back line, which says the connection is good: what
    // follows on standard error is what the pass would lack.
    std::vector<std::string> missing = vorn::MissingForThePass(**db);
    for (const std::string& m : missing) streams.err.Write("tavrick-unifier: " + m + "\n");
    return missing.empty() ? 0 : 1;
  }

  Window window{};
  // One of the two texts is enough to leave the look-back aside, and then both must parse: a start
  // alone ends with status 2 on the empty end.
  if (!config.startText.empty() || !config.endText.empty()) {
    std::optional<int64_t> start = ParseExplicitTime(config.startText);
    if (!start) {
      streams.out.Write("Failed to parse start time " + config.startText + "\n");
      return 2;
    }
    std::optional<int64_t> end = ParseExplicitTime(config.endText);
    if (!end) {
      streams.out.Write("Failed to parse end time " + config.endText + "\n");
      return 2;
    }
    window = Window{*start, *end};
  } else {
    window = LookBackWindow(now_unix, config.lookBack);
  }

  vorn::VornStore store(**db, streams.out, &streams.err);
  PassFailures failures;
  {
    // The inner block ends the watch, joining its thread, before Finish and the summaries; the
    // connection that owns the guard outlives it.
    StopWatch watch((*db)->stop_guard());
    updateSchedules(store, streams.out, window.start, window.end, failures);
  }
  store.Finish();
  if (failures.in_doubt.lines > 0)
    streams.err.Write("tavrick-unifier: stopped with " + std::to_string(failures.in_doubt.lines) +
                      " \"Updated log\" lines of the page of logs " + failures.in_doubt.first + " to " +
                      failures.in_doubt.last + " in doubt: " + failures.in_doubt.why + "\n");
  // Every further row would have met the same refusal.
  if (!failures.refused.ok())
    streams.err.Write("tavrick-unifier: the pass stopped, as every row would fail the same way: " +
                      failures.refused.message() + "\n");
  if (!failures.size_limit.met.ok())
    streams.err.Write("tavrick-unifier: the server refused a page's transaction for its size (" +
                      failures.size_limit.met.message() + "); pages went in transactions of at most " +
                      std::to_string(failures.size_limit.rows) + " rows\n");
  if (failures.unknown > 0)
    streams.err.Write("tavrick-unifier: " + std::to_string(failures.unknown) +
                      (failures.unknown == 1 ? " row may have been linked; its" : " rows may have been linked; their") +
                      " outcome is unknown: " + failures.unknown_why.message() + "\n");
  // The status rests on `any` alone; the summaries above only print.
  return failures.any ? 1 : 0;
}

}  // namespace tavrick
