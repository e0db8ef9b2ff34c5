// The three-node test cluster that tests/db/cluster.sh starts: its nodes as
// test servers, and the script's kill and restart of one node.
//
//   auto cluster = TestClusterFromEnvironment();  // a missing one fails the test
//   ASSERT_TRUE(cluster && cluster->WaitHealthy());
//   TestDb db(cluster->node(2));
//   ...
//   ASSERT_TRUE(cluster->Kill9(1));
//   ASSERT_TRUE(cluster->Restart(1));  // rejoins, synced again
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>

#include "support/test_connection.h"
#include "support/test_server.h"

namespace tavrick::testing {

class TestCluster {
 public:
  static constexpr int kNodes = 3;

  TestCluster(std::string dir, std::array<TestServer, kNodes> nodes) : dir_(std::move(dir)), nodes_(std::move(nodes)) {}

  // Node 1, 2 or 3.
  const TestServer& node(int n) const { return nodes_.at(n - 1); }

  // Each fails the test (with the script's output) and gives false on error.
  bool Kill9(int n);
  bool Restart(int n);  // rejoins the others and waits until synced

  // Polls until every node is synced in one primary component of all
  // three; fails the test after `seconds`.
  bool WaitHealthy(double seconds = 120);
  // Polls until node n is out of the primary component (it then refuses
  // queries); fails the test after `seconds`.
  bool WaitOutOfPrimary(int n, double seconds = 60);

 private:
  bool Script(const std::string& command, int n);

  std::string dir_;
  std::array<TestServer, kNodes> nodes_;
};

// The cluster named by TAVRICK_TEST_CLUSTER_DIR and
// TAVRICK_TEST_CLUSTER_NODE1..3. When any is missing or a node's env file
// lacks a setting, the current test fails (never skips), saying how to get
// a cluster, and the result is empty.
std::optional<TestCluster> TestClusterFromEnvironment();

// A node's global status variables (SHOW GLOBAL STATUS), by name, read on
// a connection of the admin.
std::map<std::string, std::string> GlobalStatus(TestConnection& conn, const std::string& like);

}  // namespace tavrick::testing
