/*
 * Checks the reading of data sources with tables of cases, and the joining of the three texts with
 * one. The parameter rules are tested through ReadDataSource, not by calling ApplyDsnParams, so a
 * row also depends on how the url is split before its "?". Texts that must read go through
 * MustRead, which hands back the configuration to compare; texts that must fail call
 * ReadDataSource directly and compare the whole message. The loc rows look up real zones, so the
 * machine running the tests needs its zone files.
 */
#include "dsn/dsn.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tavrick::dsn {
namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;
// Nanoseconds in a second. The 64-bit type matters for products such as 90 * kSec, which an int
// could not hold.
constexpr int64_t kSec = 1000 * 1000 * 1000;

// Uses EXPECT because the fatal ASSERT macros work only in functions that return void. After a
// failed read the caller gets a default DsnConfig and goes on, so one bad row can report several
// failures; the first of them carries the real error.
DsnConfig MustRead(const std::string& user, const std::string& password, const std::string& url) {
  Result<DsnConfig> got = ReadDataSource(user, password, url);
  EXPECT_TRUE(got.ok()) << url << ": " << got.status().message();
  return got.ok() ? *got : DsnConfig{};
}

// The password holds ":", "@" and "/", and all three come out raw. Nothing in the joined text
// marks where a part ends, so the reader has to find the joins by position.
TEST(DsnTest, BuildJoinsWithoutEscaping) {
  EXPECT_EQ(BuildDsn("root", "p:@/w", "(127.0.0.1:3306)/qel"), "root:p:@/w@(127.0.0.1:3306)/qel");
}

// With no "?" in the url no parameter is applied, so the options checked here show the initial
// values in DsnConfig. Changing a default there needs a change here too. The network name before
// the bracket is left out, which gives "tcp".
TEST(DsnTest, DefaultsWithoutParameters) {
  DsnConfig c = MustRead("root", "secret", "(127.0.0.1:3306)/qel");
  EXPECT_EQ(c.user, "root");
  EXPECT_EQ(c.password, "secret");
  EXPECT_EQ(c.net, "tcp");
  EXPECT_EQ(c.addr, "127.0.0.1:3306");
  EXPECT_EQ(c.dbname, "qel");
  EXPECT_TRUE(c.allowNativePasswords);
  EXPECT_TRUE(c.checkConnLiveness);
  // One expectation covers the flags that start as false; a failure says that at least one is on,
  // but not which.
  EXPECT_FALSE(c.allowAllFiles || c.allowCleartextPasswords || c.allowFallbackToPlaintext ||
               c.allowOldPasswords || c.clientFoundRows || c.columnsWithAlias ||
               c.interpolateParams || c.multiStatements || c.parseTime || c.rejectReadOnly);
  EXPECT_EQ(c.collation, "utf8mb4_general_ci");
  EXPECT_EQ(c.loc, "UTC");
  EXPECT_EQ(c.maxAllowedPacket, 67108864);
  EXPECT_EQ(c.timeoutNs, 0);
  EXPECT_EQ(c.readTimeoutNs, 0);
  EXPECT_EQ(c.writeTimeoutNs, 0);
  EXPECT_EQ(c.tls, TlsMode::kOff);
  // Stays empty because TLS is off, although the address does have a host.
  EXPECT_EQ(c.tlsServerName, "");
  EXPECT_TRUE(c.serverVariables.empty());
}

TEST(DsnTest, SplitsCredentialsNetworkAddressAndDatabase) {
  struct Case {
    std::string user, password, url;
    // Only the user and password need a prefix, as they also appear among the inputs and may read
    // back differently.
    std::string want_user, want_password, net, addr, dbname;
  } cases[] = {
      {"u", "p", "(127.0.0.1:3306)/qel", "u", "p", "tcp", "127.0.0.1:3306", "qel"},
      {"u", "p", "tcp(10.0.0.5:3307)/x", "u", "p", "tcp", "10.0.0.5:3307", "x"},
      {"u", "p", "(10.0.0.5)/x", "u", "p", "tcp", "10.0.0.5:3306", "x"},
      {"u", "p", "(db.example)/x", "u", "p", "tcp", "db.example:3306", "x"},
      {"u", "p", "()/x", "u", "p", "tcp", "127.0.0.1:3306", "x"},
      {"u", "p", "/x", "u", "p", "tcp", "127.0.0.1:3306", "x"},
      {"u", "p", "tcp/x", "u", "p", "tcp", "127.0.0.1:3306", "x"},
      {"u", "p", "unix(/run/mysqld/mysqld.sock)/x", "u", "p", "unix", "/run/mysqld/mysqld.sock",
       "x"},
      {"u", "p", "unix()/x", "u", "p", "unix", "/tmp/mysql.sock", "x"},
      // IPv6: bare addresses get brackets and the port; others stay.
      {"u", "p", "(::1)/x", "u", "p", "tcp", "[::1]:3306", "x"},
      {"u", "p", "([::1]:3307)/x", "u", "p", "tcp", "[::1]:3307", "x"},
      {"u", "p", "tcp6(::1)/x", "u", "p", "tcp6", "::1", "x"},
      {"u", "p", "tcp4(10.0.0.5)/x", "u", "p", "tcp4", "10.0.0.5", "x"},
      // An explicit empty port is kept as written.
      {"u", "p", "(db.example:)/x", "u", "p", "tcp", "db.example:", "x"},
      // A url ending in "/" selects no database.
      {"u", "p", "(127.0.0.1:3306)/", "u", "p", "tcp", "127.0.0.1:3306", ""},
      {"u", "p", "(127.0.0.1:3306)/?parseTime=1", "u", "p", "tcp", "127.0.0.1:3306", ""},
      // The password may hold any of the separators.
      {"u", "p:@/?()w", "(127.0.0.1:3306)/qel", "u", "p:@/?()w", "tcp", "127.0.0.1:3306", "qel"},
      {"u", "a/b", "/qel", "u", "a/b", "tcp", "127.0.0.1:3306", "qel"},
      {"", "", "/qel", "", "", "tcp", "127.0.0.1:3306", "qel"},
      // The first ":" of the credentials splits them, even in the user name.
      {"a:b", "c", "/qel", "a", "b:c", "tcp", "127.0.0.1:3306", "qel"},
      // The last "@" ends the credentials, even one in the url.
      {"u", "p", "x@(10.0.0.5:3306)/qel", "u", "p@x", "tcp", "10.0.0.5:3306", "qel"},
      // Nothing but parameter values is percent-decoded.
      {"a%20b", "p%2Fw+x", "unix(/tmp/my%20sock)/q%20el+1", "a%20b", "p%2Fw+x", "unix",
       "/tmp/my%20sock", "q%20el+1"},
  };
  for (const Case& c : cases) {
    // Names the row by its joined text, also for a failure raised inside MustRead.
    SCOPED_TRACE(c.user + ":" + c.password + "@" + c.url);
    DsnConfig got = MustRead(c.user, c.password, c.url);
    EXPECT_EQ(got.user, c.want_user);
    EXPECT_EQ(got.password, c.want_password);
    EXPECT_EQ(got.net, c.net);
    EXPECT_EQ(got.addr, c.addr);
    EXPECT_EQ(got.dbname, c.dbname);
  }
}

// Each query is put after the "?" of one fixed url, and its function checks just the fields that
// the query is about. The rows also pin which values are percent-decoded: those of loc and of
// server variables are, the collation is not.
TEST(DsnTest, ReadsParameters) {
  struct Case {
    std::string query;
    std::function<void(const DsnConfig&)> check;
  } cases[] = {
      {"sql_mode=TRADITIONAL",
       [](const DsnConfig& c) {
         // The extra parentheses are needed because the preprocessor does not group by braces and
         // would split the macro's arguments at the commas inside them.
         EXPECT_EQ(c.serverVariables, (Vars{{"sql_mode", "TRADITIONAL"}}));
       }},
      // Unknown keys keep their order; a later duplicate replaces the value.
      {"time_zone=%27%2B00:00%27&sql_mode=A+B&charset=utf8mb4%2Clatin1&time_zone=x",
       [](const DsnConfig& c) {
         // time_zone first reads as '+00:00' in quotes, then becomes "x" without losing its first
         // place. The "+" in "A+B" decodes to a space and "%2C" to a comma.
         EXPECT_EQ(c.serverVariables,
                   (Vars{{"time_zone", "x"}, {"sql_mode", "A B"}, {"charset", "utf8mb4,latin1"}}));
       }},
      // Keys match exactly: another spelling is a server variable.
      {"ParseTime=true",
       [](const DsnConfig& c) {
         // The flag keeps its default, as the misspelt key does not reach it and raises no error
         // either.
         EXPECT_FALSE(c.parseTime);
         EXPECT_EQ(c.serverVariables, (Vars{{"ParseTime", "true"}}));
       }},
      {"parseTime=true&parseTime=0", [](const DsnConfig& c) { EXPECT_FALSE(c.parseTime); }},
      {"parseTime&&multiStatements=True&=",
       [](const DsnConfig& c) {
         // "parseTime" has no "=" and is skipped, so it does not count as true. The empty item
         // between the two "&" is skipped as well.
         EXPECT_FALSE(c.parseTime);
         EXPECT_TRUE(c.multiStatements);
         // The last item is a lone "=", which does split: its key and its value are both empty,
         // and the pair is kept.
         EXPECT_EQ(c.serverVariables, (Vars{{"", ""}}));
       }},
      {"allowNativePasswords=false&checkConnLiveness=FALSE",
       [](const DsnConfig& c) { EXPECT_FALSE(c.allowNativePasswords || c.checkConnLiveness); }},
      // Collation names are neither decoded nor checked here.
      {"collation=utf8mb4%5Fbin",
       [](const DsnConfig& c) { EXPECT_EQ(c.collation, "utf8mb4%5Fbin"); }},
      {"collation=no_such_ci", [](const DsnConfig& c) { EXPECT_EQ(c.collation, "no_such_ci"); }},
      // Only the final collation counts against interpolateParams.
      {"interpolateParams=true&collation=sjis_bin&collation=utf8mb4_bin",
       [](const DsnConfig& c) { EXPECT_TRUE(c.interpolateParams); }},
      {"interpolateParams=false&collation=sjis_bin",
       [](const DsnConfig& c) { EXPECT_EQ(c.collation, "sjis_bin"); }},
      {"timeout=30s&readTimeout=1m30s&writeTimeout=500ms",
       [](const DsnConfig& c) {
         EXPECT_EQ(c.timeoutNs, 30 * kSec);
         // 1m30s is 60 + 30 seconds.
         EXPECT_EQ(c.readTimeoutNs, 90 * kSec);
         EXPECT_EQ(c.writeTimeoutNs, kSec / 2);
       }},
      {"maxAllowedPacket=0", [](const DsnConfig& c) { EXPECT_EQ(c.maxAllowedPacket, 0); }},
      {"maxAllowedPacket=-1", [](const DsnConfig& c) { EXPECT_EQ(c.maxAllowedPacket, -1); }},
      {"maxAllowedPacket=+16777216",
       [](const DsnConfig& c) { EXPECT_EQ(c.maxAllowedPacket, 16777216); }},
      {"loc=Europe%2FBerlin", [](const DsnConfig& c) { EXPECT_EQ(c.loc, "Europe/Berlin"); }},
      {"loc=Local", [](const DsnConfig& c) { EXPECT_EQ(c.loc, "Local"); }},
      {"loc=", [](const DsnConfig& c) { EXPECT_EQ(c.loc, "UTC"); }},
      // A "?" in a value is just a character.
      {"init=a?b",
       [](const DsnConfig& c) {
         // The first "?" has already started the parameters, so this one stays in the value.
         EXPECT_EQ(c.serverVariables, (Vars{{"init", "a?b"}}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    c.check(MustRead("u", "p", "(127.0.0.1:3306)/qel?" + c.query));
  }
}

// Runs 12 flags with 8 accepted and 5 refused texts each. Trying both truth values matters: a key
// tied to the wrong field would go unnoticed if only the default value were tried. A new flag
// needs a row here as well as in the table of keys.
TEST(DsnTest, EveryTruthValueSetsEveryFlag) {
  struct Flag {
    std::string key;
    bool DsnConfig::*field;
  } flags[] = {
      {"allowAllFiles", &DsnConfig::allowAllFiles},
      {"allowCleartextPasswords", &DsnConfig::allowCleartextPasswords},
      {"allowFallbackToPlaintext", &DsnConfig::allowFallbackToPlaintext},
      {"allowNativePasswords", &DsnConfig::allowNativePasswords},
      {"allowOldPasswords", &DsnConfig::allowOldPasswords},
      {"checkConnLiveness", &DsnConfig::checkConnLiveness},
      {"clientFoundRows", &DsnConfig::clientFoundRows},
      {"columnsWithAlias", &DsnConfig::columnsWithAlias},
      {"interpolateParams", &DsnConfig::interpolateParams},
      {"multiStatements", &DsnConfig::multiStatements},
      {"parseTime", &DsnConfig::parseTime},
      {"rejectReadOnly", &DsnConfig::rejectReadOnly},
  };
  const std::pair<std::string, bool> texts[] = {
      {"1", true},  {"true", true},   {"TRUE", true},   {"True", true},
      {"0", false}, {"false", false}, {"FALSE", false}, {"False", false},
  };
  for (const Flag& f : flags) {
    for (const auto& [text, want] : texts) {
      DsnConfig c = MustRead("u", "p", "/qel?" + f.key + "=" + text);
      EXPECT_EQ(c.*f.field, want) << f.key << "=" << text;
      // An unknown key also reads without error, so this proves that the key was taken as a flag
      // and not kept as a server variable.
      EXPECT_TRUE(c.serverVariables.empty()) << f.key;
    }
    // "tRUE" shows that letter case counts beyond the listed spellings. "%31" would decode to "1",
    // and its refusal shows that flags are read undecoded.
    for (std::string bad : {"yes", "", "tRUE", "2", "%31"}) {
      Result<DsnConfig> got = ReadDataSource("u", "p", "/qel?" + f.key + "=" + bad);
      // Fatal, so the message below is compared only when there is an error to look at.
      ASSERT_FALSE(got.ok()) << f.key << "=" << bad;
      EXPECT_EQ(got.status().message(), "invalid bool value: " + bad);
    }
  }
}

// A server name is expected only for kVerified, and it is the host without port or brackets:
// "(::1)" becomes the address "[::1]:3306" and then the name "::1". A unix socket has no host, so
// the name stays empty. In "tls=true&tls=false" the last mode counts, and no name is left behind
// from the first.
TEST(DsnTest, TlsModesAndServerName) {
  struct Case {
    std::string url;
    TlsMode mode;
    std::string server_name;
  } cases[] = {
      {"/qel?tls=true", TlsMode::kVerified, "127.0.0.1"},
      {"(db.example:3307)/qel?tls=1", TlsMode::kVerified, "db.example"},
      {"(db.example)/qel?tls=True", TlsMode::kVerified, "db.example"},
      {"(::1)/qel?tls=TRUE", TlsMode::kVerified, "::1"},
      {"unix(/run/mysqld/mysqld.sock)/qel?tls=true", TlsMode::kVerified, ""},
      {"/qel?tls=true&tls=false", TlsMode::kOff, ""},
      {"/qel?tls=0", TlsMode::kOff, ""},
      {"/qel?tls=skip-verify", TlsMode::kSkipVerify, ""},
      {"/qel?tls=SKIP-VERIFY", TlsMode::kSkipVerify, ""},
      {"/qel?tls=preferred", TlsMode::kPreferred, ""},
      {"/qel?tls=Preferred", TlsMode::kPreferred, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    DsnConfig got = MustRead("u", "p", c.url);
    EXPECT_EQ(got.tls, c.mode);
    EXPECT_EQ(got.tlsServerName, c.server_name);
  }
}

TEST(DsnTest, Refusals) {
  const std::string kNoSlash = "invalid DSN: missing the slash separating the database name";
  // Expected with the two keys in either order, so the pair has to be judged after all parameters
  // are applied and not while one of them is read.
  const std::string kUnsafe =
      "invalid DSN: interpolateParams can not be used with unsafe collations";
  struct Case {
    std::string password, url, error;
  } cases[] = {
      {"p", "", kNoSlash},
      {"a/b", "", kNoSlash},
      {"a/b", "(127.0.0.1:3306)", kNoSlash},
      {"p", "10.0.0.5:3306/db", "default addr for network '10.0.0.5:3306' unknown"},
      {"p", "tcp6()/db", "default addr for network 'tcp6' unknown"},
      {"p", "(127.0.0.1:3306/qel",
       "invalid DSN: network address not terminated (missing closing brace)"},
      {"p", "tcp(/qel", "invalid DSN: network address not terminated (missing closing brace)"},
      {"p", "(127.0.0.1:3306)/qel?loc=Europe/Berlin",
       "invalid DSN: did you forget to escape a param value?"},
      {"p", "/qel?parseTime=yes", "invalid bool value: yes"},
      {"p", "/qel?timeout=30", R"(time: missing unit in duration "30")"},
      {"p", "/qel?readTimeout=1d", R"(time: unknown unit "d" in duration "1d")"},
      {"p", "/qel?writeTimeout=", R"(time: invalid duration "")"},
      {"p", "/qel?compress=false", "compression not implemented yet"},
      {"p", "/qel?strict=true", "strict mode has been removed; drop the strict parameter"},
      {"p", "/qel?serverPubKey=my+key", "invalid value / unknown server pub key name: my key"},
      {"p", "/qel?serverPubKey=%zz",
       R"(invalid value for server pub key name: invalid URL escape "%zz")"},
      {"p", "/qel?tls=verify", "invalid value / unknown config name: verify"},
      {"p", "/qel?tls=", "invalid value / unknown config name: "},
      {"p", "/qel?maxAllowedPacket=1k",
       R"(invalid maxAllowedPacket value "1k": not a decimal integer)"},
      {"p",
       "/qel?maxAllowedPacket=", R"(invalid maxAllowedPacket value "": not a decimal integer)"},
      {"p", "/qel?maxAllowedPacket=+-1",
       R"(invalid maxAllowedPacket value "+-1": not a decimal integer)"},
      {"p", "/qel?maxAllowedPacket=9223372036854775808",
       R"(invalid maxAllowedPacket value "9223372036854775808": out of range)"},
      {"p", "/qel?loc=Nowhere%2FLand", "unknown time zone Nowhere/Land"},
      {"p", "/qel?loc=%2E%2E%2Fzoneinfo%2FUTC", R"(invalid time zone name "../zoneinfo/UTC")"},
      {"p", "/qel?loc=Europe%2", R"(invalid value for time zone name: invalid URL escape "%2")"},
      {"p", "/qel?sql_mode=%zz", R"(invalid URL escape "%zz")"},
      {"p", "/qel?charset=utf8%4", R"(invalid URL escape "%4")"},
      {"p", "/qel?interpolateParams=true&collation=sjis_bin", kUnsafe},
      {"p", "/qel?collation=gb18030_unicode_520_ci&interpolateParams=1", kUnsafe},
      // The first bad value ends the reading.
      {"p", "/qel?parseTime=yes&compress=1", "invalid bool value: yes"},
      {"p", "/qel?compress=1&parseTime=yes", "compression not implemented yet"},
  };
  for (const Case& c : cases) {
    Result<DsnConfig> got = ReadDataSource("u", c.password, c.url);
    // Ends the whole test at the first text that is wrongly accepted, so later rows are not tried.
    ASSERT_FALSE(got.ok()) << c.url;
    EXPECT_EQ(got.status().message(), c.error) << c.url;
  }
}

}  // namespace
}  // namespace tavrick::dsn
