// The password when -vorn-db-password is not given: from systemd's
// credentials, or from a file named by the environment, so that it never
// has to be on the command line, where any local user can read it.
#pragma once

#include <optional>
#include <string>

#include "util/status.h"

namespace tavrick {

// The credential's name under $CREDENTIALS_DIRECTORY (LoadCredential=).
inline constexpr char kPasswordCredential[] = "vorn-db-password";
// The variable that names a password file.
inline constexpr char kPasswordFileVariable[] = "TAVRICK_DB_PASSWORD_FILE";
// The most a password file may hold.
inline constexpr size_t kMaxPasswordFile = 64 * 1024;

// The two variables' values, nullptr when unset.
struct PasswordEnvironment {
  const char* credentials_directory = nullptr;
  const char* password_file = nullptr;
};

// The password from $CREDENTIALS_DIRECTORY/vorn-db-password when that file
// exists, else from the file $TAVRICK_DB_PASSWORD_FILE names, else none
// (the empty password, as before). An unset or empty variable counts as
// none. One trailing line feed is dropped. The credentials directory is
// trusted as systemd makes it (private, readable by the service only); a
// password file is refused unless it is a regular file that grants group
// and others nothing (mode & 077 == 0, as 0600 or 0400). Errors name the
// file and never hold its contents.
Result<std::optional<std::string>> ReadPasswordSource(const PasswordEnvironment& env);

}  // namespace tavrick
