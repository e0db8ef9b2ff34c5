#include "cli/password_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "util/format.h"
#include "util/quote.h"

namespace tavrick {
namespace {

enum class Trust {
  kCredential,  // systemd's own: private to the service by construction
  kFile,        // anyone's: its mode is checked
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Status Failure(const std::string& path, const std::string& why) {
  return Status::Error("password file " + Quote(path) + ": " + why);
}

// The file's bytes, one trailing line feed dropped. `missing` is set
// instead of an error when the file does not exist.
Result<std::string> ReadPasswordFile(const std::string& path, Trust trust, bool* missing) {
  Fd file;
  // Non-blocking: a FIFO put in its place must not hold the run; it is
  // refused below as not a regular file.
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (file.fd < 0) {
    int e = errno;
    if (e == ENOENT && missing != nullptr) {
      *missing = true;
      return std::string();
    }
    return Failure(path, std::strerror(e));
  }
  // What was opened is what is judged: a rename between a stat and the open
  // cannot swap the file.
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return Failure(path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Failure(path, "not a regular file");
  if (trust == Trust::kFile && (st.st_mode & 077) != 0)
    return Failure(path, StrFormat("mode %04o gives group or others access; "
                                   "allow only its owner (chmod 600)",
                                   static_cast<unsigned>(st.st_mode & 07777)));
  if (static_cast<uintmax_t>(st.st_size) > kMaxPasswordFile)
    return Failure(path, StrFormat("larger than %zu bytes", kMaxPasswordFile));
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failure(path, std::strerror(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    // It may have grown since fstat.
    if (text.size() > kMaxPasswordFile) return Failure(path, StrFormat("larger than %zu bytes", kMaxPasswordFile));
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  // The client library takes the password as a C string: a NUL would cut
  // it short without a word.
  if (text.find('\0') != std::string::npos) return Failure(path, "holds a NUL byte");
  return text;
}

bool Set(const char* value) { return value != nullptr && *value != '\0'; }

}  // namespace

Result<std::optional<std::string>> ReadPasswordSource(const PasswordEnvironment& env) {
  if (Set(env.credentials_directory)) {
    bool missing = false;
    Result<std::string> p = ReadPasswordFile(
        std::string(env.credentials_directory) + "/" + kPasswordCredential, Trust::kCredential, &missing);
    if (!p.ok()) return p.status();
    // A service may load other credentials and take this one from a file.
    if (!missing) return std::optional<std::string>(std::move(*p));
  }
  if (Set(env.password_file)) {
    Result<std::string> p = ReadPasswordFile(env.password_file, Trust::kFile, nullptr);
    if (!p.ok()) return p.status();
    return std::optional<std::string>(std::move(*p));
  }
  return std::optional<std::string>();
}

}  // namespace tavrick
