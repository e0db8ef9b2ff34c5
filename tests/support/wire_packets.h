// Builders for the client/server protocol's packets, for scripting a fake
// server. They give packet payloads; Frame() adds the 4-byte header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrick::testing::wire {

// Capability flags.
constexpr uint32_t kLongPassword = 0x1;  // MariaDB servers clear it to signal extended flags
constexpr uint32_t kFoundRows = 0x2;
constexpr uint32_t kConnectWithDb = 0x8;
constexpr uint32_t kProtocol41 = 0x200;
constexpr uint32_t kSsl = 0x800;
constexpr uint32_t kTransactions = 0x2000;
constexpr uint32_t kSecureConnection = 0x8000;
constexpr uint32_t kMultiStatements = 0x10000;
constexpr uint32_t kMultiResults = 0x20000;
constexpr uint32_t kPluginAuth = 0x80000;
constexpr uint32_t kPluginAuthLenencData = 0x200000;
constexpr uint32_t kDeprecateEof = 0x1000000;
constexpr uint32_t kDefaultCapabilities = kLongPassword | kFoundRows | kConnectWithDb |
                                          kProtocol41 | kTransactions | kSecureConnection |
                                          kMultiStatements | kMultiResults | kPluginAuth |
                                          kPluginAuthLenencData;

// Column types used by the tests.
constexpr uint8_t kTypeLong = 3;
constexpr uint8_t kTypeLongLong = 8;
constexpr uint8_t kTypeNewDecimal = 246;
constexpr uint8_t kTypeBlob = 252;
constexpr uint8_t kTypeVarString = 253;
constexpr uint16_t kUnsignedFlag = 0x20;

// Little-endian integers and length-encoded values.
std::string Int(uint64_t value, int bytes);
std::string LenEncInt(uint64_t value);
std::string LenEncStr(std::string_view text);

// `payload` with its 3-byte length and sequence id (payloads under 16 MiB).
std::string Frame(uint8_t seq, std::string_view payload);

struct Greeting {
  uint8_t protocol_version = 10;
  std::string server_version = "10.11.99-fake";
  uint32_t connection_id = 7;
  std::string scramble = "abcdefghijklmnopqrst";  // 20 bytes, no NUL
  uint32_t capabilities = kDefaultCapabilities;
  uint8_t charset = 45;
  uint16_t status = 2;  // autocommit
  std::string auth_plugin = "mysql_native_password";
};
std::string GreetingPayload(const Greeting& g = {});

// An error; without a state the "#" marker is left out, as servers do before
// the client has announced protocol 4.1.
std::string ErrPayload(uint16_t code, std::string_view message,
                       std::optional<std::string> sql_state = "HY000");
std::string OkPayload(uint64_t affected_rows = 0, uint64_t insert_id = 0, uint16_t status = 2,
                      uint16_t warnings = 0);
std::string EofPayload(uint16_t status = 2, uint16_t warnings = 0);
std::string AuthSwitchPayload(std::string_view plugin, std::string_view data);

struct Column {
  std::string name;
  uint8_t type = kTypeVarString;
  uint16_t flags = 0;
  uint16_t charset = 45;  // 63 for binary and numbers
  uint32_t length = 255;
  uint8_t decimals = 0;
  std::string table = "t";
};
using Value = std::optional<std::string>;  // NULL is nullopt

std::string ColumnDefPayload(const Column& column);
// Column count, definitions and (unless `deprecate_eof`) the EOF after them:
// what precedes the rows of a text or binary result set.
std::vector<std::string> ResultHeader(const std::vector<Column>& columns,
                                      bool deprecate_eof = false);
std::string TextRowPayload(const std::vector<Value>& values);
// Integer columns take their value as decimal text; other types are sent as
// length-encoded bytes.
std::string BinaryRowPayload(const std::vector<Column>& columns, const std::vector<Value>& values);
// The reply to a prepare: statement id and counts. Definitions follow.
std::string PrepareOkPayload(uint32_t statement_id, uint16_t columns, uint16_t params);

// Command bytes a client sends.
constexpr uint8_t kComQuit = 0x01;
constexpr uint8_t kComQuery = 0x03;
constexpr uint8_t kComPing = 0x0e;
constexpr uint8_t kComStmtPrepare = 0x16;
constexpr uint8_t kComStmtExecute = 0x17;
constexpr uint8_t kComStmtClose = 0x19;

}  // namespace tavrick::testing::wire
