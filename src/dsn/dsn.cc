#include "dsn/dsn.h"

#include "dsn/collations.h"
#include "dsn/dsn_params.h"
#include "dsn/host_port.h"

namespace tavrick::dsn {
namespace {

// Splits "user:password@net(addr)/dbname?params" into its parts; `dsn`
// holds at least one "/".
Status ReadParts(std::string_view dsn, DsnConfig& cfg) {
  const size_t slash = dsn.rfind('/');
  const std::string_view head = dsn.substr(0, slash);

  // The last "@" ends the credentials, so the password may hold "@" too.
  const size_t at = head.rfind('@');
  std::string_view location = head;
  if (at != std::string_view::npos) {
    const std::string_view credentials = head.substr(0, at);
    const size_t colon = credentials.find(':');
    cfg.user = std::string(credentials.substr(0, colon));
    if (colon != std::string_view::npos) cfg.password = std::string(credentials.substr(colon + 1));
    location = head.substr(at + 1);
  }

  const size_t open = location.find('(');
  if (open == std::string_view::npos) {
    cfg.net = std::string(location);
  } else {
    if (location.back() != ')') {
      // A "/" in a parameter value moves the last "/" past the address.
      if (location.find(')', open + 1) != std::string_view::npos) {
        return Status::Error("invalid DSN: did you forget to escape a param value?");
      }
      return Status::Error("invalid DSN: network address not terminated (missing closing brace)");
    }
    cfg.net = std::string(location.substr(0, open));
    cfg.addr = std::string(location.substr(open + 1, location.size() - open - 2));
  }

  std::string_view tail = dsn.substr(slash + 1);
  const size_t question = tail.find('?');
  cfg.dbname = std::string(tail.substr(0, question));
  if (question == std::string_view::npos) return Status();
  return ApplyDsnParams(tail.substr(question + 1), cfg);
}

Status FillAddressDefaults(DsnConfig& cfg) {
  if (cfg.net.empty()) cfg.net = "tcp";
  if (cfg.addr.empty()) {
    if (cfg.net == "tcp") {
      cfg.addr = "127.0.0.1:3306";
    } else if (cfg.net == "unix") {
      cfg.addr = "/tmp/mysql.sock";
    } else {
      return Status::Error("default addr for network '" + cfg.net + "' unknown");
    }
  } else if (cfg.net == "tcp" && !SplitHostPort(cfg.addr).ok()) {
    // "host:" splits (with an empty port), so it stays as written: an
    // explicit empty port is the user's, not a missing one.
    cfg.addr = JoinHostPort(cfg.addr, "3306");
  }
  return Status();
}

}  // namespace

std::string BuildDsn(std::string_view user, std::string_view password, std::string_view url) {
  std::string dsn;
  dsn.reserve(user.size() + password.size() + url.size() + 2);
  return dsn.append(user).append(":").append(password).append("@").append(url);
}

Result<DsnConfig> ReadDataSource(std::string_view user, std::string_view password,
                                 std::string_view url) {
  // Only the url's own "/" counts: one in the password must not make a
  // url without a database part look complete.
  if (url.find('/') == std::string_view::npos) {
    return Status::Error("invalid DSN: missing the slash separating the database name");
  }
  DsnConfig cfg;
  if (Status s = ReadParts(BuildDsn(user, password, url), cfg); !s.ok()) return s;
  if (cfg.interpolateParams && IsUnsafeForInterpolation(cfg.collation)) {
    return Status::Error("invalid DSN: interpolateParams can not be used with unsafe collations");
  }
  if (Status s = FillAddressDefaults(cfg); !s.ok()) return s;
  if (cfg.tls == TlsMode::kVerified) {
    // The certificate must name the host dialled; a socket path has none.
    if (Result<HostPort> hp = SplitHostPort(cfg.addr); hp.ok()) cfg.tlsServerName = hp->host;
  }
  return cfg;
}

}  // namespace tavrick::dsn
