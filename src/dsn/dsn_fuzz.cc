// The data source: the input is user NUL password NUL url (the url may hold
// further NULs). A data source that reads must give an address the connect
// step accepts or refuses cleanly, and credentials that the url cannot
// disturb must come back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dsn/dsn.h"
#include "conn/greeting.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view parts[3];
  for (int i = 0; i < 2; ++i) {
    const size_t nul = in.find('\0');
    parts[i] = in.substr(0, nul);
    in.remove_prefix(nul == std::string_view::npos ? in.size() : nul + 1);
  }
  parts[2] = in;
  const std::string_view user = parts[0], password = parts[1], url = parts[2];

  tavrick::Result<tavrick::dsn::DsnConfig> got = tavrick::dsn::ReadDataSource(user, password, url);
  if (!got.ok()) {
    if (got.status().message().empty()) std::abort();
    return 0;
  }
  const tavrick::dsn::DsnConfig& cfg = *got;
  if (cfg.net.empty() || cfg.addr.empty()) std::abort();
  if (url.find('/') == std::string_view::npos) std::abort();

  const std::string_view url_head = url.substr(0, url.rfind('/'));
  if (user.find(':') == std::string_view::npos && url_head.find('@') == std::string_view::npos &&
      (cfg.user != user || cfg.password != password))
    std::abort();
  const std::string_view url_tail = url.substr(url.rfind('/') + 1);
  if (url_tail.find('?') == std::string_view::npos && cfg.dbname != url_tail) std::abort();

  // The next step of a run: where to dial.
  tavrick::Result<tavrick::conn::Endpoint> ep = tavrick::conn::EndpointFor(cfg.net, cfg.addr);
  if (ep.ok() && !ep->unix_socket && ep->port > 65535) std::abort();
  return 0;
}
