/*
 * Splits an address into host and port, and joins the two again. The split takes the last colon
 * and, for a bracketed host, the first closing bracket, which must be neighbours. Stray brackets
 * are refused afterwards, in the port as well as the host.
 */
#include "dsn/host_port.h"

#include "util/quote.h"

namespace tavrick::dsn {

Result<HostPort> SplitHostPort(std::string_view addr) {
  auto fail = [&](const char* why) { return Status::Error("address " + Quote(addr) + ": " + why); };
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");

  std::string_view host;
  size_t no_open_from = 0;   // no "[" may follow this position
  size_t no_close_from = 0;  // no "]" may follow this position
  // A colon was found above, so addr is not empty and addr[0] exists.
  if (addr[0] == '[') {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    // Must come before the next test: in "[::1]" the last colon is inside the brackets, and
    // addr[close + 1] would lie past the end.
    if (close + 1 == addr.size()) return fail("missing port in address");
    if (close + 1 != colon) {
      // "]" is followed either by something other than ":", or by a ":" that
      // is not the last one.
      return fail(addr[close + 1] == ':' ? "too many colons in address"
                                         : "missing port in address");
    }
    host = addr.substr(1, close - 1);
    no_open_from = 1;
    no_close_from = close + 1;
  } else {
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (addr.find('[', no_open_from) != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  if (addr.find(']', no_close_from) != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(addr.substr(colon + 1))};
}

// The host must come without brackets: "[::1]" holds colons too and would be wrapped twice.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

}  // namespace tavrick::dsn
