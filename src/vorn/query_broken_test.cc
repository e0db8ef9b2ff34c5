// A page whose connection breaks part-way, scripted on a fake server: the
// page fails as a whole instead of ending the pass as a short page.
#include <gtest/gtest.h>

#include "conn/db.h"
#include "reconcile/update_schedules.h"
#include "support/fake_server.h"
#include "support/recording_sink.h"
#include "support/wire_packets.h"
#include "timefmt/local_zone.h"
#include "vorn/query.h"

namespace tavrick {
namespace {

namespace wire = testing::wire;

// Same order as the select list, since rows are scanned by position. The time is an integer column
// here, so the text-time path is not taken.
const std::vector<wire::Column> kLogColumns = {
    {"access_point_log_id", wire::kTypeLongLong, 0, 63, 20}, {"log_notification_id", wire::kTypeLong, 0, 63, 11},
    {"keyholder_id", wire::kTypeVarString},                  {"access_point_id", wire::kTypeVarString},
    {"key_log_time", wire::kTypeLongLong, 0, 63, 20},        {"transaction_id", wire::kTypeVarString}};

// A login that succeeds and a ping.
testing::FakeServer::Script& LoggedIn(testing::FakeServer& server) {
  // Returns the script positioned after the ping, so a test appends its own exchange. The greeting
  // comes before the first read because a MySQL server speaks first.
  return server.Connection()
      .SendPacket(wire::GreetingPayload())
      .Read()
      .SendPacket(wire::OkPayload())
      .Read()  // ping
      .SendPacket(wire::OkPayload());
}

TEST(QueryBrokenTest, ConnectionLostWhileReadingAPageFailsThePage) {
  testing::FakeServer server;
  auto& script = LoggedIn(server)
                     .Read()  // which server process this is: not told
                     .SendPacket(wire::ErrPayload(1109, "Unknown table 'GLOBAL_STATUS' in information_schema"))
                     .Read()
                     .SendPacket(wire::PrepareOkPayload(1, 6, 3));
  for (int i = 0; i < 3; ++i) script.SendPacket(wire::ColumnDefPayload({"?", wire::kTypeLongLong}));
  script.SendPacket(wire::EofPayload());
  for (const auto& c : kLogColumns) script.SendPacket(wire::ColumnDefPayload(c));
  script.SendPacket(wire::EofPayload())
      .Read()  // execute
      .SendPackets(wire::ResultHeader(kLogColumns))
      .SendPacket(wire::BinaryRowPayload(kLogColumns, {"9", "1", "U", "L", "1685600000", std::nullopt}))
      .SendPacket(wire::BinaryRowPayload(kLogColumns, {"8", "1", "U", "L", "1685599999", std::nullopt}))
      .Close();
  ASSERT_TRUE(server.Start());

  InitLocalZone("UTC");
  testing::RecordingSink out, err;
  Result<std::unique_ptr<conn::Db>> db =
      conn::Db::Connect("u", "pw", "(127.0.0.1:" + std::to_string(server.port()) + ")/x", err);
  ASSERT_TRUE(db.ok()) << db.status().message();
  vorn::VornStore store(**db, out);
  PassFailures failures;
  updateSchedules(store, out, 0, 2000000000, failures);
  EXPECT_TRUE(failures.any);
  EXPECT_EQ(out.text(),
            "Start 0 end 2000000000\n"
            "Error executing event query invalid connection\n"
            "Failed to retrieve events invalid connectionFound 0 events\n");
  EXPECT_NE(err.text().find("[mysql] "), std::string::npos) << err.text();
  // The password never crossed the wire in clear.
  EXPECT_EQ(server.received(0).raw.find("pw"), std::string::npos);
}

}  // namespace
}  // namespace tavrick
