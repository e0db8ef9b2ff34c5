// The server's first packet, as it arrives from the network.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "conn/greeting.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  tavrick::Result<tavrick::conn::Greeting> got = tavrick::conn::ParseGreeting(payload);
  if (!got.ok()) {
    if (got.status().message().empty()) std::abort();
    if (size >= 3 && data[0] == 0xff) {
      // An error packet: the server's number, its SQL state when marked with
      // "#", and its message, all kept whole.
      const int code = data[1] | data[2] << 8;
      std::string_view rest = payload.substr(3);
      std::string want = "Error " + std::to_string(code);
      if (rest.size() >= 6 && rest[0] == '#') {
        want += " (" + std::string(rest.substr(1, 5)) + ")";
        rest.remove_prefix(6);
      }
      want += ": " + std::string(rest);
      if (got.status().code() != code || got.status().message() != want) std::abort();
    }
    return 0;
  }
  // What is accepted is a protocol 10+ greeting offering the 4.1 protocol,
  // whose strings are parts of the packet.
  if (got->protocol < 10 || data[0] == 0xff || !(got->capabilities & tavrick::conn::kCapProtocol41))
    std::abort();
  if (got->server_version.size() >= size || got->auth_plugin.size() >= size) std::abort();
  if (payload.substr(1, got->server_version.size()) != got->server_version) std::abort();
  return 0;
}
