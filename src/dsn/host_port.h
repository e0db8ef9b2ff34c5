// Network addresses written host:port, with IPv6 hosts in square brackets.
#pragma once

#include <string>
#include <string_view>

#include "util/status.h"

namespace tavrick::dsn {

struct HostPort {
  std::string host;  // without brackets
  std::string port;  // may be empty ("host:")
};

// Splits at the last ":". A host holding ":" must be in brackets, which are
// then removed: "[::1]:3306" splits, "::1", "host" and "[::1]" do not.
// "host:" splits with an empty port.
Result<HostPort> SplitHostPort(std::string_view addr);

// host + ":" + port, with the host in brackets when it holds ":".
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace tavrick::dsn
