// TLS modes against the real test server, whose certificate names
// 127.0.0.1 and localhost and is signed by the test CA.
#include <gtest/gtest.h>

#include <cstdlib>

#include "conn/db.h"
#include "support/recording_sink.h"
#include "support/test_db.h"

namespace tavrick::conn {
namespace {

using tavrick::testing::RecordingSink;
using tavrick::testing::TestDb;

std::string Cipher(Db& db) {
  Result<std::unique_ptr<Rows>> rows = db.Query("SHOW SESSION STATUS LIKE 'Ssl_cipher'", {});
  EXPECT_TRUE(rows.ok()) << rows.status().message();
  if (!rows.ok() || !(*rows)->Next()) return "<none>";
  std::string cipher = (*rows)->Row()[1].bytes;
  while ((*rows)->Next()) {
  }
  (*rows)->Close();
  return cipher;
}

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(db_.ok()); }
  // The system trust store, pointed at a CA for this process.
  void Trust(const std::string& ca) { setenv("SSL_CERT_FILE", ca.c_str(), 1); }
  Result<std::unique_ptr<Db>> Connect(const std::string& host, const std::string& params) {
    std::string url = "(" + host + ":" + std::to_string(db_.Port()) + ")/" + db_.name() + "?" + params;
    return Db::Connect(db_.AdminUser(), db_.AdminPassword(), url, err_);
  }
  TestDb db_;
  RecordingSink err_;
};

TEST_F(TlsTest, VerifiedTlsChecksTheChainAndTheName) {
  Trust(db_.CaFile());
  for (const char* host : {"127.0.0.1", "localhost"}) {
    Result<std::unique_ptr<Db>> db = Connect(host, "tls=true");
    ASSERT_TRUE(db.ok()) << host << ": " << db.status().message();
    EXPECT_NE(Cipher(**db), "") << host;
  }
  // 127.1 reaches the same server, but the certificate does not name it.
  Result<std::unique_ptr<Db>> db = Connect("127.1", "tls=true");
  ASSERT_FALSE(db.ok());
  Trust(db_.server().other_ca);
  db = Connect("127.0.0.1", "tls=true");
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.status().message().find(db_.AdminPassword()), std::string::npos);
}

TEST_F(TlsTest, UnverifiedModesStillEncrypt) {
  Trust(db_.server().other_ca);  // verification would fail
  for (const char* mode : {"skip-verify", "SKIP-VERIFY", "preferred", "Preferred"}) {
    Result<std::unique_ptr<Db>> db = Connect("127.0.0.1", std::string("tls=") + mode);
    ASSERT_TRUE(db.ok()) << mode << ": " << db.status().message();
    EXPECT_NE(Cipher(**db), "") << mode;
  }
  Result<std::unique_ptr<Db>> db = Connect("127.0.0.1", "tls=false");
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(Cipher(**db), "");
}

}  // namespace
}  // namespace tavrick::conn
