/*
 * Checks TZ resolution alone through ResolveZoneFile, then end to end by setting a zone with
 * InitLocalZone and formatting fixed Unix times. The zone is shared by the whole process, so each
 * formatting case sets its own first. The expected paths and offsets need zone files installed
 * under /usr/share/zoneinfo/.
 */
#include "timefmt/local_zone.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tavrick {
namespace {

class LocalZoneTest : public ::testing::Test {
 protected:
  // Runs even after a failed expectation, so a later test does not inherit Berlin time.
  void TearDown() override { InitLocalZone("UTC"); }
};

TEST_F(LocalZoneTest, ResolvesTzByTheRules) {
  EXPECT_EQ(ResolveZoneFile("UTC"), "");
  EXPECT_EQ(ResolveZoneFile(""), "");
  EXPECT_EQ(ResolveZoneFile(":"), "");
  EXPECT_EQ(ResolveZoneFile("Europe/Berlin"), "/usr/share/zoneinfo/Europe/Berlin");
  EXPECT_EQ(ResolveZoneFile(":Europe/Berlin"), "/usr/share/zoneinfo/Europe/Berlin");
  EXPECT_EQ(ResolveZoneFile("/usr/share/zoneinfo/Asia/Tokyo"), "/usr/share/zoneinfo/Asia/Tokyo");
  // Unknown names, POSIX rule strings and non-zone files all mean UTC.
  EXPECT_EQ(ResolveZoneFile("Nowhere/Land"), "");
  EXPECT_EQ(ResolveZoneFile("CET-1CEST"), "");
  EXPECT_EQ(ResolveZoneFile("/etc/hostname"), "");
}

// The two Berlin times are one second apart: 00:59:59 UTC at +2 hours shows 02:59:59, and the next
// second at +1 hour shows 02:00:00.
TEST_F(LocalZoneTest, FormatsAcrossSummerTimeAndNumericAbbreviations) {
  struct Case {
    const char* tz;
    int64_t t;
    const char* want;
  } cases[] = {
      {"UTC", 1682928000, "2023-05-01 08:00:00 +0000 UTC"},
      {"", 1682928000, "2023-05-01 08:00:00 +0000 UTC"},
      {"Nowhere/Land", 1682928000, "2023-05-01 08:00:00 +0000 UTC"},
      // Berlin left summer time at 2023-10-29 01:00:00 UTC.
      {"Europe/Berlin", 1698541199, "2023-10-29 02:59:59 +0200 CEST"},
      {"Europe/Berlin", 1698541200, "2023-10-29 02:00:00 +0100 CET"},
      {"America/Sao_Paulo", 1682928000, "2023-05-01 05:00:00 -0300 -03"},
      {"Asia/Kolkata", 0, "1970-01-01 05:30:00 +0530 IST"},
  };
  for (const auto& c : cases) {
    InitLocalZone(c.tz);
    EXPECT_EQ(FormatLocalTime(c.t), c.want) << c.tz;
  }
  InitLocalZone("Europe/Berlin");
  EXPECT_EQ(FormatLogStamp(1698541200), "2023/10/29 02:00:00");
}

}  // namespace
}  // namespace tavrick
