/*
 * Checks ReadPasswordSource against real files: which source wins, what is stripped from the
 * contents, and which files are refused with what message. The fixture gives each test its own
 * temporary directory with an empty credentials directory inside. Tests hand the paths over in a
 * PasswordEnvironment, so the variables of the test process play no part. Errors are compared as
 * whole messages, path included.
 */
#include "cli/password_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tavrick {
namespace {

namespace fs = std::filesystem;

class PasswordSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tavrick-pw.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    creds_ = dir_ + "/creds";
    fs::create_directory(creds_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A file holding `text` with exactly `mode`.
  std::string Write(const std::string& path, const std::string& text, mode_t mode = 0600) {
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the mode changes. That order also lets a 0400 file be filled.
    std::ofstream(path, std::ios::binary) << text;
    // The mode given when a file is created is reduced by the umask; a separate chmod sets it
    // exactly.
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }
  // Only builds the path; nothing is created.
  std::string File(const std::string& name) const { return dir_ + "/" + name; }
  std::string Credential() const { return creds_ + "/" + kPasswordCredential; }

  std::string dir_, creds_;
};

// Any bit under 077 is enough for a refusal: 0602 leaves 02 and 0610 leaves 010. The empty file
// yields an empty password, which is not the same as nullopt. The NUL row passes its length, 7,
// because a plain C string would end after "s3". The oversized row has 65537 bytes, one over the
// limit, and is refused by its size before it is read.
TEST_F(PasswordSourceTest, PasswordFileIsReadOnlyWhenOnlyItsOwnerMayUseIt) {
  struct Case {
    const char* what;
    std::string text;
    mode_t mode;
    std::optional<std::string> password;  // nullopt: refused
    std::string error;                    // the refusal's end
  } cases[] = {
      {"0600", "s3cret\n", 0600, "s3cret", ""},
      {"0400", "s3cret", 0400, "s3cret", ""},
      {"only one line feed goes", "s3cret\n\n", 0600, "s3cret\n", ""},
      {"a carriage return stays", "s3cret\r\n", 0600, "s3cret\r", ""},
      {"spaces stay", " s3 cret \n", 0600, " s3 cret ", ""},
      {"empty", "", 0600, "", ""},
      {"0640", "s3cret", 0640, std::nullopt, "mode 0640 gives group or others access; allow only its owner (chmod 600)"},
      {"0644", "s3cret", 0644, std::nullopt, "mode 0644 gives group or others access; allow only its owner (chmod 600)"},
      {"0602", "s3cret", 0602, std::nullopt, "mode 0602 gives group or others access; allow only its owner (chmod 600)"},
      {"0610", "s3cret", 0610, std::nullopt, "mode 0610 gives group or others access; allow only its owner (chmod 600)"},
      {"a NUL byte", std::string("s3\0cret", 7), 0600, std::nullopt, "holds a NUL byte"},
      {"too large", std::string(kMaxPasswordFile + 1, 'x'), 0600, std::nullopt, "larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = Write(File("pw"), c.text, c.mode);
    Result<std::optional<std::string>> r = ReadPasswordSource({.password_file = path.c_str()});
    if (c.password) {
      // Fatal, because the next line dereferences the result.
      ASSERT_TRUE(r.ok()) << r.status().message();
      EXPECT_EQ(*r, c.password);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().message(), "password file \"" + path + "\": " + c.error);
      EXPECT_EQ(r.status().message().find("s3"), std::string::npos);
    }
    // Each row reuses the same path, and a leftover 0400 file could not be opened for writing by
    // an ordinary user.
    fs::remove(path);
  }
}

// A password file that was named but does not exist is an error, whereas a missing credential only
// moves the search on.
TEST_F(PasswordSourceTest, WhatIsNotARegularFileIsRefused) {
  std::string fifo = File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string sub = File("sub");
  fs::create_directory(sub);
  // With nothing granted to group or others, the mode cannot be the cause of the refusal; only the
  // file type can.
  chmod(sub.c_str(), 0700);
  std::string link = File("link");
  Write(File("open"), "s3cret", 0644);
  fs::create_symlink(File("open"), link);
  struct Case {
    std::string path, error;
  } cases[] = {
      {File("missing"), "No such file or directory"},
      {sub, "not a regular file"},
      // A FIFO would block a plain open until a writer came.
      {fifo, "not a regular file"},
      // The mode judged is the file's that was opened, not the link's.
      {link, "mode 0644 gives group or others access; allow only its owner (chmod 600)"},
  };
  for (const Case& c : cases) {
    Result<std::optional<std::string>> r = ReadPasswordSource({.password_file = c.path.c_str()});
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.status().message(), "password file \"" + c.path + "\": " + c.error);
  }
}

// The steps build on each other: the credential is absent at first, then written, then replaced by
// a directory, while the password file stays in place throughout.
TEST_F(PasswordSourceTest, CredentialComesFirstThenTheFileThenNone) {
  std::string file = Write(File("pw"), "from-file\n");
  const char* creds = creds_.c_str();

  // No credential of that name: the file, then nothing at all.
  EXPECT_EQ(*ReadPasswordSource({.credentials_directory = creds, .password_file = file.c_str()}),
            std::optional<std::string>("from-file"));
  // The directory is set but holds no such credential, and no file is named, so the result is a
  // success without a password.
  EXPECT_EQ(*ReadPasswordSource({.credentials_directory = creds}), std::nullopt);
  EXPECT_EQ(*ReadPasswordSource({}), std::nullopt);
  // Empty variables count as unset.
  EXPECT_EQ(*ReadPasswordSource({.credentials_directory = "", .password_file = ""}), std::nullopt);

  // The credential, whose mode systemd sets and is not judged, wins.
  Write(Credential(), "from-credential\n", 0644);
  EXPECT_EQ(*ReadPasswordSource({.credentials_directory = creds, .password_file = file.c_str()}),
            std::optional<std::string>("from-credential"));
  // Even over a file that would be refused.
  chmod(file.c_str(), 0666);
  // The function returns with the credential before it looks at the password file, so mode 0666 is
  // never judged.
  EXPECT_EQ(*ReadPasswordSource({.credentials_directory = creds, .password_file = file.c_str()}),
            std::optional<std::string>("from-credential"));

  // A credential that is there but cannot be read is an error, not a
  // reason to look elsewhere.
  fs::remove(Credential());
  // A directory opens for reading but fails the regular-file check, even when the test runs as
  // root, whom a mode of 0000 would not stop. The file has to be removed first because the
  // directory takes its path.
  fs::create_directory(Credential());
  Result<std::optional<std::string>> r = ReadPasswordSource({.credentials_directory = creds});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "password file \"" + Credential() + "\": not a regular file");
}

}  // namespace
}  // namespace tavrick
