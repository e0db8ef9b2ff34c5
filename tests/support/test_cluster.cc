/*
 * Finds a running three-node database cluster through environment variables and drives it for
 * fault tests. Kills and restarts go through a shell script run as a child process, whereas the
 * waits judge the nodes from outside, by polling their wsrep_ status variables on admin
 * connections. Problems are recorded as non-fatal test failures together with an empty or false
 * result, so the caller has to check that result to stop the test.
 */
#include "support/test_cluster.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/run_binary.h"

namespace tavrick::testing {
namespace {

// Uses the unix socket and selects no database.
Login AdminLogin(const TestServer& server) {
  return Login{server.admin_user, server.admin_password, "", false, ""};
}

}  // namespace

std::optional<TestCluster> TestClusterFromEnvironment() {
  const char* dir = std::getenv("TAVRICK_TEST_CLUSTER_DIR");
  std::array<TestServer, TestCluster::kNodes> nodes;
  std::string problem;
  if (!dir || !*dir) problem = "TAVRICK_TEST_CLUSTER_DIR is not set";
  // The loop ends at the first problem, so the message names that one alone. Nodes count from 1
  // and the array from 0.
  for (int n = 1; n <= TestCluster::kNodes && problem.empty(); ++n) {
    const std::string name = "TAVRICK_TEST_CLUSTER_NODE" + std::to_string(n);
    const char* env_file = std::getenv(name.c_str());
    std::string missing;
    if (!env_file || !*env_file) {
      problem = name + " is not set";
    } else if (auto server = TestServerFromVariables(ReadEnvFile(env_file), &missing)) {
      nodes[n - 1] = *server;
    } else {
      problem = std::string("the env file ") + env_file + " lacks " + missing;
    }
  }
  if (!problem.empty()) {
    ADD_FAILURE() << "This test needs the three-node test cluster, but " << problem
                  << ". Run every test with `bash scripts/test.sh`, or start a cluster with "
                     "`bash tests/db/cluster.sh start` and load the env file it names (`. <file>`) "
                     "before running build-*/tavrick_cluster_tests.";
    return std::nullopt;
  }
  return TestCluster(dir, nodes);
}

// The pattern goes into the SQL unescaped, so it must not contain a quote. A failed query has
// already failed the test and gives an empty map.
std::map<std::string, std::string> GlobalStatus(TestConnection& conn, const std::string& like) {
  std::map<std::string, std::string> status;
  for (const Row& row : conn.Query("SHOW GLOBAL STATUS LIKE '" + like + "'"))
    if (row.size() == 2 && row[0] && row[1]) status[*row[0]] = *row[1];
  return status;
}

bool TestCluster::Kill9(int n) { return Script("kill9", n); }

bool TestCluster::Restart(int n) { return Script("restart", n); }

bool TestCluster::Script(const std::string& command, int n) {
  // Allows 300 seconds instead of the default 120. A script that runs longer is killed, and its
  // status of 137 counts as a failure here.
  RunResult r = RunProgram({"bash", TAVRICK_SOURCE_DIR "/tests/db/cluster.sh", command, std::to_string(n), dir_},
                           RunOptions{{}, 300});
  if (r.status != 0)
    ADD_FAILURE() << "tests/db/cluster.sh " << command << " " << n << " failed (status " << r.status << "):\n"
                  << r.err;
  return r.status == 0;
}

bool TestCluster::WaitHealthy(double seconds) {
  const double deadline = NowSeconds() + seconds;
  std::string last;
  while (NowSeconds() < deadline) {
    bool healthy = true;
    // Keeps only the latest round, so the failure message shows the final state and not the whole
    // history.
    last.clear();
    for (int n = 1; n <= kNodes; ++n) {
      // Connects afresh in each round, because a node may be down or restarting. A refused
      // connection only makes the round unhealthy; it does not fail the test.
      TestConnection conn(node(n), AdminLogin(node(n)));
      auto status = conn.ok() ? GlobalStatus(conn, "wsrep_%") : std::map<std::string, std::string>{};
      last += " node " + std::to_string(n) + ": " +
              (conn.ok() ? status["wsrep_local_state_comment"] + "/" + status["wsrep_cluster_status"] + "/" +
                               status["wsrep_cluster_size"]
                         : conn.connect_error());
      // An unreachable node has an empty map, so its lookups give "" and it never counts as
      // healthy. A healthy one reads "Synced/Primary/3" in the message.
      healthy = healthy && status["wsrep_local_state_comment"] == "Synced" &&
                status["wsrep_cluster_status"] == "Primary" && status["wsrep_cluster_size"] == "3";
    }
    if (healthy) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ADD_FAILURE() << "the cluster is not synced with three nodes after " << seconds << " s:" << last;
  return false;
}

bool TestCluster::WaitOutOfPrimary(int n, double seconds) {
  const double deadline = NowSeconds() + seconds;
  // Connects once, before the loop: if that fails, the loop is skipped and the failure is reported
  // at once, with the connection error.
  TestConnection conn(node(n), AdminLogin(node(n)));
  std::string last;
  while (conn.ok() && NowSeconds() < deadline) {
    auto status = GlobalStatus(conn, "wsrep_%");
    last = status["wsrep_cluster_status"] + ", ready " + status["wsrep_ready"];
    // Both conditions are needed: after a failed query the cluster status is "", which is not
    // "Primary", but wsrep_ready is then "" too and not "OFF".
    if (status["wsrep_cluster_status"] != "Primary" && status["wsrep_ready"] == "OFF") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "node " << n << " still in the primary component after " << seconds << " s (" << last
                << (conn.ok() ? "" : conn.connect_error()) << ")";
  return false;
}

}  // namespace tavrick::testing
