// The run sequence through the built binary: connection failures, check
// mode, and the time window.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <fstream>
#include <regex>
#include <sstream>

#include "run/run_sequence.h"
#include "support/run_binary.h"
#include "support/test_db.h"

namespace tavrick {
namespace {

using testing::RunResult;
using testing::RunTool;
using testing::TestDb;

// Matches one dated line as ConnectionFailed writes it, with the message in group 1. As
// regex_match must consume the whole text and a dot does not match a newline, a second line on
// standard error fails the match.
const std::regex kLogLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n)");

// Holds a test database with the schema and an account of least privilege, both made anew for each
// test. A failed assertion in SetUp keeps the test body from running.
class RunE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.ok());
    ASSERT_TRUE(db_.CreateVornSchema());
    user_ = db_.UniqueUserName("run");
    ASSERT_TRUE(db_.CreateLeastPrivilegeUser(user_, "run-pw"));
  }
  // The password must be the one SetUp gave the account.
  std::vector<std::string> Login() {
    return {"-vorn-db-url", db_.TcpUrl(), "-vorn-db-username", user_, "-vorn-db-password", "run-pw"};
  }
  // Puts the extra options after a good login. TZ is pinned so that the host's zone cannot change
  // the result.
  RunResult Run(std::vector<std::string> extra) {
    std::vector<std::string> args = Login();
    args.insert(args.end(), extra.begin(), extra.end());
    return RunTool(args, {.env = {{"TZ", "UTC"}}});
  }
  TestDb db_;
  std::string user_;
};

// The look-back is printed in hours, minutes and seconds: 3M is 3 x 31 x 24 = 2232 hours, and the
// default is 70 days, or 1680 hours. The junk start time goes unnoticed because RunSequence
// returns from check mode before it parses the window.
TEST_F(RunE2eTest, CheckModePrintsTheLookBackOnly) {
  struct Case {
    std::vector<std::string> extra;
    const char* out;
  } cases[] = {
      {{"-check"}, "Find events older than 1680h0m0s\n"},
      {{"-check", "-since", "3M"}, "Find events older than 2232h0m0s\n"},
      {{"-check", "-since", "90m"}, "Find events older than 1h30m0s\n"},
      {{"-check", "-since", "45"}, "Find events older than 45s\n"},
      {{"-check", "-start", "junk"}, "Find events older than 1680h0m0s\n"},
  };
  for (const auto& c : cases) {
    RunResult r = Run(c.extra);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    // Also shows that the least-privilege account has what the pass needs, since a check writes
    // one line here for each thing missing.
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(RunE2eTest, ConnectionFailuresEndWithStatusOneAndTheLoggerLine) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-vorn-db-url", "nohost", "-vorn-db-password", "a/b"},
       "invalid DSN: missing the slash separating the database name"},
      {{"-vorn-db-url", "10.0.0.5:3306/db"}, "default addr for network '10.0.0.5:3306' unknown"},
      {{"-vorn-db-url", db_.TcpUrl("parseTime=yes")}, "invalid bool value: yes"},
      {{"-vorn-db-url", db_.TcpUrl(), "-vorn-db-username", user_, "-vorn-db-password", "wrong-secret"},
       "Error 1045 (28000): Access denied for user '" + user_ + "'@'127.0.0.1' (using password: YES)"},
      {{"-vorn-db-url", db_.TcpUrl(), "-vorn-db-username", "", "-vorn-db-password", "run-pw"},
       "empty database user name: refusing to log in as anyone else (give -vorn-db-username)"},
  };
  for (const auto& c : cases) {
    // Calls RunTool directly, as Run would put a working login in front of the case's options.
    RunResult r = RunTool(c.args);
    EXPECT_EQ(r.status, 1);
    // Compared as a whole: a failed connection returns before the look-back line is printed.
    EXPECT_EQ(r.out, "Error [" + c.message + "]\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.err, m, kLogLine)) << r.err;
    EXPECT_EQ(m[1], c.message);
    EXPECT_EQ((r.out + r.err).find("wrong-secret"), std::string::npos);
  }
}

// Explicit times are read here as two hours ahead of UTC even though TZ is UTC: 2023-06-01
// 00:00:00 would be 1685577600 in UTC, and the expected start is 7200 less, 1685570400. A fraction
// of a second is dropped, a one-digit hour is accepted, and a day that does not exist or a tab
// between date and time is refused. One empty end is an error, not a fall back to the look-back.
TEST_F(RunE2eTest, ExplicitWindow) {
  struct Case {
    std::string start, end;
    int status;
    std::string tail;
  } cases[] = {
      {"2023-06-01 00:00:00", "2023-06-01 23:59:59", 0, "Start 1685570400 end 1685656799\nFound 0 events\n"},
      {"2023-06-01 7:05:00", "2023-06-01 7:05:00.250", 0, "Start 1685595900 end 1685595900\nFound 0 events\n"},
      // A start after the end selects nothing; the ends are not compared.
      {"2023-06-02 00:00:00", "2023-06-01 00:00:00", 0, "Start 1685656800 end 1685570400\nFound 0 events\n"},
      {"2024-02-30 00:00:00", "2024-03-01 00:00:00", 2, "Failed to parse start time 2024-02-30 00:00:00\n"},
      {"2023-06-01 00:00:00", "", 2, "Failed to parse end time \n"},
      {"", "2023-06-01 00:00:00", 2, "Failed to parse start time \n"},
      {"2023-06-01\t00:00:00", "2023-06-01 00:00:00", 2, "Failed to parse start time 2023-06-01\t00:00:00\n"},
  };
  for (const auto& c : cases) {
    RunResult r = Run({"-start", c.start, "-end", c.end});
    EXPECT_EQ(r.status, c.status) << c.start << " / " << c.end;
    EXPECT_EQ(r.out, "Find events older than 1680h0m0s\n" + c.tail);
  }
}

TEST_F(RunE2eTest, DefaultWindowIsTheLastSeventyDays) {
  // The run takes its own time somewhere between these two clock readings, so the window's end can
  // be bounded but not known exactly. Its length is exact, as both ends come from the same
  // reading.
  int64_t before = static_cast<int64_t>(std::time(nullptr));
  RunResult r = Run({});
  int64_t after = static_cast<int64_t>(std::time(nullptr));
  ASSERT_EQ(r.status, 0) << r.err;
  long long start = 0, end = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "Find events older than 1680h0m0s\nStart %lld end %lld\n", &start, &end), 2)
      << r.out;
  EXPECT_GE(end, before);
  EXPECT_LE(end, after);
  EXPECT_EQ(end - start, 70 * 86400);
}

// The password without -vorn-db-password: systemd's credential first, then
// the file TAVRICK_DB_PASSWORD_FILE names; the option, even empty, wins
// over both. A password file others may read ends the run before it
// connects.
TEST_F(RunE2eTest, PasswordFromTheCredentialOrAFile) {
  // mkdtemp replaces the X's in place, so this has to be a writable array, and the paths below are
  // built after the call.
  char tmpl[] = "/tmp/tavrick-credtest.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, creds = dir + "/creds", right = dir + "/right", wrong = dir + "/wrong",
                    open_file = dir + "/open";
  ASSERT_EQ(mkdir(creds.c_str(), 0700), 0);
  // The temporary stream closes at the end of its statement, so the text is written before chmod,
  // which may take the write permission away (0400). chmod also sets the exact mode whatever the
  // umask is.
  auto write = [](const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path) << text;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  };
  write(creds + "/vorn-db-password", "run-pw\n", 0400);
  write(right, "run-pw\n", 0600);
  write(wrong, "not-run-pw\n", 0600);
  write(open_file, "run-pw\n", 0644);
  // Stops short of the server's "using password" part, which the cases add: YES or NO tells
  // whether a password was sent at all, and so which source was used.
  const std::string denied = "Error 1045 (28000): Access denied for user '" + user_ + "'@'127.0.0.1'";
  using Env = std::map<std::string, std::optional<std::string>>;
  struct Case {
    const char* what;
    std::vector<std::string> password_args;
    Env env;
    std::string out;  // standard output's beginning
  } cases[] = {
      {"the file", {}, {{"TAVRICK_DB_PASSWORD_FILE", right}}, "Find events older than"},
      {"the credential", {}, {{"CREDENTIALS_DIRECTORY", creds}}, "Find events older than"},
      {"the credential over the file", {},
       {{"CREDENTIALS_DIRECTORY", creds}, {"TAVRICK_DB_PASSWORD_FILE", wrong}}, "Find events older than"},
      {"the file when the credential is not there", {},
       {{"CREDENTIALS_DIRECTORY", dir}, {"TAVRICK_DB_PASSWORD_FILE", right}}, "Find events older than"},
      {"the option over both", {"-vorn-db-password", "run-pw"},
       {{"CREDENTIALS_DIRECTORY", dir}, {"TAVRICK_DB_PASSWORD_FILE", wrong}}, "Find events older than"},
      {"an empty option over both", {"-vorn-db-password="},
       {{"CREDENTIALS_DIRECTORY", creds}, {"TAVRICK_DB_PASSWORD_FILE", right}}, "Error [" + denied + " (using password: NO)]"},
      {"none at all", {}, {}, "Error [" + denied + " (using password: NO)]"},
      {"a wrong one", {}, {{"TAVRICK_DB_PASSWORD_FILE", wrong}}, "Error [" + denied + " (using password: YES)]"},
      {"a file others may read", {}, {{"TAVRICK_DB_PASSWORD_FILE", open_file}},
       "Error [password file \"" + open_file + "\": mode 0644 gives group or others access; allow only its owner (chmod 600)]\n"},
      {"a missing file", {}, {{"TAVRICK_DB_PASSWORD_FILE", dir + "/none"}},
       "Error [password file \"" + dir + "/none\": No such file or directory]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Login() is not used, as it would add the password option. With -check, a good login ends
    // after the look-back line and no pass runs.
    std::vector<std::string> args = {"-vorn-db-url", db_.TcpUrl(), "-vorn-db-username", user_, "-check"};
    args.insert(args.end(), c.password_args.begin(), c.password_args.end());
    Env env = {{"TZ", "UTC"}, {"CREDENTIALS_DIRECTORY", std::nullopt}, {"TAVRICK_DB_PASSWORD_FILE", std::nullopt}};
    // Assignment replaces the nullopt entries above; insert would keep them and lose the case's
    // values.
    for (const auto& [name, value] : c.env) env[name] = value;
    RunResult r = RunTool(args, {.env = env});
    EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
    // The expected beginning decides the status too: a "Find" case has logged in, while the others
    // end in ConnectionFailed with 1.
    bool connected = c.out.rfind("Find", 0) == 0;
    EXPECT_EQ(r.status, connected ? 0 : 1) << r.err;
    if (connected) EXPECT_EQ(r.err, "");
    else {
      // The logger line carries the same message.
      std::smatch m;
      ASSERT_TRUE(std::regex_match(r.err, m, kLogLine)) << r.err;
      EXPECT_EQ("Error [" + m[1].str() + "]\n", r.out);
    }
    // This also covers the wrong password, since "not-run-pw" contains "run-pw".
    EXPECT_EQ((r.out + r.err).find("run-pw"), std::string::npos);
  }
  std::filesystem::remove_all(dir);
}

// A refusal every row would meet ends the pass after the page that met it:
// that page's lines, then one stderr line naming the refusal, status 1.
// The client's own line names the same cause, not a lookalike one.
TEST_F(RunE2eTest, ARefusalEveryRowWouldMeetEndsThePassAfterItsPage) {
  // 1,500 open rows, all covered by T1: two pages.
  ASSERT_TRUE(db_.Exec("INSERT INTO vorn_transaction VALUES ('T1', 1000, 900000)"));
  ASSERT_TRUE(db_.Exec("INSERT INTO vorn_transaction_schedule (transaction_id, access_point_id, user_id) "
                       "VALUES ('T1', 'L', 'U')"));
  // Log times run from 10001 to 11500, inside both T1's span and the window asked for below. The
  // rows are open because transaction_id is left out. SET STATEMENT raises the recursion limit for
  // this one statement, which needs 1,500 steps.
  ASSERT_TRUE(db_.Exec("SET STATEMENT max_recursive_iterations = 10000 FOR INSERT INTO vorn_access_point_log "
                       "(access_point_log_id, log_notification_id, keyholder_id, access_point_id, "
                       "key_log_time) WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 1500) "
                       "SELECT n, 1, 'U', 'L', 10000 + n FROM s"));
  const std::string account = "'" + user_ + "'@'127.0.0.1'";
  struct Case {
    const char* what;
    std::string grant;  // what the case takes away
    std::string command;
    std::string table;          // whose refusal
    std::string failed_prefix;  // each row's line of the first page
    std::string diag;           // the client's own lines
  } cases[] = {
      {"no SELECT on the schedule", "SELECT ON " + db_.name() + ".vorn_transaction_schedule", "SELECT", "vorn_transaction_schedule",
       "Failed to look up transaction for log ",
       "page lookups go one row at a time where needed: vorn_transaction_schedule.access_point_id is not visible to "
       "this account (not there, or no privilege on it)"},
      {"no UPDATE of the link", "UPDATE (transaction_id) ON " + db_.name() + ".vorn_access_point_log", "UPDATE",
       "vorn_access_point_log", "Failed to update log ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The privilege is taken away just for the run and given back before any result is checked, so
    // the next case meets its own refusal and not this one's.
    ASSERT_TRUE(db_.Exec("REVOKE " + c.grant + " FROM " + account));
    RunResult r = Run({"-start", "1970-01-01 00:00:00", "-end", "1970-01-02 00:00:00"});
    ASSERT_TRUE(db_.Exec("GRANT " + c.grant + " TO " + account));
    EXPECT_EQ(r.status, 1);
    std::istringstream lines(r.out);
    std::string line;
    int found = 0, failed = 0;
    while (std::getline(lines, line)) {
      if (line.starts_with("Found ")) ++found;
      else if (line.starts_with(c.failed_prefix)) ++failed;
    }
    // A second page would add another "Found" line and 500 more failures; the exact counts show
    // that the pass finished its first page of 1,000 rows and went no further.
    EXPECT_EQ(found, 1) << r.out.substr(0, 2000);
    EXPECT_EQ(failed, 1000);
    std::string err = r.err;
    if (!c.diag.empty()) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(^\[mysql\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d \S+: (.*)\n)")))
          << err;
      EXPECT_EQ(m[1], c.diag);
      // Drops the client's line, so that the comparison below covers everything else on standard
      // error and an additional summary line from RunSequence would fail it.
      err = m.suffix();
    }
    EXPECT_EQ(err, "tavrick-unifier: the pass stopped, as every row would fail the same way: Error 1142 (42000): " +
                       c.command + " command denied to user '" + user_ + "'@'127.0.0.1' for table `" + db_.name() +
                       "`.`" + c.table + "`\n");
  }
}

// 1.5 s counts as 1 s in both directions: 1000 - 1 = 999 and 1000 + 1 = 1001, where rounding down
// would give 1002 for the negative one. The 64-bit extremes both come to 9223372036 whole seconds.
TEST(LookBackWindowTest, TruncatesTheLookBackTowardsZero) {
  EXPECT_EQ(LookBackWindow(1000, 1500000000).start, 999);
  EXPECT_EQ(LookBackWindow(1000, -1500000000).start, 1001);
  EXPECT_EQ(LookBackWindow(1000, INT64_MAX).start, 1000 - 9223372036);
  EXPECT_EQ(LookBackWindow(1000, INT64_MIN).start, 1000 + 9223372036);
}

// The password must not be readable from the process list while the run is
// going on.
TEST(RunPasswordTest, PasswordIsGoneFromTheProcessList) {
  // A listener that never accepts: the tool connects and waits for a
  // greeting that never comes, so it stays alive to be looked at.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0, so the kernel picks a free one; getsockname below reads it back for the
  // URL.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections into the backlog by itself, so the tool's connect succeeds
  // without an accept.
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string url = "(127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + ")/x";

  std::string bin = TAVRICK_BINARY;
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    // Gives the password in two forms, as a separate argument and joined by "=" after two dashes,
    // since each sits differently in the argument list and both must be wiped.
    execl(bin.c_str(), bin.c_str(), "-vorn-db-url", url.c_str(), "-vorn-db-username", "u",
          "-vorn-db-password", "hunter2-secret", "--vorn-db-password=second-secret", "-since", "1d",
          static_cast<char*>(nullptr));
    // Reached when execl fails. _exit skips the exit handlers and stdio buffers copied from the
    // test process.
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  std::string cmdline;
  // Polls for at most 100 x 50 ms = 5 s and stops no earlier than the fifth reading, about 250 ms
  // in. Before execl takes effect the file shows the test's own command line, which is why
  // "-since" is looked for.
  for (int i = 0; i < 100; ++i) {
    usleep(50000);
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
    cmdline.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    // Once the tool waits on the socket, it has read its options.
    if (i >= 4 && cmdline.find("-since") != std::string::npos) break;
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(listener);
  // Guards the two checks below, which an empty or unread command line would pass as well.
  EXPECT_NE(cmdline.find("-vorn-db-password"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("hunter2-secret"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("second-secret"), std::string::npos) << cmdline;
}

}  // namespace
}  // namespace tavrick
