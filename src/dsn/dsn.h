// The data source: "user:password@" + the url option, read into settings.
// Reading is pure: no I/O beyond checking that a `loc` zone exists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/status.h"

namespace tavrick::dsn {

enum class TlsMode {
  kOff,
  kVerified,    // encrypted, certificate checked against tlsServerName
  kSkipVerify,  // encrypted, certificate not checked
  kPreferred,   // as kSkipVerify, but plain when the server cannot encrypt
};

struct DsnConfig {
  std::string user;
  std::string password;
  std::string net;     // "tcp", "tcp4", "tcp6", "unix", ...
  std::string addr;    // host:port (IPv6 hosts in brackets) or a socket path
  std::string dbname;  // empty: no database selected

  bool allowAllFiles = false;
  bool allowCleartextPasswords = false;
  bool allowFallbackToPlaintext = false;
  bool allowNativePasswords = true;
  bool allowOldPasswords = false;
  bool checkConnLiveness = true;
  bool clientFoundRows = false;
  std::string collation = "utf8mb4_general_ci";
  bool columnsWithAlias = false;
  bool interpolateParams = false;
  std::string loc = "UTC";  // a zone name: "UTC", "Local" or under /usr/share/zoneinfo
  int64_t maxAllowedPacket = 67108864;  // 0 or less: ask the server
  bool multiStatements = false;
  bool parseTime = false;
  int64_t readTimeoutNs = 0;   // 0: none
  bool rejectReadOnly = false;
  int64_t timeoutNs = 0;       // 0: none
  TlsMode tls = TlsMode::kOff;
  std::string tlsServerName;   // for kVerified: the address's host
  int64_t writeTimeoutNs = 0;  // 0: none
  // Unknown keys with their decoded values, in the order given.
  std::vector<std::pair<std::string, std::string>> serverVariables;
};

// user + ":" + password + "@" + url, with no escaping.
std::string BuildDsn(std::string_view user, std::string_view password, std::string_view url);

// Reads the data source built from the three option texts. The url must hold
// a "/" of its own (a "/" in the password never counts); the joined text is
// then read as a whole. Error texts are the user-facing refusals.
Result<DsnConfig> ReadDataSource(std::string_view user, std::string_view password,
                                 std::string_view url);

}  // namespace tavrick::dsn
