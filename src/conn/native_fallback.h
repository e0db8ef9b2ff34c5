// The login offered when the server's greeting names a method the tool does
// not use: the native password scramble of the greeting's seed.
//
// The client library cannot send that under the native method's own name: it
// drops the greeting's seed whenever the method it logs in with differs from
// the one the greeting names, and then sends an empty reply, which a server
// takes for an empty password. So the scramble goes out under a method name
// of the tool's own; a server that does not know the name asks for the
// account's method, and the library answers that one as usual.
#pragma once

#include <mysql.h>

#include <string>
#include <string_view>

#include "util/status.h"

namespace tavrick::conn {

inline constexpr const char* kNativeFallbackMethod = "tavrick_native_fallback";

// SHA1(password) XOR SHA1(seed + SHA1(SHA1(password))); empty for an empty
// password, as the native method sends it.
std::string NativeScramble(std::string_view password, std::string_view seed);

// Makes `mysql`, not yet past the greeting, log in with the fallback: the
// seed must outlive the connect. The method name must also be on the
// handle's list of allowed methods.
Status UseNativeFallback(MYSQL* mysql, const std::string& seed);

}  // namespace tavrick::conn
