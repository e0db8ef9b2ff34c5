/*
 * Checks CheckZoneName against the zone files installed on the machine that runs the test, so the
 * accepted names need those files under /usr/share/zoneinfo/.
 */
#include "dsn/zone_name.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrick::dsn {
namespace {

TEST(ZoneNameTest, AcceptsBuiltInNamesAndZoneFiles) {
  for (std::string name : {"", "UTC", "Local", "Europe/Berlin", "America/Argentina/Buenos_Aires"}) {
    Status s = CheckZoneName(name);
    EXPECT_TRUE(s.ok()) << name << ": " << s.message();
  }
}

TEST(ZoneNameTest, RefusesWhatIsNoZoneFile) {
  // The wording tells which check refused a name: "invalid" comes from the name alone, "unknown"
  // from the look at the file. The length 15 counts 13 characters, a NUL and x; without it the
  // string would stop at "Europe/Berlin", a name that is accepted.
  struct Case {
    std::string name, error;
  } cases[] = {
      {"Nowhere/Land", "unknown time zone Nowhere/Land"},
      {"utc", "unknown time zone utc"},
      {"Europe", "unknown time zone Europe"},      // a directory
      {"zone.tab", "unknown time zone zone.tab"},  // a file, but no zone
      {"Europe/Berlin/", "unknown time zone Europe/Berlin/"},
      {"/etc/localtime", R"(invalid time zone name "/etc/localtime")"},
      {"../zoneinfo/UTC", R"(invalid time zone name "../zoneinfo/UTC")"},
      {"Europe/../UTC", R"(invalid time zone name "Europe/../UTC")"},
      {"Europe/..", R"(invalid time zone name "Europe/..")"},
      {std::string("Europe/Berlin\0x", 15), R"(invalid time zone name "Europe/Berlin\x00x")"},
  };
  for (const Case& c : cases) {
    Status s = CheckZoneName(c.name);
    ASSERT_FALSE(s.ok()) << c.error;
    EXPECT_EQ(s.message(), c.error);
  }
}

}  // namespace
}  // namespace tavrick::dsn
